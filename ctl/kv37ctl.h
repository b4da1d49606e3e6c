#pragma once

#include "bus_poller.h"
#include "csv_record.h"
#include "ctl_options.h"
#include "exit_status.h"
#include "line_doctor.h"
#include "modbus_link.h"
#include "mqtt_publisher.h"
#include "named_settings.h"
#include "port_directory.h"
#include "stop_signal.h"

#include <QJsonObject>
#include <functional>
#include <memory>
#include <optional>
#include <QTextStream>

// Runs one kv37ctl command: data on `out`, progress and errors on `err`.
// With a StopSignal, watch and scan end early and cleanly on Ctrl-C; watch
// waits between readings on it, so it needs one. Returns the exit status.
class Kv37Ctl
{
public:
    Kv37Ctl(const CtlOptions &options, SioBackend &sio, PortDirectory &ports, const StopSignal *stop,
            QTextStream &out, QTextStream &err, TickSource tick = systemTickCount);

    int run();
    // A counter on stderr that rewrites its line: only for a terminal.
    void setLiveProgress(bool live) { m_liveProgress = live; }
    // verify and calibrate between points: waits for Enter; false on end of
    // input (default: a line from stdin).
    void setWaitForEnter(std::function<bool()> wait) { m_waitForEnter = std::move(wait); }

private:
    // ch1, ch2 and the module temperature, in two requests.
    struct Temperatures {
        Reply reply;          // the failed request's, or the last one's
        QString failedStep;   // what failed, for the message
        quint16 words[3] = {};
    };
    // read and get: a line a value as it comes, or with --json one object of
    // the values with the problems under "status".
    struct Values {
        QJsonObject object;
        QJsonObject status;
    };

    // Reads each group (registers that follow each other) in one request,
    // printing what was read and naming what failed; an exception does not
    // stop the rest, a silent or garbled line does.
    int readAll(const QList<QPair<QList<const NamedSetting *>, QString>> &groups);
    // Reads a group of registers that follow each other; *status is the exit status of a failure.
    Reply readInto(Values &values, const QList<const NamedSetting *> &group, const QString &what, int *status);
    // Reads a run of neighbouring registers in one request; a module that
    // refuses the run is asked for each alone. One reply per setting, its
    // value at word(0) of `at`.
    struct SettingRead {
        Reply reply;
        int at = 0;
        bool alone = false;  // asked for by itself
        quint16 word() const { return reply.word(at); }
    };
    QList<SettingRead> readRun(const QList<const NamedSetting *> &run);
    int openLine();
    // For a network gateway: waits for the connection and adds its round trip to the deadline.
    int openGateway(int number);
    // What the transport told since the last call: kept for the error line, shown with --verbose.
    void takeNotices();
    // The port of --port, or the console's last while its name still names the
    // same device; 0 (with the reason on stderr and the exit status in *status) for none.
    int portNumber(int *status);
    LineDoctor makeDoctor();
    int openFailure(int number, int reason);
    Reply readSetting(const NamedSetting &setting);
    Temperatures readTemperatures();
    int failure(const Reply &reply, const QString &what);
    QString replyProblem(const Reply &reply) const;

    int read();
    int get();
    int set();
    int backup();
    int restore();
    int watch();
    int watchBus();
    int watchPlant();
    // One reading of a bus on stdout: a line, or with --json an object; with the line's name for a plant.
    void printBusReading(const BusReading &reading, const QString &lineName);
    // watch --mqtt: the publisher, started (nullptr without --mqtt; *status
    // set when it cannot start), and its end: ExitBroker when readings were
    // refused or are left undelivered, else ExitDone.
    std::unique_ptr<MqttPublisher> startBroker(int *status);
    int stopBroker(MqttPublisher *publisher);
    bool openRecord(CsvRecord &record);
    int scan();
    int debug();
    int doctor();
    int rescue();
    int checkRack();
    void printRack(const CalibRun &run);

    void addValue(Values &values, const QString &name, const DecodedSetting &decoded);
    void printValues(Values values);
    void printJson(const QJsonObject &object);
    void note(const QString &text);
    void clearProgress();
    bool stopRequested() const;

    const CtlOptions &m_options;
    SioBackend &m_sio;
    PortDirectory &m_ports;
    const StopSignal *m_stop;
    QTextStream &m_out;
    QTextStream &m_err;
    ModbusLink m_link;
    QString m_portName;
    QString m_rejectedReply;   // why the last reply a gateway sent was dropped
    QString m_lostText;        // why a gateway's connection ended, in words
    bool m_liveProgress = false;
    std::function<bool()> m_waitForEnter;
};

// Why a port did not open, in words ("busy: another program has it open").
QString openReason(int reason);
// Exit status for a failed reading of a watch, by its status word; ExitDone for the others.
CtlExit exitForReading(const QString &status);
// Exit status for a reply that did not answer.
CtlExit exitFor(ReplyStatus status);
