/*
 * Checks the table of console commands and the decoding of replies against a fake form, with no
 * window and no port. A command test fills the form with valid inputs, lays the row's own over
 * them, calls runCommand and compares what the form recorded: prompts, requests, reply codes and
 * changed controls. The decoder test goes the other way and hands decodeReply a finished frame.
 * The tests share one piece of state, testedRows, which is filled while the commandRows table is
 * built and read by everyRowTested, so that order has to stay.
 */
#include "commands.h"
#include "controls.h"
#include "fake_form.h"
#include "fake_sio.h"

#include <QMap>
#include <QSet>
#include <QtTest>

namespace {

// A window whose every input is valid, so that only the row's own inputs decide.
void fillValid(FakeForm &form)
{
    // "name=text" fills a field and "name@n" picks position n of a list. Rows without inputs rest
    // on these values: address 0 gives the leading 00 of their frames, and DACch@0 picks the first
    // channel, so Command40 reads register 0244 and not 0245.
    form.apply({"Slaveaddr=0", "just1=1", "just2=1", "ADCOUT1_H=1", "ADCOUT1_L=1", "DACOUTDATA=1",
                "DAC_FULL=1", "fhGPRSaddr=1", "CH1=9", "CH2=9", "NtcTemp=9", "random_ID=9",
                "DACch@0", "sensor_type@0", "DAC_MODE@0", "usart_PS@0", "usart_stop@0", "bt@5"});
}

// Expected frames and recorded requests both get their CRC here, so an error in the CRC would
// cancel out. The rows with literal frames are the ones that can show it.
QString withCrc(const QString &request)
{
    return GetHEXString(frameWithCrc(request));
}

const QString kValuePrompt = QStringLiteral("请先输入正确的数据值\r\n");
const QString kSelectPrompt = QStringLiteral("请先选择\r\n");
const QString kChannelPrompt = QStringLiteral("请先选择通道\r\n");

// Filled by commandRows_data, so a name in it means that a row exists, not that the row passed.
// Several rows may name the same control.
QSet<QString> testedRows;

} // namespace

// Qt Test runs the private slots in the order of declaration and calls the matching _data slot
// first. With everyRowTested moved above commandRows, or run alone, testedRows would still be
// empty and the test would fail.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void commandRows_data();
    void commandRows();
    void everyRowTested();
    void noChannel();
    void inputChecks_data();
    void inputChecks();
    void decoders_data();
    void decoders();
    void sensorTypeCodes();
};

