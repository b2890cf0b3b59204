// The command line: how the port text becomes the port handed to the viewer,
// and how the password is wiped from the process's argument vector.
#include "app/commandline.h"

#include <QTest>

#include <cstring>
#include <vector>

namespace {

// A writable argument vector, as main() receives it.
class ArgumentVector
{
public:
    explicit ArgumentVector(const QStringList &arguments)
    {
        for (const QString &argument : arguments) {
            const QByteArray bytes = argument.toLocal8Bit();
            m_storage.emplace_back(bytes.constData(), bytes.constData() + bytes.size() + 1);
        }
        for (std::vector<char> &argument : m_storage)
            m_pointers.push_back(argument.data());
        m_pointers.push_back(nullptr);
    }

    int argc() const { return int(m_storage.size()); }
    char **argv() { return m_pointers.data(); }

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
};

void TestCommandLine::portFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");

    QTest::newRow("usual port") << "5900" << 5900;
    QTest::newRow("letter inside") << "59o0" << 0;
    QTest::newRow("letters only") << "port" << 0;
    QTest::newRow("hexadecimal") << "0x170c" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("just beyond 32 bits") << "2147483648" << 0;
    QTest::newRow("far beyond 32 bits") << "99999999999999999999" << 0;
    QTest::newRow("largest 32-bit") << "2147483647" << 2147483647;
    // No range check: the connection attempt reports these itself.
    QTest::newRow("minus one") << "-1" << -1;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("above 65535") << "70000" << 70000;
}

void TestCommandLine::portFromText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(::portFromText(text), port);
}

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
    QTest::newRow("given twice")
        << QStringList{viewer, "--password", "first", "h", "1", "--password=second"}
        << QStringList{viewer, "--password", "xxxxx", "h", "1", "--password=xxxxxx"};
    QTest::newRow("other options and positionals untouched")
        << QStringList{viewer, "--title", "secret", "secret", "5900", "--password", "pw"}
        << QStringList{viewer, "--title", "secret", "secret", "5900", "--password", "xx"};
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
    QTest::newRow("similar option names")
        << QStringList{viewer, "--passwords", "a", "--password-file=b", "-password", "c"}
        << QStringList{viewer, "--passwords", "a", "--password-file=b", "-password", "c"};
}

void TestCommandLine::scrubPasswordArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    ArgumentVector vector(arguments);
    ::scrubPasswordArguments(vector.argc(), vector.argv());
    QCOMPARE(vector.toStringList(), expected);
}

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
    QTest::newRow("value that looks like an option")
        << QStringList{viewer, "--title", "--password", "h", "1"}
        << QStringList{viewer, "--title=--password", "h", "1"};
    QTest::newRow("already joined")
        << QStringList{viewer, "--title=A", "h", "1", "--password", "pw"}
        << QStringList{viewer, "--title=A", "h", "1", "--password", "pw"};
    QTest::newRow("option without value at the end")
        << QStringList{viewer, "h", "1", "--title"}
        << QStringList{viewer, "h", "1", "--title"};
    QTest::newRow("after --")
        << QStringList{viewer, "--title", "A", "--", "--title", "B"}
        << QStringList{viewer, "--title=A", "--", "--title", "B"};
}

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
    QCOMPARE(vector.argv()[count], nullptr);
    // The strings themselves, which the process list shows, are untouched.
    QCOMPARE(vector.toStringList(), arguments);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
