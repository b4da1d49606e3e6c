#pragma once

#include "codec.h"
#include "kv37sim.h"

#include <QStringList>
#include <QtTest>

// The causes the doctor must name, each played by the virtual module with
// kv37sim's own options, shared by the window's and kv37ctl's end-to-end tests.

// kv37sim's options, as the program takes them, for the module in this process.
struct SimOptions {
    SimFraming framing;
    QVector<quint8> addresses{1};
    SimServer::Fault fault = SimServer::Fault::None;
    int delayMs = -1;          // of the late fault; -1: kv37sim's own
    bool answerAsked = false;  // station 0 answered under 0

    static SimOptions parse(const QStringList &args)
    {
        SimOptions o;
        for (int i = 0; i + 1 < args.size(); i += 2) {
            const QString &name = args.at(i);
            const QString &value = args.at(i + 1);
            if (name == QLatin1String("--baud"))
                o.framing.baud = value.toInt();
            else if (name == QLatin1String("--parity"))
                o.framing.parity = value == QLatin1String("odd") ? SimFraming::Parity::Odd
                    : value == QLatin1String("even")             ? SimFraming::Parity::Even
                                                                 : SimFraming::Parity::None;
            else if (name == QLatin1String("--stop-bits"))
                o.framing.stopBits = value.toInt();
            else if (name == QLatin1String("--address")) {
                o.addresses.clear();
                for (int a : parseNumberRanges(value, 1, 247))
                    o.addresses << quint8(a);
            } else if (name == QLatin1String("--fault")) {
                SimServer::faultFromName(value, &o.fault);
            } else if (name == QLatin1String("--delay")) {
                o.delayMs = value.toInt();
            } else if (name == QLatin1String("--answer-station")) {
                o.answerAsked = value == QLatin1String("asked");
            }
        }
        return o;
    }
};

// A virtual module started with those options, its readings steady.
struct SimFromOptions {
    SimOptions options;
    SimServer server;

    explicit SimFromOptions(const QStringList &args)
        : options(SimOptions::parse(args))
        , server(options.framing, options.addresses)
    {
        server.setFault(options.fault);
        if (options.delayMs >= 0)
            server.setLateMs(options.delayMs);
        for (quint8 address : options.addresses) {
            server.moduleAt(address)->setDrift(false);
            server.moduleAt(address)->setAnswerAsked(options.answerAsked);
        }
    }
};

// Deadlines for real time, not expectations: a sweep over every framing takes
// about 20 s at the turnaround these tests allow.
constexpr int kDoctorDeadlineMs = 120000;
// A generous turnaround: the module is served by this busy process's event loop.
constexpr int kE2eTurnaroundMs = 150;
// A bus is asked at these addresses only, to keep the run short.
inline QVector<int> e2eScanAddresses() { return parseNumberRanges(QStringLiteral("1-12"), 1, 247); }

inline void causesTable()
{
    QTest::addColumn<QStringList>("sim");       // kv37sim's options
    QTest::addColumn<int>("address");           // the station address the console or kv37ctl uses
    QTest::addColumn<QString>("cause");         // as kv37ctl --json names it
    QTest::addColumn<QString>("chinese");       // in the window's finding
    QTest::addColumn<QString>("english");       // in kv37ctl's sentence

    const auto row = [](const char *name, const QStringList &sim, int address, const char *cause, const char *chinese,
                        const char *english) {
        QTest::newRow(name) << sim << address << QString::fromLatin1(cause) << QString::fromUtf8(chinese)
                            << QString::fromUtf8(english);
    };
    row("wrong speed", {"--baud", "4800"}, 0, "other-settings", "模块 (站地址 1) 波特率为 4800；当前为 9600",
        "module at address 1, 4800 bit/s, parity none, 1 stop bit");
    row("wrong parity", {"--parity", "odd"}, 0, "other-settings", "模块 (站地址 1) 校验方式为 奇校验；当前为 无校验",
        "9600 bit/s, parity odd, 1 stop bit");
    row("wrong stop bits", {"--stop-bits", "2"}, 0, "other-settings", "模块 (站地址 1) 停止位为 2；当前为 1",
        "9600 bit/s, parity none, 2 stop bits");
    row("wrong address", {"--address", "17"}, 5, "other-settings", "模块站地址为 17；当前为 5",
        "module at address 17, 9600 bit/s, parity none, 1 stop bit (id 46819); you use address 5");
    row("echoing adapter", {"--fault", "localecho"}, 0, "echo", "适配器回送发出的数据 (回显)，已忽略回显",
        "the adapter echoes what it sends; module at address 1");
    row("second master", {"--fault", "chatter"}, 0, "other-master", "另一主站正在通讯，轮询站地址",
        "another master is polling stations");
    // An answer under the station asked is an answer, not another master's traffic.
    row("answers under 0", {"--answer-station", "asked"}, 0, "answers", "模块按当前设置应答正常",
        "answers as asked: the line works");
    // A module slower than every probe window is named, not the wires.
    row("slow module", {"--fault", "late", "--delay", "300"}, 0, "answers", "模块应答很慢，约 3",
        "slow: it answers only after about 3");
    row("noise", {"--fault", "noise"}, 0, "noise", "线路上有干扰: 16 个字节无法组成数据帧",
        "noise on the line: 16 bytes that never form a frame");
    row("several modules", {"--address", "3,9"}, 0, "several-modules", "线路上有 2 个模块，对站地址 0 同时应答而互相干扰: 站地址 3, 9",
        "2 modules answer: addresses 3 and 9");
    row("swapped wires", {"--fault", "swapped"}, 0, "no-frames", "A/B 线是否接反", "the A/B wires (swapped?)");
    row("nothing connected", {"--fault", "silent"}, 0, "silence", "请依次检查: 模块电源", "the module's power");
}