void TestCommands::commandRows_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QString>("frame"); // empty: nothing sent
    // The number recorded with the request, which decodeReply takes to tell what a reply means:
    // code 2 belongs to CH1 here and in decoders_data.
    QTest::addColumn<int>("code");
    // What the command itself does to the form, in order. Many reads blank their field (' ') or
    // clear their list (@-1), so no old value stays on show before the reply comes.
    QTest::addColumn<QStringList>("changes");

    const auto row = [](const char *name, const char *control, const QStringList &inputs,
                        const QString &frame, int code, const QStringList &changes) {
        testedRows << control;
        // The values must follow the order and types of the addColumn calls above; Qt Test aborts
        // on a mismatch.
        QTest::newRow(name) << QString(control) << inputs << frame << code << changes;
    };

    // Literal frames as a cross-check of the CRC.
    row("Command8 read ch1", "Command8", {}, "00 03 00 28 00 01 05 D3", 2, {"CH1=' '"});
    row("Command25 module temp", "Command25", {}, "00 03 00 05 00 01 95 DA", 8, {});
    row("Command26 type K", "Command26", {"sensor_type@2"}, "00 06 00 07 00 10 38 16", 0, {});

    row("Command8 station 17", "Command8", {"Slaveaddr=17"}, withCrc("11 03 00 28 00 01"), 2, {"CH1=' '"});
    // The station takes one byte of the frame, so only the low byte of the address is sent: 300 is
    // 012C and goes out as 2C.
    row("Command8 station 300", "Command8", {"Slaveaddr=300"}, withCrc("2C 03 00 28 00 01"), 2, {"CH1=' '"});
    row("Command9", "Command9", {}, withCrc("00 03 00 29 00 01"), 3, {"CH2=' '"});
    row("Command12", "Command12", {}, withCrc("00 03 00 28 00 02"), 6, {"CH1=' '", "CH2=' '"});
    // Offsets are sent in tenths, and a tie goes to the even neighbour: 1.25 becomes 12.5 and then
    // 12 (000C), while 1.35 in the next row becomes 13.5 and then 14 (000E).
    row("Command3 1.25 halves to even", "Command3", {"just1=1.25"}, withCrc("00 06 01 F4 00 0C"), 0, {});
    row("Command3 1.35", "Command3", {"just1=1.35"}, withCrc("00 06 01 F4 00 0E"), 0, {});
    row("Command3 -0.5", "Command3", {"just1=-0.5"}, withCrc("00 06 01 F4 FF FB"), 0, {});
    row("Command3 -1.5 blanks", "Command3", {"just1= -1.5 "}, withCrc("00 06 01 F4 FF F1"), 0, {});
    // Ten times -3276.8 is -32768, sent as 8000, the lowest value of a signed 16-bit register. The
    // positive 3276.8 would need 32768 and is refused in inputChecks_data.
    row("Command3 lowest", "Command3", {"just1=-3276.8"}, withCrc("00 06 01 F4 80 00"), 0, {});
    row("Command2", "Command2", {}, withCrc("00 03 01 F4 00 01"), 31, {"just1=' '"});
    row("Command26 RES", "Command26", {"sensor_type@10"}, withCrc("00 06 00 07 00 1E"), 0, {});
    row("Command27", "Command27", {}, withCrc("00 03 00 07 00 01"), 36, {"sensor_type@-1"});
    // This value is rounded to a whole number before it is multiplied by ten: 12.5 gives 12 and
    // then 120 (0078). Scaling first would give 125 (007D). In the next row 13.5 gives 14 and then
    // 140 (008C).
    row("Command51 12.5 ch1", "Command51", {"ADCOUT1_H=12.5"}, withCrc("00 06 02 1C 00 78"), 0, {});
    row("Command51 13.5 ch2", "Command51", {"DACch@1", "ADCOUT1_H=13.5"}, withCrc("00 06 02 1D 00 8C"), 0, {});
    row("Command51 -3276", "Command51", {"ADCOUT1_H=-3276"}, withCrc("00 06 02 1C 80 08"), 0, {});
    row("Command50 ch2", "Command50", {"DACch@1"}, withCrc("00 03 02 1D 00 01"), 29, {"ADCOUT1_H=' '"});
    row("Command53 ch1", "Command53", {"ADCOUT1_L=4"}, withCrc("00 06 02 30 00 28"), 0, {});
    row("Command52 ch2", "Command52", {"DACch@1"}, withCrc("00 03 02 31 00 01"), 30, {"ADCOUT1_L=' '"});
    // Sent without the factor ten, so -1 is FFFF. The second channel adds one to the register,
    // 01A5 instead of 01A4.
    row("Command17 -1 ch2", "Command17", {"DACch@1", "DACOUTDATA=-1"}, withCrc("00 06 01 A5 FF FF"), 0, {});
    row("Command17 highest", "Command17", {"DACOUTDATA=32767"}, withCrc("00 06 01 A4 7F FF"), 0, {});
    // 20.5 is rounded to the even 20, which is 0014, with no factor ten.
    row("Command28 unscaled", "Command28", {"DAC_FULL=20.5"}, withCrc("00 06 01 B8 00 14"), 0, {});
    row("Command18 ch2", "Command18", {"DACch@1"}, withCrc("00 03 01 B9 00 01"), 22, {"DAC_FULL=' '"});
    row("Command41 ch2 4~20", "Command41", {"DACch@1", "DAC_MODE@1"}, withCrc("00 06 02 45 00 01"), 0, {});
    row("Command40 ch1", "Command40", {}, withCrc("00 03 02 44 00 01"), 21, {"DAC_MODE@-1"});
    row("Command16 enter", "Command16", {}, withCrc("00 06 01 0A 5A A5"), 4, {});
    row("Command38 leave", "Command38", {}, withCrc("00 06 01 0A A5 5A"), 0, {});
    // The empty frame means that nothing may be sent, and then the code column is not compared.
    // The bad text in just1 must not stop the command, which overwrites it.
    row("Command24 reset", "Command24", {"just1=abc"}, QString(), 0, {"just1='0'", "just2='0'"});
    row("Command13", "Command13", {"just2=-0.5"}, withCrc("00 06 01 F5 FF FB"), 0, {});
    row("Command14", "Command14", {}, withCrc("00 03 01 F5 00 01"), 32, {"just2=' '"});
    // One request writes both registers from 01F4 on: two registers, four bytes, then 12 as 000C
    // and -15 as FFF1.
    row("Command19", "Command19", {"just1=1.25", "just2=-1.5"},
        withCrc("00 10 01 F4 00 02 04 00 0C FF F1"), 0, {});
    row("Command22", "Command22", {}, withCrc("00 03 01 F4 00 02"), 35, {"just1=' '", "just2=' '"});
    row("Command36", "Command36", {}, withCrc("00 03 00 21 00 01"), 11, {"random_ID=' '"});
    row("Command60 even", "Command60", {"usart_PS@2"}, withCrc("00 06 00 09 00 02"), 0, {});
    row("Command55", "Command55", {}, withCrc("00 03 00 09 00 01"), 51, {"usart_PS@-1"});
    row("Command64 1.5", "Command64", {"usart_stop@1"}, withCrc("00 06 00 08 00 01"), 0, {});
    row("Command65", "Command65", {}, withCrc("00 03 00 08 00 01"), 50, {"usart_stop@-1"});
    row("Command6 115200", "Command6", {"bt@11"}, withCrc("00 06 00 03 00 0B"), 0, {});
    row("Command7", "Command7", {}, withCrc("00 03 00 03 00 01"), 10, {});
    // Here the address is data and fills a whole register, so 300 keeps both bytes, 01 2C, unlike
    // the station byte of Command8.
    row("Command21 300", "Command21", {"fhGPRSaddr=300"}, withCrc("00 06 00 01 01 2C"), 0, {});
    // The two bytes are the quotient and the remainder of a division by 256 that truncates towards
    // zero. -300 gives -1 and -44, so FF D4; -1 in the next row gives 0 and -1, so 00 FF.
    row("Command21 -300 signed parts", "Command21", {"fhGPRSaddr=-300"}, withCrc("00 06 00 01 FF D4"), 0, {});
    row("Command21 -1", "Command21", {"fhGPRSaddr=-1"}, withCrc("00 06 00 01 00 FF"), 0, {});
    row("Command21 40000", "Command21", {"fhGPRSaddr=40000"}, withCrc("00 06 00 01 9C 40"), 0, {});
    row("Command21 65535", "Command21", {"fhGPRSaddr=65535"}, withCrc("00 06 00 01 FF FF"), 0, {});
    row("Command20", "Command20", {}, withCrc("00 03 00 01 00 01"), 9, {"fhGPRSaddr=' '"});
}

