// The mapping from key events to X keysyms: the key table, the text rule,
// the key-code rule for Control shortcuts, and the keysym that the platform
// reports for keys without text.
#include "viewer/vncwidget.h"

#include <QKeyEvent>
#include <QTest>

// Calls VncWidget::qtKeyToXKeysym directly on constructed QKeyEvents, with no server or widget
// involved. Each data function feeds one slot, and each slot compares the result in hex.
class TestKeysyms : public QObject
{
    Q_OBJECT

private slots:
    void keyTable_data();
    void keyTable();
    void textRule_data();
    void textRule();
    void platformKeysym_data();
    void platformKeysym();
};

// Both sides of every QCOMPARE go through this, so a failure prints keysyms readably, e.g. 0xff09
// rather than 65289.
static QString hex(quint32 value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// These keys must map by key code alone. Some share a keysym: Tab and Backtab, Return and keypad
// Enter, Meta and Super_L.
void TestKeysyms::keyTable_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<quint32>("keysym");

    // An anonymous struct array keeps each row's name, key and keysym on one line.
    const struct {
        const char *name;
        int key;
        quint32 keysym;
    } rows[] = {
        {"Space", Qt::Key_Space, 0x0020},         {"Escape", Qt::Key_Escape, 0xff1b},
        {"Tab", Qt::Key_Tab, 0xff09},             {"Backtab", Qt::Key_Backtab, 0xff09},
        {"Backspace", Qt::Key_Backspace, 0xff08}, {"Return", Qt::Key_Return, 0xff0d},
        {"keypad Enter", Qt::Key_Enter, 0xff0d},  {"Insert", Qt::Key_Insert, 0xff63},
        {"Delete", Qt::Key_Delete, 0xffff},       {"Home", Qt::Key_Home, 0xff50},
        {"End", Qt::Key_End, 0xff57},             {"Left", Qt::Key_Left, 0xff51},
        {"Up", Qt::Key_Up, 0xff52},               {"Right", Qt::Key_Right, 0xff53},
        {"Down", Qt::Key_Down, 0xff54},           {"PageUp", Qt::Key_PageUp, 0xff55},
        {"PageDown", Qt::Key_PageDown, 0xff56},   {"Shift", Qt::Key_Shift, 0xffe1},
        {"Control", Qt::Key_Control, 0xffe3},     {"Meta", Qt::Key_Meta, 0xffeb},
        {"Alt", Qt::Key_Alt, 0xffe9},             {"CapsLock", Qt::Key_CapsLock, 0xffe5},
        {"F1", Qt::Key_F1, 0xffbe},               {"F2", Qt::Key_F2, 0xffbf},
        {"F3", Qt::Key_F3, 0xffc0},               {"F4", Qt::Key_F4, 0xffc1},
        {"F5", Qt::Key_F5, 0xffc2},               {"F6", Qt::Key_F6, 0xffc3},
        {"F7", Qt::Key_F7, 0xffc4},               {"F8", Qt::Key_F8, 0xffc5},
        {"F9", Qt::Key_F9, 0xffc6},               {"F10", Qt::Key_F10, 0xffc7},
        {"F11", Qt::Key_F11, 0xffc8},             {"F12", Qt::Key_F12, 0xffc9},
        {"Super_L", Qt::Key_Super_L, 0xffeb},
    };
    // Each entry becomes a data row named by its first field.
    for (const auto &row : rows)
        QTest::newRow(row.name) << row.key << row.keysym;
}

// Table keys map by key code whatever their text, with or without modifiers.
void TestKeysyms::keyTable()
{
    QFETCH(int, key);
    QFETCH(quint32, keysym);
    // The texts are none, a control character and a printable letter. None of them may change a
    // table key's result: Escape with text "x" must still give 0xff1b, not 0x78.
    const QString texts[] = {QString(), QStringLiteral("\t"), QStringLiteral("x")};
    for (const QString &text : texts) {
        // Shift is tried too, so Backtab with Shift held must still give Tab's keysym.
        for (auto modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
            // This constructor leaves the native virtual key at 0, so only the table or the text
            // can decide the result.
            QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
            QCOMPARE(hex(VncWidget::qtKeyToXKeysym(&event)), hex(keysym));
        }
    }
}

