#pragma once

#include "calibration.h"
#include "line_framing.h"

#include <QString>
#include <QStringList>
#include <QVector>

// What the command line asked for, checked: a command that runs from here
// sends nothing that the module's register map would refuse.
struct CtlOptions {
    QString command;          // read, get, set, backup, restore, watch, scan, debug, doctor, rescue, verify, calibrate
    QStringList args;
    QString port;             // "COM<n>" or a device; empty: the console's last opened port
    qint32 baud = 9600;
    LineFraming::Parity parity = LineFraming::Parity::None;
    int stopBits = 1;
    int address = 0;          // 0: whichever module is on the line answers
    QVector<int> busAddresses; // watch --address 1-32: every module of a bus in turn
    int timeoutMs = 0;        // 0: from the wire time at the speed
    int retries = 1;
    bool json = false;
    bool verbose = false;
    // watch
    double intervalS = 1.0;
    int count = 0;            // 0: until Ctrl-C
    QString csv;
    QString plant;            // a plant file: several lines at once
    // watch --mqtt: every reading on a broker
    QString mqtt;             // mqtt://HOST[:PORT]/PREFIX or mqtts://...
    QString mqttCa;
    QString mqttAuth;
    bool mqttInsecure = false;
    QString mqttSpool;        // empty: the program's own data folder
    int mqttSpoolMb = 64;
    // scan (and doctor: the addresses of a bus)
    QStringList ports;        // empty: every port the console lists
    QVector<qint32> bauds;
    QVector<int> addresses;

    // The line's framing at `baud`.
    LineFraming framing(qint32 at) const { return LineFraming{at, parity, stopBits}; }
    LineFraming framing() const { return framing(baud); }
    // restore
    bool dryRun = false;
    // verify and calibrate: the plan (its addresses from --address), where
    // the report goes, a run file to go on with, and whether to wait for
    // Enter between points.
    CalibPlan calib;
    QString report;
    QString resume;
    bool noPrompt = false;
};

struct ParsedArguments {
    enum Action { Run, Help, Version, Error };
    Action action = Error;
    CtlOptions options;
    QString message;          // why the command line was refused
};

// arguments as main receives them, the program's name first.
ParsedArguments parseCtlArguments(const QStringList &arguments);
QString ctlHelpText();
QStringList ctlCommandNames();
QStringList ctlOptionNames();   // without the leading "--"
// "COM5" (any case) -> 5; 0 for text that is no COM name; -1 for a COM
// name outside COM1..COM100 ("COM0", "COM-1", "COM4294967313").
int comNumber(const QString &name);