void TestCommands::commandRows()
{
    QFETCH(QString, control);
    QFETCH(QStringList, inputs);
    QFETCH(QString, frame);
    QFETCH(int, code);
    QFETCH(QStringList, changes);

    FakeForm form;
    fillValid(form);
    // The row's inputs go in last so that they override the valid ones. Neither call may count as
    // a change, since form.changes is compared with what the command alone did.
    form.apply(inputs);
    const CommandRow *row = findCommand(control);
    QVERIFY(row);
    runCommand(*row, form);

    QCOMPARE(form.prompts, QStringList());
    QCOMPARE(form.changes, changes);
    if (frame.isEmpty()) {
        QCOMPARE(form.requests, QStringList());
        return;
    }
    // Must come before first() below, which needs a non-empty list; a failed QCOMPARE leaves the
    // test.
    QCOMPARE(form.requests.size(), 1);
    QCOMPARE(form.codes, QList<int>{code});
    QCOMPARE(withCrc(form.requests.first()), frame);
}

void TestCommands::everyRowTested()
{
    // Every button of the window that is no port, search, clear, monitoring, doctor, bus or calibration
    // button runs a row, and every row was run above.
    const QSet<QString> notCommands = {"cmdOpenPort", "cmdClosePort", "Command1", "Command23", "cmdMonitor",
                                       "cmdDoctor", "cmdBus", "cmdCalib"};
    QSet<QString> buttons;
    for (int i = 0; i < kControlCount; ++i) {
        if (kControls[i].kind == ControlKind::Button && !notCommands.contains(kControls[i].name))
            buttons << QString::fromLatin1(kControls[i].name);
    }
    const QStringList controls = commandControls();
    // Compared as sets, so order plays no part. A command button without a row fails here, and so
    // does a row without such a button.
    QCOMPARE(QSet<QString>(controls.begin(), controls.end()), buttons);
    // A command added to both the window and the table still fails here until commandRows_data has
    // a row for it.
    QCOMPARE(testedRows, buttons);
    QVERIFY(!findCommand("Command99"));
}

