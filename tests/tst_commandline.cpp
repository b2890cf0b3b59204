// The command line: how the port text becomes the port handed to the viewer,
// how the password is wiped from the process's argument vector, and when Qt
// is taken to have a display.
#include "app/commandline.h"

#include <QTest>

#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace {

// A writable argument vector, as main() receives it.
class ArgumentVector
{
public:
    // Each argument is copied with its terminating NUL (size() + 1 bytes) into a buffer of its
    // own, so the code under test can overwrite characters in place, as it would in main()'s argv.
    explicit ArgumentVector(const QStringList &arguments)
    {
        for (const QString &argument : arguments) {
            const QByteArray bytes = argument.toLocal8Bit();
            m_storage.emplace_back(bytes.constData(), bytes.constData() + bytes.size() + 1);
        }
        // Pointers are collected in a second pass, after m_storage has stopped growing.
        for (std::vector<char> &argument : m_storage)
            m_pointers.push_back(argument.data());
        // argv[argc] is null, as in main(); joinTitleArguments is checked against this further
        // down.
        m_pointers.push_back(nullptr);
    }

    // Counts only the strings, not the trailing null pointer.
    int argc() const { return int(m_storage.size()); }
    char **argv() { return m_pointers.data(); }

    // Reads the stored strings, not argv, so it shows overwritten characters but ignores any
    // change to the pointer array.
    QStringList toStringList() const
    {
        QStringList list;
        for (const std::vector<char> &argument : m_storage)
            list << QString::fromLocal8Bit(argument.data());
        return list;
    }

private:
    std::vector<std::vector<char>> m_storage;
    std::vector<char *> m_pointers;
};

// Takes every variable that names a display out of the environment, and
// puts them back as they were when it goes.
class WithoutDisplay
{
public:
    // An unset variable is saved as nullopt and a set one as its value, even when that value is
    // empty, so the destructor can tell unset from empty.
    WithoutDisplay()
    {
        for (const char *name : Variables) {
            m_saved << (qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                        : std::nullopt);
            qunsetenv(name);
        }
    }
    ~WithoutDisplay()
    {
        // Each variable is unset first, so one the test set is removed again unless it was set
        // before.
        for (int i = 0; i < int(std::size(Variables)); ++i) {
            qunsetenv(Variables[i]);
            if (m_saved.at(i))
                qputenv(Variables[i], *m_saved.at(i));
        }
    }
    WithoutDisplay(const WithoutDisplay &) = delete;
    WithoutDisplay &operator=(const WithoutDisplay &) = delete;

private:
    static constexpr const char *Variables[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QList<std::optional<QByteArray>> m_saved;
};

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void portFromText_data();
    void portFromText();
    void scrubPasswordArguments_data();
    void scrubPasswordArguments();
    void joinTitleArguments_data();
    void joinTitleArguments();
    void displayNamed_data();
    void displayNamed();
};

// Not a port: the viewer ends with its usage error.
void TestCommandLine::portFromText_data()
{
    QTest::addColumn<QString>("text");
    // An empty optional means the text is rejected; a value is the port passed on unchanged.
    QTest::addColumn<std::optional<int>>("port");
    const std::optional<int> notAPort;

    QTest::newRow("usual port") << "5900" << std::optional<int>(5900);
    QTest::newRow("letter inside") << "59o0" << notAPort;
    QTest::newRow("letters only") << "notaport" << notAPort;
    QTest::newRow("hexadecimal") << "0x170c" << notAPort;
    QTest::newRow("empty") << "" << notAPort;
    // One more than the largest 32-bit int, so it must be rejected and not wrap round to a
    // negative number.
    QTest::newRow("just beyond 32 bits") << "2147483648" << notAPort;
    QTest::newRow("far beyond 32 bits") << "99999999999999999999" << notAPort;
    QTest::newRow("largest 32-bit") << "2147483647" << std::optional<int>(2147483647);
    // No range check: the connection attempt reports these itself.
    QTest::newRow("minus one") << "-1" << std::optional<int>(-1);
    QTest::newRow("zero") << "0" << std::optional<int>(0);
    QTest::newRow("above 65535") << "70000" << std::optional<int>(70000);
}

void TestCommandLine::portFromText()
{
    QFETCH(QString, text);
    QFETCH(std::optional<int>, port);
    // Comparing the optionals checks both whether a port was accepted and which port it is.
    QCOMPARE(::portFromText(text), port);
}