// Keys outside the table, decided by their text, or under Control by their key code.
void TestKeysyms::textRule_data()
{
    QTest::addColumn<int>("key");
    // The modifiers travel as an int and are turned back into Qt::KeyboardModifiers in textRule.
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("keysym");

    const auto row = [](const char *name, int key, Qt::KeyboardModifiers modifiers,
                        const QString &text, quint32 keysym) {
        QTest::newRow(name) << key << int(modifiers) << text << keysym;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Qt::KeyboardModifiers ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;

    // Keys next to or among the table's that it does not list, here without
    // a keysym from the platform.
    row("Super_R", Qt::Key_Super_R, none, QString(), 0);
    row("Menu", Qt::Key_Menu, none, QString(), 0);
    row("F13", Qt::Key_F13, none, QString(), 0);
    row("AltGr", Qt::Key_AltGr, none, QString(), 0);
    row("Pause", Qt::Key_Pause, none, QString(), 0);
    // F13 is not in the table, so its text decides: "q" gives 0x71, while F13 without text gives
    // 0.
    row("F13 with text", Qt::Key_F13, none, QStringLiteral("q"), 0x71);

    // For a Latin-1 letter the keysym is the character code: 'a' gives 0x61 and 'A' gives 0x41.
    row("a", Qt::Key_A, none, QStringLiteral("a"), 0x61);
    row("Shift+a", Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"), 0x41);
    // The keypad modifier does not change the result; the digit's text gives 0x37.
    row("keypad 7", Qt::Key_7, Qt::KeypadModifier, QStringLiteral("7"), 0x37);
    // The text wins over the key: AltGr+q yields '@', 0x40.
    row("AltGr+q (German)", Qt::Key_At, Qt::GroupSwitchModifier, QStringLiteral("@"), 0x40);

    // Bounds of the text rule on the first code unit.
    row("0x1f", Qt::Key_unknown, none, QString(QChar(0x1f)), 0);
    // Code units below space do not count as text: 0x1f gives 0, while 0x20 gives 0x20.
    row("0x20", Qt::Key_unknown, none, QString(QChar(0x20)), 0x20);
    row("0x7f", Qt::Key_unknown, none, QString(QChar(0x7f)), 0x7f);
    row("0xff", Qt::Key_unknown, none, QString(QChar(0xff)), 0xff);
    // Up to 0xff the keysym is the code unit itself. From 0x100 upward it is 0x01000000 plus the
    // code unit, so U+0100 gives 0x01000100 and the euro sign gives 0x010020ac.
    row("0x100", Qt::Key_unknown, none, QString(QChar(0x100)), 0x01000100);
    row("e acute", Qt::Key_Eacute, none, QString(QChar(0xe9)), 0xe9);
    row("euro", Qt::Key_unknown, none, QString(QChar(0x20ac)), 0x010020ac);
    // Only the first UTF-16 code unit is used. U+1F600 is the pair d83d de00, so the result is
    // 0x01000000 + 0xd83d.
    row("U+1F600 (high surrogate)", Qt::Key_unknown, none, QString::fromUcs4(U"\U0001F600"),
        0x0100d83d);
    // With more than one character, only the first counts: "xy" gives 'x', 0x78.
    row("two characters", Qt::Key_unknown, none, QStringLiteral("xy"), 0x78);

    // Control turns a letter's text into a control character; the key code
    // still names the printable key.
    row("Control+C", Qt::Key_C, ctrl, QString(QChar(0x03)), 0x63);
    // The key code is turned into the letter Shift would give, 0x43. The text is the same 0x03 as
    // without Shift.
    row("Control+Shift+C", Qt::Key_C, ctrlShift, QString(QChar(0x03)), 0x43);
    // The text 0x1b is a control character, so the key code 0x5b of '[' is used instead.
    row("Control+[", Qt::Key_BracketLeft, ctrl, QString(QChar(0x1b)), 0x5b);
    // A NUL text still counts as a control character, so the key code 0x32 of '2' is used.
    row("Control+2 (text NUL)", Qt::Key_2, ctrl, QString(QChar(0x00)), 0x32);
    // Without any text the key-code rule does not apply, and Control+C gives 0.
    row("Control+C without text", Qt::Key_C, ctrl, QString(), 0);
    // The key-code rule needs a printable key code. Unknown, F13, and a key code of 0x1f all give
    // 0.
    row("control character, key unknown", Qt::Key_unknown, ctrl, QString(QChar(0x03)), 0);
    row("control character, key F13", Qt::Key_F13, ctrl, QString(QChar(0x03)), 0);
    row("control character, key 0x1f", 0x1f, ctrl, QString(QChar(0x1f)), 0);
}

// Press and release must map alike, so that each release names the same keysym as its press.
void TestKeysyms::textRule()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(quint32, keysym);
    for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::KeyboardModifiers(modifiers), text);
        QCOMPARE(hex(VncWidget::qtKeyToXKeysym(&event)), hex(keysym));
    }
}