void TestCommands::noChannel()
{
    for (int i = 0; i < kCommandRowCount; ++i) {
        const CommandRow &row = kCommandRows[i];
        // A request that names a channel register must not go out without a channel.
        const bool namesChannel = row.request && QString::fromLatin1(row.request).contains("RR");
        // Holds in both directions: a request with RR needs the channel flag, and the flag needs a
        // request with RR. A row without a request counts as naming no channel.
        QCOMPARE(row.channel, namesChannel);
        if (!row.channel)
            continue;
        FakeForm form;
        fillValid(form);
        // Two faults at once for a command that reads ADCOUT1_H. Only the channel prompt may
        // appear, so the channel has to be checked before the value.
        form.apply({"DACch@-1", "ADCOUT1_H=abc"});
        runCommand(row, form);
        QCOMPARE(form.prompts, QStringList{kChannelPrompt});
        QCOMPARE(form.requests, QStringList());
        QCOMPARE(form.changes, QStringList());
    }
}

void TestCommands::inputChecks_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QString>("prompt");

    QTest::newRow("no sensor type") << "Command26" << QStringList{"sensor_type@-1"} << kSelectPrompt;
    QTest::newRow("no output mode") << "Command41" << QStringList{"DAC_MODE@-1"} << kSelectPrompt;
    QTest::newRow("no parity") << "Command60" << QStringList{"usart_PS@-1"} << kSelectPrompt;
    QTest::newRow("no stop bits") << "Command64" << QStringList{"usart_stop@-1"} << kSelectPrompt;
    QTest::newRow("no speed") << "Command6" << QStringList{"bt@-1"} << kSelectPrompt;
    QTest::newRow("upper abc") << "Command51" << QStringList{"ADCOUT1_H=abc"} << kValuePrompt;
    // The limit lies in the scaled value: 3277 times ten is 32770, above the 32767 that a signed
    // register holds.
    QTest::newRow("upper out of range") << "Command51" << QStringList{"ADCOUT1_H=3277"} << kValuePrompt;
    QTest::newRow("lower empty") << "Command53" << QStringList{"ADCOUT1_L="} << kValuePrompt;
    QTest::newRow("output 1e9") << "Command17" << QStringList{"DACOUTDATA=1e9"} << kValuePrompt;
    QTest::newRow("output 32768") << "Command17" << QStringList{"DACOUTDATA=32768"} << kValuePrompt;
    QTest::newRow("full nan") << "Command28" << QStringList{"DAC_FULL=nan"} << kValuePrompt;
    QTest::newRow("offset abc") << "Command3" << QStringList{"just1=abc"} << kValuePrompt;
    QTest::newRow("offset inf") << "Command3" << QStringList{"just1=inf"} << kValuePrompt;
    QTest::newRow("offset comma") << "Command3" << QStringList{"just1=1,5"} << kValuePrompt;
    QTest::newRow("offset 3276.8") << "Command3" << QStringList{"just1=3276.8"} << kValuePrompt;
    QTest::newRow("offset 2 blank") << "Command13" << QStringList{"just2= "} << kValuePrompt;
    QTest::newRow("both offsets, first bad") << "Command19" << QStringList{"just1=x"} << kValuePrompt;
    // just1 is still valid here, yet nothing may be sent: both values must pass before the one
    // request for them goes out.
    QTest::newRow("both offsets, second bad") << "Command19" << QStringList{"just2=1e9"} << kValuePrompt;
    QTest::newRow("address abc") << "Command21" << QStringList{"fhGPRSaddr=abc"} << kValuePrompt;
    // 65535 is accepted in commandRows_data; 65536 no longer fits in 16 bits. The next row sets
    // the same bound for negative addresses.
    QTest::newRow("address 65536") << "Command21" << QStringList{"fhGPRSaddr=65536"} << kValuePrompt;
    QTest::newRow("address -65536") << "Command21" << QStringList{"fhGPRSaddr=-65536"} << kValuePrompt;
}

void TestCommands::inputChecks()
{
    QFETCH(QString, control);
    QFETCH(QStringList, inputs);
    QFETCH(QString, prompt);

    FakeForm form;
    fillValid(form);
    form.apply(inputs);
    runCommand(*findCommand(control), form);
    // Exactly one prompt, and neither a request nor a blanked field: a refused command leaves the
    // form as it was.
    QCOMPARE(form.prompts, QStringList{prompt});
    QCOMPARE(form.requests, QStringList());
    QCOMPARE(form.changes, QStringList());
}