// Each row gives the argument vector before and after scrubbing. The value is overwritten with one
// 'x' per character, e.g. "secret" (6) becomes "xxxxxx", so the length stays the same.
void TestCommandLine::scrubPasswordArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    const QString viewer = QStringLiteral("quillfrost-vncviewer");
    QTest::newRow("separate value")
        << QStringList{viewer, "127.0.0.1", "5900", "--password", "secret"}
        << QStringList{viewer, "127.0.0.1", "5900", "--password", "xxxxxx"};
    QTest::newRow("value after =")
        << QStringList{viewer, "--password=secret", "127.0.0.1", "5900"}
        << QStringList{viewer, "--password=xxxxxx", "127.0.0.1", "5900"};
    // Every occurrence is scrubbed, whether its value is a separate argument or comes after '='.
    QTest::newRow("given twice")
        << QStringList{viewer, "--password", "first", "h", "1", "--password=second"}
        << QStringList{viewer, "--password", "xxxxx", "h", "1", "--password=xxxxxx"};
    // "secret" as a title and as a host stays as it is: only the value that belongs to --password
    // is changed.
    QTest::newRow("other options and positionals untouched")
        << QStringList{viewer, "--title", "secret", "secret", "5900", "--password", "pw"}
        << QStringList{viewer, "--title", "secret", "secret", "5900", "--password", "xx"};
    // Nothing to overwrite, in this row and the next.
    QTest::newRow("empty value after =")
        << QStringList{viewer, "h", "1", "--password="}
        << QStringList{viewer, "h", "1", "--password="};
    QTest::newRow("option without value at the end")
        << QStringList{viewer, "h", "1", "--password"}
        << QStringList{viewer, "h", "1", "--password"};
    // After "--" everything is a positional argument, also "--password".
    QTest::newRow("after --")
        << QStringList{viewer, "--password", "pw", "--", "--password", "host", "5900"}
        << QStringList{viewer, "--password", "xx", "--", "--password", "host", "5900"};
    // Only the exact option name counts; a longer name, a suffix or a single dash is left alone.
    QTest::newRow("similar option names")
        << QStringList{viewer, "--passwords", "a", "--password-file=b", "-password", "c"}
        << QStringList{viewer, "--passwords", "a", "--password-file=b", "-password", "c"};
}

// Scrubs the writable copy and compares what is left in its storage.
void TestCommandLine::scrubPasswordArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    ArgumentVector vector(arguments);
    ::scrubPasswordArguments(vector.argc(), vector.argv());
    QCOMPARE(vector.toStringList(), expected);
}

// A "--title" followed by a separate value becomes a single "--title=value" argument, so the count
// drops by one.
void TestCommandLine::joinTitleArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    const QString viewer = QStringLiteral("quillfrost-vncviewer");
    QTest::newRow("separate value")
        << QStringList{viewer, "127.0.0.1", "5900", "--title", "Build host"}
        << QStringList{viewer, "127.0.0.1", "5900", "--title=Build host"};
    QTest::newRow("empty value")
        << QStringList{viewer, "--title", "", "127.0.0.1", "5900"}
        << QStringList{viewer, "--title=", "127.0.0.1", "5900"};
    // The argument after --title is taken as the title even when it starts with "--".
    QTest::newRow("value that looks like an option")
        << QStringList{viewer, "--title", "--password", "h", "1"}
        << QStringList{viewer, "--title=--password", "h", "1"};
    QTest::newRow("already joined")
        << QStringList{viewer, "--title=A", "h", "1", "--password", "pw"}
        << QStringList{viewer, "--title=A", "h", "1", "--password", "pw"};
    QTest::newRow("option without value at the end")
        << QStringList{viewer, "h", "1", "--title"}
        << QStringList{viewer, "h", "1", "--title"};
    // The pair after "--" is positional and stays as two arguments.
    QTest::newRow("after --")
        << QStringList{viewer, "--title", "A", "--", "--title", "B"}
        << QStringList{viewer, "--title=A", "--", "--title", "B"};
}

// The function returns the new count and rearranges argv's pointers. joined belongs to the test
// and stays alive while the pointers are read below.
void TestCommandLine::joinTitleArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    ArgumentVector vector(arguments);
    std::vector<QByteArray> joined;
    const int count = ::joinTitleArguments(vector.argc(), vector.argv(), joined);

    QStringList result;
    for (int i = 0; i < count; ++i)
        result << QString::fromLocal8Bit(vector.argv()[i]);
    QCOMPARE(result, expected);
    // The shortened vector still ends with a null pointer at argv[count].
    QCOMPARE(vector.argv()[count], nullptr);
    // The strings themselves, which the process list shows, are untouched.
    QCOMPARE(vector.toStringList(), arguments);
}

// Each row starts from an environment without any display and restores the
// test's own afterwards.
void TestCommandLine::displayNamed_data()
{
    QTest::addColumn<QByteArray>("variable"); // set to "value", if any
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("named");

    const QString viewer = QStringLiteral("quillfrost-vncviewer");
    const QStringList plain{viewer, "127.0.0.1", "5900"};
    // An empty DISPLAY counts as no display at all.
    QTest::newRow("nothing") << QByteArray() << QByteArray() << plain << false;
    QTest::newRow("empty DISPLAY") << QByteArray("DISPLAY") << QByteArray() << plain << false;
    QTest::newRow("X11") << QByteArray("DISPLAY") << QByteArray(":0") << plain << true;
    QTest::newRow("Wayland") << QByteArray("WAYLAND_DISPLAY") << QByteArray("wayland-0") << plain
                             << true;
    QTest::newRow("QT_QPA_PLATFORM") << QByteArray("QT_QPA_PLATFORM") << QByteArray("offscreen")
                                     << plain << true;
    // A -platform or --platform argument names a display even with an empty environment.
    QTest::newRow("-platform") << QByteArray() << QByteArray()
                               << QStringList{viewer, "-platform", "offscreen", "h", "1"} << true;
    QTest::newRow("--platform") << QByteArray() << QByteArray()
                                << QStringList{viewer, "--platform", "offscreen", "h", "1"} << true;
}

void TestCommandLine::displayNamed()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, arguments);
    QFETCH(bool, named);

    // Clears all three variables before the row sets at most one of them; the destructor restores
    // them when the test function returns.
    const WithoutDisplay withoutDisplay;
    // An empty variable name means the row sets nothing.
    if (!variable.isEmpty())
        qputenv(variable, value);
    ArgumentVector vector(arguments);
    QCOMPARE(::displayNamed(vector.argc(), vector.argv()), named);
}

// Only a QCoreApplication is created, so these tests run without any display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