// Events here also carry the platform's keysym as the native virtual key, which is used only when
// neither the table nor the text gives one.
void TestKeysyms::platformKeysym_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("native");
    QTest::addColumn<quint32>("keysym");

    const auto row = [](const char *name, int key, Qt::KeyboardModifiers modifiers,
                        const QString &text, quint32 native, quint32 keysym) {
        QTest::newRow(name) << key << int(modifiers) << text << native << keysym;
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    const Qt::KeyboardModifiers keypad = Qt::KeypadModifier;

    // Keys without text go out as the layout's keysym.
    row("dead circumflex", Qt::Key_Dead_Circumflex, none, {}, 0xfe52, 0xfe52);
    row("dead acute", Qt::Key_Dead_Acute, none, {}, 0xfe51, 0xfe51);
    row("dead grave (Shift)", Qt::Key_Dead_Grave, Qt::ShiftModifier, {}, 0xfe50, 0xfe50);
    row("dead diaeresis", Qt::Key_Dead_Diaeresis, none, {}, 0xfe57, 0xfe57);
    row("dead tilde", Qt::Key_Dead_Tilde, none, {}, 0xfe53, 0xfe53);
    row("Compose", Qt::Key_Multi_key, none, {}, 0xff20, 0xff20);
    // AltGr gives 0xfe03 here only because the platform supplies it; without a native key,
    // textRule_data expects 0.
    row("AltGr", Qt::Key_AltGr, none, {}, 0xfe03, 0xfe03);
    row("Menu", Qt::Key_Menu, none, {}, 0xff67, 0xff67);
    row("Print", Qt::Key_Print, none, {}, 0xff61, 0xff61);
    row("Sys_Req (Alt+Print)", Qt::Key_SysReq, Qt::AltModifier, {}, 0xff15, 0xff15);
    row("Pause", Qt::Key_Pause, none, {}, 0xff13, 0xff13);
    row("Scroll Lock", Qt::Key_ScrollLock, none, {}, 0xff14, 0xff14);
    row("Num Lock", Qt::Key_NumLock, none, {}, 0xff7f, 0xff7f);
    row("F13", Qt::Key_F13, none, {}, 0xffca, 0xffca);
    row("F24", Qt::Key_F24, none, {}, 0xffd5, 0xffd5);
    row("F35", Qt::Key_F35, none, {}, 0xffe0, 0xffe0);
    row("keypad 5, Num Lock off", Qt::Key_Clear, keypad, {}, 0xff9d, 0xff9d);
    row("audio mute", Qt::Key_VolumeMute, none, {}, 0x1008ff12, 0x1008ff12);
    row("brightness up", Qt::Key_MonBrightnessUp, none, {}, 0x1008ff02, 0x1008ff02);
    row("XF86Tools (F13 of X's evdev keymap)", Qt::Key_Tools, none, {}, 0x1008ff81, 0x1008ff81);
    // With a native key of 0 and no text, there is nothing to send.
    row("without text or keysym", Qt::Key_unknown, none, {}, 0, 0);

    // Right-hand modifiers as the left-hand keysyms.
    row("Super_R", Qt::Key_Super_R, none, {}, 0xffec, 0xffeb);
    // Super_R and Hyper_R are not table keys, so their native keysym is folded to the left-hand
    // one: 0xffec gives 0xffeb, and 0xffee gives 0xffed.
    row("Hyper_R", Qt::Key_Hyper_R, none, {}, 0xffee, 0xffed);
    // Shift, Control, Alt and Meta are table keys, so the table decides whatever the native key
    // is. Meta_R, 0xffe8, comes out as the table's 0xffeb.
    row("Shift_R", Qt::Key_Shift, none, {}, 0xffe2, 0xffe1);
    row("Control_R", Qt::Key_Control, none, {}, 0xffe4, 0xffe3);
    row("Alt_R", Qt::Key_Alt, none, {}, 0xffea, 0xffe9);
    row("Meta_R", Qt::Key_Meta, none, {}, 0xffe8, 0xffeb);
    row("Caps Lock", Qt::Key_CapsLock, none, {}, 0xffe5, 0xffe5);

    // The key table and the text rule come first.
    row("keypad Home, Num Lock off", Qt::Key_Home, keypad, {}, 0xff95, 0xff50);
    // The table gives Return's keysym here, not the native keypad keysym 0xff8d.
    row("keypad Enter", Qt::Key_Enter, keypad, QStringLiteral("\r"), 0xff8d, 0xff0d);
    // The text rule beats the native key: keypad 7 gives the digit 0x37, not 0xffb7.
    row("keypad 7", Qt::Key_7, keypad, QStringLiteral("7"), 0xffb7, 0x37);
    // The text rule's Unicode keysym 0x010020ac is used rather than the native 0x20ac.
    row("euro sign", Qt::Key_unknown, none, QString(QChar(0x20ac)), 0x20ac, 0x010020ac);
    // The key-code rule gives 0x63 here, which agrees with the native key.
    row("Control+C", Qt::Key_C, Qt::ControlModifier, QString(QChar(0x03)), 0x63, 0x63);
}

void TestKeysyms::platformKeysym()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(quint32, native);
    QFETCH(quint32, keysym);
    for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        // The scan code and native modifiers are 0; only the native virtual key is set.
        QKeyEvent event(type, key, Qt::KeyboardModifiers(modifiers), 0, native, 0, text);
        QCOMPARE(hex(VncWidget::qtKeyToXKeysym(&event)), hex(keysym));
    }
}

QTEST_MAIN(TestKeysyms)
#include "tst_keysyms.moc"