void TestCommands::decoders_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reply"); // without CRC
    QTest::addColumn<QStringList>("changes");

    // F800 means a fault only for some codes. Under code 31 below, the same register is an
    // ordinary value, -2048 tenths or -204.8.
    QTest::newRow("ch1 fault") << 2 << "00 03 02 F8 00" << QStringList{"CH1='错误'"};
    QTest::newRow("ch2 25.3") << 3 << "00 03 02 00 FD" << QStringList{"CH2='25.3'"};
    // Values are signed tenths and lose a trailing zero: 00FA is 250 and shows as 25, FFF1 is -15
    // and shows as -1.5.
    QTest::newRow("both") << 6 << "00 03 04 00 FA FF F1" << QStringList{"CH1='25'", "CH2='-1.5'"};
    QTest::newRow("module -0.5") << 8 << "00 03 02 FF FB" << QStringList{"NtcTemp='-0.5'"};
    QTest::newRow("module 0.1") << 8 << "00 03 02 00 01" << QStringList{"NtcTemp='0.1'"};
    QTest::newRow("random id unsigned") << 11 << "00 03 02 FF FE" << QStringList{"random_ID='65534'"};
    QTest::newRow("mode 4~20") << 21 << "00 03 02 00 01" << QStringList{"DAC_MODE@1"};
    // 0100 is 256. The whole register has to be looked at, since its low byte alone would pass for
    // position 0.
    QTest::newRow("mode beyond list") << 21 << "00 03 02 01 00" << QStringList{"DAC_MODE@-1"};
    QTest::newRow("mode 2, undefined") << 21 << "00 03 02 00 02" << QStringList{"DAC_MODE@-1"};
    QTest::newRow("full scale") << 22 << "00 03 02 7F FF" << QStringList{"DAC_FULL='3276.7'"};
    QTest::newRow("upper") << 29 << "00 03 02 00 C8" << QStringList{"ADCOUT1_H='20'"};
    QTest::newRow("lower lowest") << 30 << "00 03 02 80 00" << QStringList{"ADCOUT1_L='-3276.8'"};
    QTest::newRow("offset F800") << 31 << "00 03 02 F8 00" << QStringList{"just1='-204.8'"};
    QTest::newRow("offset 2") << 32 << "00 03 02 00 00" << QStringList{"just2='0'"};
    QTest::newRow("offsets") << 35 << "00 03 04 00 0C FF F1" << QStringList{"just1='1.2'", "just2='-1.5'"};
    QTest::newRow("sensor RES") << 36 << "00 03 02 00 1E" << QStringList{"sensor_type@10"};
    QTest::newRow("sensor unknown clears") << 36 << "00 03 02 00 05" << QStringList{"sensor_type@-1"};
    QTest::newRow("stop bits 2.0") << 50 << "00 03 02 00 02" << QStringList{"usart_stop@2"};
    QTest::newRow("stop bits beyond list") << 50 << "00 03 02 00 03" << QStringList{"usart_stop@-1"};
    QTest::newRow("parity odd") << 51 << "00 03 02 00 01" << QStringList{"usart_PS@1"};
    QTest::newRow("write reply") << 0 << "00 06 00 07 00 10" << QStringList();
    QTest::newRow("address read") << 9 << "00 03 02 00 05" << QStringList();
    QTest::newRow("exception") << 2 << "00 83 02" << QStringList();
    // Long enough for the two values of code 6, so the length cannot give it away. The function
    // byte can: 83 is 03 with the high bit set, which marks an exception in Modbus.
    QTest::newRow("exception, long") << 6 << "00 83 04 00 FD 00 FD" << QStringList();
    QTest::newRow("short") << 2 << "00 03 02 00" << QStringList();
    // Code 6 needs two values. With only one in the reply, CH1 must not be filled either.
    QTest::newRow("short for second value") << 6 << "00 03 02 00 FD" << QStringList();
    QTest::newRow("short position") << 36 << "00 03 02 00" << QStringList();
}

void TestCommands::decoders()
{
    QFETCH(int, code);
    QFETCH(QString, reply);
    QFETCH(QStringList, changes);

    FakeForm form;
    decodeReply(code, frameWithCrc(reply), form);
    QCOMPARE(form.changes, changes);
}

void TestCommands::sensorTypeCodes()
{
    // Each list position has its own code, and the code leads back to it.
    QSet<int> codes;
    for (int position = 0; position < 11; ++position) {
        const int code = ListIndex_to_type(position);
        QVERIFY(code >= 0);
        codes << code;
        QCOMPARE(type_to_ListIndex(code), position);
    }
    QCOMPARE(codes.size(), 11);
    // One past the last position, no selection and an undefined code give -1, which clears the
    // list when a reply is decoded.
    QCOMPARE(ListIndex_to_type(11), -1);
    QCOMPARE(ListIndex_to_type(-1), -1);
    QCOMPARE(type_to_ListIndex(0x02), -1);
}

// Creates no application object, which is enough because these tests use no widgets. The moc
// include below is needed because a Q_OBJECT class is declared in a .cpp file.
QTEST_APPLESS_MAIN(TestCommands)
#include "tst_commands.moc"
