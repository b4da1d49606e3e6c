/*
 * Carries out one kv37ctl command and turns its outcome into an exit status. run() picks the
 * method by the command's name; the register commands open the port through openLine(), exchange
 * reads and writes over m_link, and put results on m_out and remarks on m_err. A failed Reply is
 * worded by failure() or mapped by exitFor(). What a gateway's transport has to tell comes apart
 * from the replies: takeNotices() keeps it in m_lostText and m_rejectedReply, and failure() reads
 * them there. scan opens and closes its ports itself, while doctor and rescue work on the backend
 * through a LineDoctor instead of m_link.
 */
#include "kv37ctl.h"

#include "bus_poller.h"

#include "bus_scan.h"
#include "csv_record.h"
#include "backup_file.h"
#include "doctor_words.h"
#include "reading_status.h"
#include "path_kind.h"
#include "plant_file.h"
#include "tcp_sio.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Given to the link for the scan command alone; the other commands keep the link's own allowance.
constexpr int kScanAllowanceMs = 100;
// A gateway's share of each reply's deadline beside its connection's round trips.
constexpr int kGatewayAllowanceMs = 200;

// The name must be in the table of settings, because the pointer that findSetting returns is
// followed without a test. It is meant for names written in this code, not for words from the
// command line.
const NamedSetting &setting(const char *name)
{
    return *findSetting(QLatin1String(name));
}

} // namespace

// Words one reason code for both ways a failed open is learned: the code returned by an open,
// through openFailure(), and the code carried by a gateway's notice, through noticeText(). A code
// without a case of its own gets the general sentence at the end, so the result is never empty.
QString openReason(int reason)
{
    switch (reason) {
    case SioNoPort:
        return QStringLiteral("there is no such port on this computer");
    case SioNoDevice:
        return QStringLiteral("no such device");
    case SioDenied:
        return QStringLiteral("permission denied; add your user to the dialout group "
                              "(sudo usermod -aG dialout $USER) and log in again");
    case SioBusy:
        return QStringLiteral("busy: another program has it open");
    case SioNotSerial:
        return QStringLiteral("not a serial device");
    case SioBadAddress:
        return QStringLiteral("not a gateway address of the form %1").arg(QLatin1String(kGatewayAddressForms));
    case SioHostNotFound:
        return QStringLiteral("the gateway's host name does not resolve");
    case SioConnRefused:
        return QStringLiteral("the gateway refused the connection (nothing listens at that port)");
    case SioTimedOut:
        // Whole seconds by integer division: a deadline of 2500 ms would be told as 2 s.
        return QStringLiteral("the gateway did not answer the connection within %1 s")
            .arg(TcpSioBackend::kConnectDeadlineMs / 1000);
    case SioUnreachable:
        return QStringLiteral("the gateway's network is unreachable");
    case SioClosed:
        return QStringLiteral("the gateway closed the connection (it may take one client at a time)");
    case SioBadName:
        return QStringLiteral("the name holds a control character or is longer than a path can be");
    default:
        return QStringLiteral("the device refused to open or to take the line settings");
    }
}

namespace {

// The words for what a gateway's transport told.
QString noticeText(const SioNotice &notice)
{
    using Kind = SioNotice::Kind;
    // What notice.got holds depends on the kind: a count of bytes for a lost connection, but a
    // transaction, unit or protocol id or a length field for the kinds further down. A new kind
    // needs its own reading of it.
    switch (notice.kind) {
    case Kind::ConnectFailed:
        return openReason(notice.reason);
    case Kind::ConnectionLost:
        // A gateway that has carried bytes was no gateway refusing a second client.
        if (notice.reason == SioClosed && notice.got > 0)
            return QStringLiteral("the gateway closed the connection");
        // With no bytes carried, a closed connection gets openReason's wording, which suggests
        // that the gateway takes one client at a time.
        return openReason(notice.reason);
    case Kind::WrongTransaction:
        return QStringLiteral("transaction id %1 where the request had %2").arg(notice.got).arg(notice.wanted);
    case Kind::LateTransaction:
        return QStringLiteral("a late reply to an earlier request (transaction id %1, the request had %2)")
            .arg(notice.got).arg(notice.wanted);
    case Kind::WrongUnit:
        return QStringLiteral("unit id %1 where the request had %2").arg(notice.got).arg(notice.wanted);
    case Kind::WrongProtocol:
        return QStringLiteral("protocol id %1, not 0").arg(notice.got);
    case Kind::BadLength:
        return QStringLiteral("a length field of %1 that does not fit the reply").arg(notice.got);
    case Kind::Unasked:
        return QStringLiteral("a reply while no request waited (transaction id %1)").arg(notice.got);
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enumerations can warn when a kind is added without words.
    return QString();
}

QString nowText()
{
    return CsvRecord::timeText(QDateTime::currentDateTime());
}

// What read and watch show, in this order.
std::array<const NamedSetting *, 3> temperatureSettings()
{
    // The order is relied on elsewhere: the readers take elements 0 and 1 as the two channels of
    // one request and element 2 as the module's own temperature, and printBusReading pairs the
    // same indexes with the row's ch1, ch2 and module.
    return {&setting("ch1"), &setting("ch2"), &setting("module-temp")};
}

} // namespace

// The single mapping from a reply's status to an exit status. It looks at the status alone: a
// request cut short by Ctrl-C is told by reply.stopped, which failure() tests before it comes
// here.
CtlExit exitFor(ReplyStatus status)
{
    switch (status) {
    case ReplyStatus::Answered:
        return ExitDone;
    case ReplyStatus::NoReply:
        return ExitNoReply;
    case ReplyStatus::Exception:
        return ExitException;
    case ReplyStatus::BadReply:
        return ExitBadReply;
    case ReplyStatus::PortLost:
        return ExitPort;
    }
    return ExitBadReply;
}

// The callbacks given to the link hold this object's address, so it must stay where it is for as
// long as the link may call them. The link's timeout, retries, stop test and trace are set here,
// before a command can open a port.
Kv37Ctl::Kv37Ctl(const CtlOptions &options, SioBackend &sio, PortDirectory &ports, const StopSignal *stop,
                 QTextStream &out, QTextStream &err, TickSource tick)
    : m_options(options)
    , m_sio(sio)
    , m_ports(ports)
    , m_stop(stop)
    , m_out(out)
    , m_err(err)
    , m_link(sio, std::move(tick))
{
    m_link.setTimeoutMs(options.timeoutMs);
    // Most addresses of a scan never answer: it asks on after a short while,
    // and a slow module's answer is still known for the address it answers.
    if (options.command == QLatin1String("scan"))
        m_link.setReplyAllowanceMs(kScanAllowanceMs);
    m_link.setRetries(options.retries);
    // Ctrl-C ends a wait on a line that never falls quiet, too.
    m_link.setStop([this] { return stopRequested(); });
    m_link.setTrace([this](const QString &line) {
        // The transport's notices first: they came before the line that ends the exchange.
        takeNotices();
        if (m_options.verbose)
            note(line);
    });
}

// Sorts the transport's notices: a failed or lost connection goes to m_lostText, a dropped reply
// that counts against the request to m_rejectedReply. A later notice of the same sort replaces the
// earlier one. Dropped frames are shown with --verbose, lost connections are left for failure() to
// tell.
void Kv37Ctl::takeNotices()
{
    // With the link closed and no port number kept there is no port whose notices could be asked
    // for. A closed link that still has its number passes, so the notice that explains a lost
    // connection is not missed.
    if (!m_link.isOpen() && m_link.port() == 0)
        return;
    for (const SioNotice &notice : m_link.takeNotices()) {
        const QString text = noticeText(notice);
        if (notice.kind == SioNotice::Kind::ConnectFailed || notice.kind == SioNotice::Kind::ConnectionLost) {
            m_lostText = text;
        } else {
            if (notice.rejectsReply())
                m_rejectedReply = text;
            if (m_options.verbose)
                note(QStringLiteral("< %1  (dropped: %2)").arg(GetHEXString(notice.bytes), text));
        }
    }
}

// Second half of opening a port: for a gateway it waits for the connection and fits the reply
// deadline to the network. A serial port returns SioOk at once, so callers need not tell the two
// apart before calling it for a freshly opened port.
int Kv37Ctl::openGateway(int number)
{
    if (!m_sio.isNetworkPort(number))
        return SioOk;
    QElapsedTimer clock;
    clock.start();
    const int r = m_sio.waitForOpen(number, TcpSioBackend::kConnectDeadlineMs);
    // The connection's set-up took one round trip: allow each reply a fixed share plus two more.
    const int setupMs = int(clock.elapsed());
    // A connection set up in 40 ms gives each reply 200 + 2 * 40 = 280 ms beyond its usual
    // deadline. The set-up time is measured even when the connection fails, but then the link is
    // closed below and the figure has no use.
    m_link.setExtraAllowanceMs(kGatewayAllowanceMs + 2 * setupMs);
    if (m_options.verbose && r == SioOk)
        note(QStringLiteral("  connected to %1 in %2 ms").arg(m_sio.portInfo(number).device).arg(setupMs));
    // The link counts itself open before the connection stands. Closing it here lets scan() see
    // from isOpen() that the whole port failed and not just one speed.
    if (r != SioOk)
        m_link.close();
    return r;
}

// Runs the command named in the options and closes the link afterwards, so a command may return
// from the middle of its work without closing it.
int Kv37Ctl::run()
{
    QElapsedTimer clock;
    clock.start();
    using Command = int (Kv37Ctl::*)();
    // verify and calibrate share one method. A new command needs a row here: a name that matches
    // none leaves status at ExitUsage.
    const QPair<const char *, Command> commands[] = {
        {"read", &Kv37Ctl::read},       {"get", &Kv37Ctl::get},     {"set", &Kv37Ctl::set},
        {"backup", &Kv37Ctl::backup},   {"restore", &Kv37Ctl::restore}, {"watch", &Kv37Ctl::watch},
        {"scan", &Kv37Ctl::scan},       {"debug", &Kv37Ctl::debug},     {"doctor", &Kv37Ctl::doctor},
        {"rescue", &Kv37Ctl::rescue},   {"verify", &Kv37Ctl::checkRack}, {"calibrate", &Kv37Ctl::checkRack},
    };
    int status = ExitUsage;
    for (const auto &[name, command] : commands) {
        if (m_options.command == QLatin1String(name))
            status = (this->*command)();
    }
    m_link.close();
    // Nanoseconds are divided down to milliseconds with one decimal: 1234567 ns is shown as 1.2
    // ms.
    if (m_options.verbose)
        note(QStringLiteral("%1 finished in %2 ms").arg(m_options.command).arg(clock.nsecsElapsed() / 1e6, 0, 'f', 1));
    m_out.flush();
    return status;
}

// Without a stop signal object nothing counts as a stop. The link, the bus scan and the doctor are
// all given this test, so one Ctrl-C reaches whichever of them is waiting.
bool Kv37Ctl::stopRequested() const
{
    return m_stop && m_stop->requested();
}

// Goes back to the start of the line, covers it with 40 blanks and goes back again, so that the
// next text starts in the first column. A progress line such as "  12/247 tried, 1 found" has 23
// characters; one longer than 40 would leave its tail standing. Nothing is flushed here, a caller
// that then writes to m_out has to do it.
void Kv37Ctl::clearProgress()
{
    if (m_liveProgress)
        m_err << '\r' << QString(40, QLatin1Char(' ')) << '\r';
}

// Remarks go to m_err so that m_out holds results alone and can be piped or parsed. The flush
// keeps them in step with results written to the same terminal.
void Kv37Ctl::note(const QString &text)
{
    m_err << text << '\n';
    m_err.flush();
}

// Records one decoded value for JSON and, in plain mode, prints it at once, so values already read
// stay visible when a later request fails. The status object gets an entry only when the decoder
// has something to say, which leaves it empty for a good reading.
void Kv37Ctl::addValue(Values &values, const QString &name, const DecodedSetting &decoded)
{
    values.object.insert(name, decoded.json);
    if (!decoded.status.isEmpty())
        values.status.insert(name, decoded.status);
    if (!m_options.json) {
        m_out << name << ' ' << decoded.text << '\n';
        m_out.flush();
    }
}

// Takes its own copy because it adds the status object under the name "status" before printing. In
// plain mode there is nothing left to do: addValue has printed the lines.
void Kv37Ctl::printValues(Values values)
{
    if (!m_options.json)
        return;
    values.object.insert(QStringLiteral("status"), values.status);
    printJson(values.object);
}

void Kv37Ctl::printJson(const QJsonObject &object)
{
    m_out << QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Returns ExitDone, which is 0, once the line can be used, so callers write "if (const int r =
// openLine()) return r;". A failure has been told on stderr by then and the caller must not word
// it again.
int Kv37Ctl::openLine()
{
    int status = ExitDone;
    const int number = portNumber(&status);
    if (number == 0)
        return status;
    // Set before the port is opened, because the messages about a failed open, and later those of
    // failure(), name the port by it.
    m_portName = printablePortName(m_ports.nameOf(number));
    int r = m_link.open(number, m_options.framing());
    if (r == SioOk)
        r = openGateway(number);
    if (r == SioOk)
        return ExitDone;
    status = openFailure(number, r);
    // The user gave no port, so the message about the failed one would name something they never
    // typed; this line tells where it came from.
    if (m_options.port.isEmpty())
        note(QStringLiteral("kv37ctl: %1 is the console's last opened port; give --port to use another").arg(m_portName));
    return status;
}

// Gives the number of the port from the command line, or else of the console's last port. When the
// console's port is not to be had, the error is told here, 0 is returned and *status says why:
// ExitUsage when none was kept, since a --port would have been needed, otherwise ExitPort.
int Kv37Ctl::portNumber(int *status)
{
    if (!m_options.port.isEmpty())
        return m_ports.numberOf(m_options.port);
    int number = 0;
    QString error;
    const PortDirectory::LastPort last = m_ports.consoleLastPort(m_sio, &number, &error);
    if (last == PortDirectory::LastPort::Found)
        return number;
    note(QStringLiteral("kv37ctl: ") + error);
    *status = last == PortDirectory::LastPort::NoneKept ? ExitUsage : ExitPort;
    return 0;
}

// Tells a failed open with both the port's name and its device, and returns ExitPort whatever the
// reason was, so that callers can return the result directly.
int Kv37Ctl::openFailure(int number, int reason)
{
    const QString where = portLabel(m_ports.nameOf(number), m_sio.portInfo(number).device);
    note(QStringLiteral("kv37ctl: cannot open %1: %2").arg(where, openReason(reason)));
    return ExitPort;
}

// The short words for a failed reply, to be set into a longer sentence or a JSON status; empty for
// an answered one. failure() builds the full message with advice around the same reply.
QString Kv37Ctl::replyProblem(const Reply &reply) const
{
    switch (reply.status) {
    case ReplyStatus::Answered:
        return QString();
    case ReplyStatus::NoReply:
        return QStringLiteral("no reply");
    case ReplyStatus::Exception: {
        const QString text = ExceptionTextEnglish(reply.exceptionCode());
        // The code is written as two hexadecimal digits: 2 becomes "(exception 02)" and 11 becomes
        // "(exception 0b)". A code without a known text still gives "exception (exception 0b)", so
        // the number is not lost.
        return QStringLiteral("%1 (exception %2)")
            .arg(text.isEmpty() ? QStringLiteral("exception") : text)
            .arg(reply.exceptionCode(), 2, 16, QLatin1Char('0'));
    }
    case ReplyStatus::BadReply:
    case ReplyStatus::PortLost:
        return reply.problem;
    }
    return reply.problem;
}

// Words a failed reply for stderr and returns its exit status. The tests run from the most to the
// least specific: a stop by the user, a gateway's reply that was dropped, a connection whose loss
// has a known reason, then the plain reply status. `what` must read well after "while", "no reply
// to" and "refused", as in "reading id".
int Kv37Ctl::failure(const Reply &reply, const QString &what)
{
    // Must come before the tests of m_rejectedReply and m_lostText below, because notices that are
    // still waiting at the link would otherwise not count for this failure.
    takeNotices();
    if (reply.stopped) {
        note(QStringLiteral("kv37ctl: stopped while %1").arg(what));
        return ExitStopped;
    }
    // A gateway that sent something that did not fit: no reply to this request, but not silence either.
    if (reply.status == ReplyStatus::BadReply && reply.frame.isEmpty() && !m_rejectedReply.isEmpty()) {
        note(QStringLiteral("kv37ctl: no fitting reply to %1 on %2: the gateway's reply was dropped: %3 "
                            "(%4 attempt(s))")
                 .arg(what, m_portName, m_rejectedReply).arg(reply.attempts));
        // The same status as a garbled reply on a serial line: something answered, so a script
        // should not be told that the line was silent.
        return ExitBadReply;
    }
    if (reply.status == ReplyStatus::PortLost && !m_lostText.isEmpty()) {
        note(QStringLiteral("kv37ctl: %1: %2").arg(m_portName, m_lostText));
        return ExitPort;
    }
    // Address 0 does not name one station, whichever module is on the line answers it, so the
    // message does not pretend to a station number.
    const QString station = m_options.address == 0 ? QStringLiteral("the module")
                                                    : QStringLiteral("station %1").arg(m_options.address);
    switch (reply.status) {
    case ReplyStatus::Answered:
        return ExitDone;
    case ReplyStatus::NoReply:
        // A gateway has no speed of ours: its own serial side has one.
        if (m_sio.isNetworkPort(m_link.port()))
            note(QStringLiteral("kv37ctl: no reply from %1 to %2 through the gateway %3 (%4 attempt(s)); check the "
                                "module's address, the gateway's address and port, and the gateway's own serial "
                                "settings (speed, parity, stop bits) and wiring")
                     .arg(station, what, m_portName).arg(reply.attempts));
        else
            note(QStringLiteral("kv37ctl: no reply from %1 to %2 on %3 at %4 bit/s (%5 attempt(s)); "
                                "check the wiring, the speed and the address")
                     .arg(station, what, m_portName).arg(m_link.baud()).arg(reply.attempts));
        break;
    case ReplyStatus::Exception:
        note(QStringLiteral("kv37ctl: %1 refused %2: %3").arg(station, what, replyProblem(reply)));
        break;
    case ReplyStatus::BadReply: {
        // Several modules answering address 0 at once garble each other; one
        // clean answer to address 0 shows that they do not.
        const bool several = m_options.address == 0
            && ((reply.garbled && !m_link.stationZeroAnswered()) || reply.otherModule);
        note(QStringLiteral("kv37ctl: %1: %2 (%3 attempt(s))%4")
                 .arg(what, reply.problem)
                 .arg(reply.attempts)
                 .arg(several ? QStringLiteral("; with several modules on the line, pick one with --address")
                              : QString()));
        break;
    }
    case ReplyStatus::PortLost:
        note(QStringLiteral("kv37ctl: %1: %2").arg(m_portName, reply.problem));
        break;
    }
    return exitFor(reply.status);
}

Reply Kv37Ctl::readSetting(const NamedSetting &named)
{
    return m_link.readRegisters(quint8(m_options.address), named.reg, 1);
}

// Reads the three temperatures with two requests. On a failure t.reply is the failed reply and
// failedStep names the request; words read before it stay set, so the channels survive a failed
// read of the module temperature. On success failedStep stays empty.
Kv37Ctl::Temperatures Kv37Ctl::readTemperatures()
{
    const quint8 station = quint8(m_options.address);
    const auto temps = temperatureSettings();
    Temperatures t;
    // Both channels in one request: their registers follow each other.
    t.reply = m_link.readRegisters(station, temps[0]->reg, 2);
    if (!t.reply.ok()) {
        t.failedStep = QStringLiteral("reading the channel temperatures");
        return t;
    }
    t.words[0] = t.reply.word(0);
    // The word's place in the reply is the distance between the registers, 1 for neighbours. The
    // request covers two registers, so ch2 must directly follow ch1 in the register map.
    t.words[1] = t.reply.word(temps[1]->reg - temps[0]->reg);
    t.reply = m_link.readRegisters(station, temps[2]->reg, 1);
    if (!t.reply.ok()) {
        t.failedStep = QStringLiteral("reading the module temperature");
        return t;
    }
    t.words[2] = t.reply.word(0);
    return t;
}

// Reads one run of settings in a single request and gives one result per setting, in the run's
// order. The run must not be empty and its registers must follow each other without a gap, since
// the request asks for run.size() registers from the first one on. A failure other than an
// exception is not retried singly: all the run's results then share the one failed reply.
QList<Kv37Ctl::SettingRead> Kv37Ctl::readRun(const QList<const NamedSetting *> &run)
{
    const Reply reply = m_link.readRegisters(quint8(m_options.address), run.first()->reg, quint16(run.size()));
    QList<SettingRead> reads;
    if (reply.status == ReplyStatus::Exception && run.size() > 1) {
        // A register of the run it lacks: each is asked alone, as one by one.
        for (const NamedSetting *named : run)
            reads << SettingRead{readSetting(*named), 0, true};
        return reads;
    }
    // Each setting finds its word by its distance from the first register: in a run that starts at
    // register 10, the setting at 12 has offset 2. The last field is true only for a run of one,
    // where the failure belongs to that setting by itself.
    for (const NamedSetting *named : run)
        reads << SettingRead{reply, int(named->reg - run.first()->reg), run.size() == 1};
    return reads;
}

// Reads one group into values and returns the reply that decides how the caller goes on: the first
// failed one, or the first of the group when none failed. *status is the exit status of that same
// failure. The group must not be empty.
Reply Kv37Ctl::readInto(Values &values, const QList<const NamedSetting *> &group, const QString &what, int *status)
{
    const QList<SettingRead> reads = readRun(group);
    std::optional<Reply> failed;
    bool runTold = false;
    *status = ExitDone;
    for (int i = 0; i < group.size(); ++i) {
        const SettingRead &read = reads.at(i);
        const QString name = QLatin1String(group.at(i)->name);
        if (read.reply.ok()) {
            addValue(values, name, decodeSetting(*group.at(i), read.word()));
            continue;
        }
        // A setting that could not be read stays in the JSON as null with its reason under status,
        // so a script finds the same names whether or not the read worked.
        values.object.insert(name, QJsonValue());
        values.status.insert(name, replyProblem(read.reply));
        // A run that failed as one is told once; a setting read alone, by its name.
        int told = ExitDone;
        if (read.alone && group.size() > 1) {
            told = failure(read.reply, QStringLiteral("reading ") + name);
        } else if (!runTold) {
            told = failure(read.reply, what);
            runTold = true;
        }
        // The first failure sets the result; later ones of the group have been told on stderr but
        // do not change it.
        if (!failed) {
            *status = told;
            failed = read.reply;
        }
    }
    return failed ? *failed : reads.first().reply;
}

// Reads the groups in order and prints what came of them, also after failures. If ch1 and ch2 are
// refused with an exception, the module temperature is still asked for and the exit status is 4;
// if they get no reply, it is entered as null and "not read", and the status is 3.
int Kv37Ctl::readAll(const QList<QPair<QList<const NamedSetting *>, QString>> &groups)
{
    if (const int r = openLine())
        return r;
    int result = ExitDone;
    Values values;
    bool lineFailed = false;
    for (const auto &[group, what] : groups) {
        if (lineFailed) {
            // What the line's failure left unread is named too.
            for (const NamedSetting *named : group) {
                values.object.insert(QLatin1String(named->name), QJsonValue());
                values.status.insert(QLatin1String(named->name), QStringLiteral("not read"));
            }
            continue;
        }
        int status = ExitDone;
        const Reply reply = readInto(values, group, what, &status);
        if (reply.ok())
            continue;
        // The first group that fails sets the exit status, so a later and different failure does
        // not hide where the trouble began.
        if (result == ExitDone)
            result = status;
        // One register the module lacks does not hide the others; a silent line does.
        lineFailed = reply.status != ReplyStatus::Exception;
    }
    printValues(values);
    return result;
}

// Each inner list becomes one request, so only settings with neighbouring registers may share one.
// The text beside it names the request in error messages.
int Kv37Ctl::read()
{
    const auto temps = temperatureSettings();
    return readAll({{{temps[0], temps[1]}, QStringLiteral("reading the channel temperatures")},
                    {{temps[2]}, QStringLiteral("reading the module temperature")}});
}

// Reads the named settings in the order they were given, or the whole table when none is named.
// The names must have been checked before, because findSetting's result goes into the list without
// a test.
int Kv37Ctl::get()
{
    QList<const NamedSetting *> asked;
    for (const QString &name : m_options.args)
        asked << findSetting(name);
    if (asked.isEmpty()) {
        for (int i = 0; i < kNamedSettingCount; ++i)
            asked << &kNamedSettings[i];
    }
    // Neighbours named one after the other are read in one request.
    QList<QPair<QList<const NamedSetting *>, QString>> groups;
    // The name of the request follows from its members: two neighbours asked for together are told
    // as "reading ch1 and ch2" if the request fails as one.
    for (const QList<const NamedSetting *> &run : neighbourRuns(asked)) {
        QStringList names;
        for (const NamedSetting *named : run)
            names << QLatin1String(named->name);
        groups.append({run, QStringLiteral("reading ") + names.join(QStringLiteral(" and "))});
    }
    return readAll(groups);
}

// Writes one setting and counts it as done only when reading it back gives the same word. Both
// arguments must have been checked beforehand: the setting's pointer and the encoded word are used
// without a test.
int Kv37Ctl::set()
{
    const NamedSetting &named = *findSetting(m_options.args.at(0));
    const QString name = QLatin1String(named.name);
    const quint16 word = *encodeSetting(named, m_options.args.at(1)).word;
    // Told before the port is opened, so the user has the warning even when the write or the read
    // back then fails.
    if (const QString reach = unreachableAfterRestart(named, word); !reach.isEmpty())
        note(QStringLiteral("kv37ctl: note: %1").arg(reach));
    if (const int r = openLine())
        return r;

    const Reply written = m_link.writeRegister(quint8(m_options.address), named.reg, word);
    if (!written.ok())
        return failure(written, QStringLiteral("writing ") + name);
    // An acknowledgement alone is not taken as proof. A read back that gets silence, a bad reply
    // or a lost port leaves open what the module holds, so it is worded as "not confirmed"; an
    // exception is a clear answer and goes through failure() further down.
    const Reply back = readSetting(named);
    if (!back.ok() && back.status != ReplyStatus::Exception) {
        // On a line that echoes, the echo alone can pass for a write's answer.
        const QString answer = written.copyOnly && m_link.lineEchoes()
                                   ? QStringLiteral("the only answer to it was the line's echo of the request")
                                   : QStringLiteral("the module acknowledged it");
        note(QStringLiteral("kv37ctl: the write of %1 %2 was not confirmed: %3, and reading it back on %4 got %5; "
                            "check the wiring, the speed and the address")
                 .arg(name, decodeSetting(named, word).text, answer, m_portName, replyProblem(back)));
        return exitFor(back.status);
    }
    if (!back.ok())
        return failure(back, QStringLiteral("reading back ") + name);
    const DecodedSetting d = decodeSetting(named, back.word(0));
    // The raw words are compared, not their texts, so two values that happen to be shown alike
    // still count as different.
    if (back.word(0) != word) {
        note(QStringLiteral("kv37ctl: %1 reads back %2 after writing %3")
                 .arg(name, d.text, decodeSetting(named, word).text));
        return ExitMismatch;
    }
    // The same shape as the JSON of read and get, with an empty status object, so one parser
    // serves these commands.
    if (m_options.json)
        printJson({{name, d.json}, {QStringLiteral("status"), QJsonObject()}});
    else
        m_out << name << ' ' << d.text << '\n';
    return ExitDone;
}

// Saves the module's writable settings to a file. The order is: check the path, open the file,
// open the line, read the id and the settings, and only then write. QSaveFile puts its data in a
// temporary file until commit(), so a return before that leaves an existing backup as it was.
int Kv37Ctl::backup()
{
    const QString path = m_options.args.at(0);
    // A device or a FIFO would take the file and never give it back, or block.
    if (const QString what = notARegularFile(path); !what.isEmpty()) {
        note(QStringLiteral("kv37ctl: cannot write %1: it is %2, not a file").arg(path, what));
        return ExitUsage;
    }
    // Find out that the file cannot be written before anything is sent.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        note(QStringLiteral("kv37ctl: cannot write %1: %2").arg(path, file.errorString()));
        return ExitUsage;
    }
    if (const int r = openLine())
        return r;

    const Reply idReply = readSetting(setting("id"));
    if (!idReply.ok())
        return failure(idReply, QStringLiteral("reading id"));
    const quint16 id = idReply.word(0);
    QJsonObject settings;
    // In register order, neighbours in one request: fewer exchanges, and
    // answers of different lengths cannot pass for each other.
    QList<const NamedSetting *> writable = writableSettings();
    // Sorting brings neighbouring registers next to each other, which the grouping into runs
    // needs, and it also fixes the order of the requests. The sort is stable, so settings that
    // share a register keep their order from the table.
    std::stable_sort(writable.begin(), writable.end(),
                     [](const NamedSetting *a, const NamedSetting *b) { return a->reg < b->reg; });
    for (const QList<const NamedSetting *> &run : neighbourRuns(writable)) {
        const QList<SettingRead> reads = readRun(run);
        for (int i = 0; i < run.size(); ++i) {
            const NamedSetting *named = run.at(i);
            const QString name = QLatin1String(named->name);
            const SettingRead &reading = reads.at(i);
            // One setting that cannot be read ends the backup. Nothing has been written by then,
            // so a backup file never lacks a setting without saying so.
            if (!reading.reply.ok())
                return failure(reading.reply, QStringLiteral("reading ") + name);
            const DecodedSetting d = decodeSetting(*named, reading.word());
            // A value that the decoder objects to is kept as its raw word instead of being
            // dropped, and the note tells the user that a restore would write it back.
            if (!d.status.isEmpty())
                note(QStringLiteral("kv37ctl: %1 holds %2: kept as {\"raw\": %3}, which restore writes back as it is")
                         .arg(name, d.status).arg(reading.word()));
            settings.insert(name, backupValue(*named, reading.word()));
        }
    }

    const QJsonObject document{
        {QStringLiteral("format"), QLatin1String(BackupFile::kFormat)},
        {QStringLiteral("version"), BackupFile::kVersion},
        {QStringLiteral("time"), nowText()},
        {QStringLiteral("port"), m_portName},
        {QStringLiteral("station"), m_options.address},
        {QStringLiteral("baud"), int(m_link.baud())},
        {QStringLiteral("id"), int(id)},
        {QStringLiteral("settings"), settings},
    };
    file.write(QJsonDocument(document).toJson(QJsonDocument::Indented));
    // An error while writing also shows here, as QSaveFile refuses to commit after one, so the
    // result of write() needs no test of its own. Only a successful commit puts the new file in
    // the old one's place.
    if (!file.commit()) {
        note(QStringLiteral("kv37ctl: cannot write %1: %2").arg(path, file.errorString()));
        return ExitUsage;
    }
    if (m_options.json)
        printJson({{QStringLiteral("file"), path}, {QStringLiteral("id"), int(id)},
                   {QStringLiteral("settings"), settings.size()}});
    else
        m_out << path << ": " << settings.size() << " settings of the module with id " << id << '\n';
    return ExitDone;
}

// Brings the module's settings to those of a backup. The file is read and checked in full before
// the port is opened, which is what makes "nothing was sent" true in the refusals. Each setting is
// then read, compared, written if it differs and read back, and its outcome is reported on its
// own.
int Kv37Ctl::restore()
{
    const QString path = m_options.args.at(0);
    const auto refuse = [this, &path](const QString &why) {
        note(QStringLiteral("kv37ctl: %1: %2; nothing was sent").arg(path, why));
        return ExitUsage;
    };
    // A FIFO or a device would block or never end; a backup is small.
    if (const QString what = notARegularFile(path); !what.isEmpty())
        return refuse(QStringLiteral("it is %1, not a kv37ctl backup").arg(what));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    // Reads at most one byte more than the largest backup. That one byte is enough to tell a file
    // over the limit from one exactly at it, without loading a huge file.
    const BackupFile::Plan plan = BackupFile::read(file.read(BackupFile::kLargestBytes + 1));
    if (!plan.ok())
        return refuse(plan.error);
    const QList<BackupFile::Step> &steps = plan.steps;
    for (const QString &text : plan.notes)
        note(QStringLiteral("kv37ctl: note: ") + text);
    if (const int r = openLine())
        return r;

    int result = ExitDone;
    QJsonArray results;
    bool needsRestart = false;
    // Keeps the outcome for the JSON and, in plain mode, prints it at once, so the user can see
    // how far a restore came even if it is cut short. It does not touch the exit status; failed()
    // and the mismatch branch do that.
    const auto report = [&](const NamedSetting &named, const QString &outcome, const QString &detail) {
        results.append(QJsonObject{{QStringLiteral("name"), QLatin1String(named.name)},
                                   {QStringLiteral("result"), outcome},
                                   {QStringLiteral("detail"), detail}});
        if (!m_options.json) {
            m_out << named.name << ' ' << outcome << (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail) << '\n';
            m_out.flush();
        }
    };
    // The first failure decides the exit status: after an exception (4), a later value that reads
    // back differently does not turn it into 6.
    const auto failed = [&result](const Reply &reply) {
        if (result == ExitDone)
            result = exitFor(reply.status);
    };
    // A silent, garbled or lost line ends the restore; an exception or a
    // value read back that differs fails that setting only.
    QString stopped;
    for (const BackupFile::Step &step : steps) {
        const NamedSetting &named = *step.setting;
        const QString name = QLatin1String(named.name);
        // Once the line has failed, the remaining settings are still listed, as "not tried", so
        // the report covers the whole backup and nothing more is sent.
        if (!stopped.isEmpty()) {
            report(named, QStringLiteral("not tried"), stopped);
            continue;
        }
        const QString wanted = decodeSetting(named, step.word).text;
        // For failures that make further requests pointless: it sets the exit status, tells the
        // failure on stderr and fills `stopped`, which turns the following settings into "not
        // tried". An exception must not come here, since it concerns one setting only.
        const auto lineFailed = [&](const Reply &reply, const QString &what) {
            failed(reply);
            failure(reply, what);
            stopped = QStringLiteral("the restore stopped at %1").arg(name);
        };
        // Reading first means that a setting which already has the wanted value is not written,
        // and it gives the old value for the messages, so the user can put it back by hand.
        const Reply current = readSetting(named);
        if (!current.ok()) {
            report(named, QStringLiteral("failed"), QStringLiteral("%1 reading it; nothing written").arg(replyProblem(current)));
            if (current.status == ReplyStatus::Exception)
                failed(current);
            else
                lineFailed(current, QStringLiteral("reading ") + name);
            continue;
        }
        const QString was = decodeSetting(named, current.word(0)).text;
        if (current.word(0) == step.word) {
            report(named, QStringLiteral("unchanged"), wanted);
            continue;
        }
        // A dry run ends here for each setting, after the read and before the write. A difference
        // is not a failure, so the exit status stays 0 if the reads worked.
        if (m_options.dryRun) {
            report(named, QStringLiteral("differs"), QStringLiteral("would write %1, now %2").arg(wanted, was));
            continue;
        }
        const Reply written = m_link.writeRegister(quint8(m_options.address), named.reg, step.word);
        // A refused write is a definite answer, so the report can say that the old value still
        // holds. The other failures below leave that open and are reported as "not confirmed".
        if (written.status == ReplyStatus::Exception) {
            report(named, QStringLiteral("failed"), QStringLiteral("%1 writing %2; it holds %3").arg(replyProblem(written), wanted, was));
            failed(written);
            continue;
        }
        if (!written.ok()) {
            // The module may have taken the write and its answer been lost.
            report(named, QStringLiteral("not confirmed"),
                   QStringLiteral("%1 writing %2; it may hold %2 or still %3").arg(replyProblem(written), wanted, was));
            lineFailed(written, QStringLiteral("writing ") + name);
            continue;
        }
        const Reply back = readSetting(named);
        if (!back.ok()) {
            const QString answer = written.copyOnly && m_link.lineEchoes()
                                       ? QStringLiteral("only the line's echo answered the write")
                                       : QStringLiteral("the module acknowledged the write");
            report(named, QStringLiteral("not confirmed"),
                   QStringLiteral("%1 of %2, but reading it back: %3; it may hold %2 or still %4")
                       .arg(answer, wanted, replyProblem(back), was));
            if (back.status == ReplyStatus::Exception)
                failed(back);
            else
                lineFailed(back, QStringLiteral("reading back ") + name);
            continue;
        }
        if (back.word(0) != step.word) {
            report(named, QStringLiteral("failed"), QStringLiteral("reads back %1 after writing %2")
                                                        .arg(decodeSetting(named, back.word(0)).text, wanted));
            // Set only if nothing failed earlier, by the same rule as failed(). The loop goes on,
            // because a differing value says nothing against the line.
            if (result == ExitDone)
                result = ExitMismatch;
            continue;
        }
        report(named, QStringLiteral("written"), QStringLiteral("%1, was %2").arg(wanted, was));
        // Counts only a setting that was written and read back as wanted, so a dry run or an
        // unchanged address does not bring up the note about a restart.
        needsRestart = needsRestart || named.afterRestart;
    }
    if (needsRestart)
        note(QStringLiteral("kv37ctl: the new address, speed, parity or stop bits apply after the module restarts"));
    if (m_options.json) {
        QJsonArray lacking;
        for (const QString &name : plan.missing)
            lacking.append(name);
        printJson({{QStringLiteral("file"), path}, {QStringLiteral("dry-run"), m_options.dryRun},
                   {QStringLiteral("results"), results}, {QStringLiteral("missing"), lacking}});
    }
    return result;
}

// The console's record: appended to row by row, and an existing file must be one.
bool Kv37Ctl::openRecord(CsvRecord &record)
{
    // Without --csv this returns true and leaves the record closed. Callers therefore test
    // record.isOpen() before they append, and false means an error that has been told already.
    if (!m_options.csv.isEmpty()) {
        if (!record.open(m_options.csv, CsvRecord::Mode::AppendOrCreate)) {
            switch (record.error()) {
            case CsvRecord::Error::NotARecord:
                note(QStringLiteral("kv37ctl: %1 exists and is not a record of readings; choose another file")
                         .arg(m_options.csv));
                break;
            case CsvRecord::Error::NotAFile:
                note(QStringLiteral("kv37ctl: %1 is not a regular file (a device, a FIFO or a folder); "
                                    "give a file for the record")
                         .arg(m_options.csv));
                break;
            default:
                note(QStringLiteral("kv37ctl: cannot write %1: %2").arg(m_options.csv, record.errorString()));
                break;
            }
            return false;
        }
        if (record.cutBytes() > 0)
            note(QStringLiteral("kv37ctl: note: %1 ended in an incomplete row (%2 bytes); it was cut away and the "
                                "record goes on after its last complete row")
                     .arg(m_options.csv)
                     .arg(record.cutBytes()));
    }
    return true;
}

// Repeats a reading until the count is reached, the port is lost or the user stops it. A plant
// file goes before a list of bus addresses, and both before the single module handled here. The
// record is opened before the line, so a file that cannot be used is found before anything is
// sent.
int Kv37Ctl::watch()
{
    if (!m_options.plant.isEmpty())
        return watchPlant();
    if (!m_options.busAddresses.isEmpty())
        return watchBus();
    CsvRecord record;
    if (!openRecord(record))
        return ExitUsage;
    if (const int r = openLine())
        return r;

    const quint8 station = quint8(m_options.address);
    const auto temps = temperatureSettings();
    // Later trouble overwrites earlier trouble, but a good reading does not clear it: no reply to
    // the second of five readings and four good ones end with ExitNoReply.
    int result = ExitDone;
    int readings = 0;
    QElapsedTimer clock;
    clock.start();
    while (!stopRequested()) {
        const QDateTime stamp = QDateTime::currentDateTime();
        const QString time = CsvRecord::timeText(stamp);
        // Both channels in one request, then the module: a failed second read keeps the first one's values.
        std::optional<quint16> words[3];
        Reply reply = m_link.readRegisters(station, temps[0]->reg, 2);
        QString failedStep = QStringLiteral("reading the channel temperatures");
        if (reply.ok()) {
            words[0] = reply.word(0);
            words[1] = reply.word(temps[1]->reg - temps[0]->reg);
            reply = m_link.readRegisters(station, temps[2]->reg, 1);
            failedStep = QStringLiteral("reading the module temperature");
            if (reply.ok())
                words[2] = reply.word(0);
        }
        // Cut short by Ctrl-C: no reading to tell of.
        if (reply.stopped)
            break;
        std::optional<double> values[3];
        bool fault = false;
        QJsonObject line{{QStringLiteral("time"), time}};
        QString plain = time;
        for (int i = 0; i < 3; ++i) {
            const QString name = QLatin1String(temps[i]->name);
            const DecodedSetting d = words[i] ? decodeSetting(*temps[i], *words[i]) : DecodedSetting{};
            // A decoded word with a status marks the reading as a sensor fault. That shows in the
            // output and in the record, but the reply itself was good, so it does not change the
            // exit status.
            fault = fault || !d.status.isEmpty();
            if (d.json.isDouble())
                values[i] = d.json.toDouble();
            line.insert(name, d.json);
            plain += QStringLiteral(" %1 %2").arg(name, words[i] ? d.text : QStringLiteral("-"));
        }
        // The first trouble names the reading, as in the console's record.
        const QString status = !reply.ok() ? readingStatusOf(reply) : fault ? ReadingStatus::sensorFault() : ReadingStatus::ok();
        line.insert(QStringLiteral("status"), status);
        if (m_options.json)
            m_out << QJsonDocument(line).toJson(QJsonDocument::Compact) << '\n';
        else
            m_out << plain << ' ' << status << '\n';
        m_out.flush();
        ++readings;
        if (record.isOpen()) {
            PollRow row;
            row.time = stamp;
            row.ch1 = values[0];
            row.ch2 = values[1];
            row.module = values[2];
            row.modulePolled = true;
            row.status = status;
            // A row that cannot be written whole is not written: the record ends
            // in its last complete row, and a script must not take it for complete.
            if (!record.append(row)) {
                note(QStringLiteral("kv37ctl: cannot write %1: %2; recording stopped after %3 row(s)")
                         .arg(m_options.csv, record.errorString())
                         .arg(record.rows()));
                return ExitUsage;
            }
        }
        if (!reply.ok()) {
            // Only a lost port ends the watch, as no later reading could succeed on it. Silence,
            // an exception or a bad reply is noted in the result and the next reading is taken at
            // its time.
            if (reply.status == ReplyStatus::PortLost)
                return failure(reply, failedStep);
            result = exitFor(reply.status);
        }
        if (m_options.count > 0 && readings >= m_options.count)
            break;
        // Readings keep to the interval's grid, however long an exchange took.
        const qint64 next = qint64(std::llround(readings * m_options.intervalS * 1000));
        // With an interval of 2.5 s the fourth reading is due 3 * 2500 = 7500 ms after the start.
        // If the third ended at 5200 ms the wait is 2300 ms; if it ended at 8000 ms the wait is 0
        // and the next reading starts at once.
        const int wait = int(qMax<qint64>(0, next - clock.elapsed()));
        m_stop->sleep(wait);
    }
    if (stopRequested())
        note(QStringLiteral("kv37ctl: stopped after %1 reading(s)").arg(readings));
    return result;
}

// Every module of the bus once a round, one line a reading; the record has
// the address after the time.
int Kv37Ctl::watchBus()
{
    CsvRecord record(CsvRecord::busColumns());
    // A row every few milliseconds: synced once a second, not row by row.
    record.setSyncIntervalMs(1000);
    if (!openRecord(record))
        return ExitUsage;
    // A null broker is no failure by itself, it is tested again before each use; brokerStatus
    // tells whether starting it failed. From here on a return has to go through stopBroker(), as
    // the one after openLine() does.
    int brokerStatus = ExitDone;
    const std::unique_ptr<MqttPublisher> broker = startBroker(&brokerStatus);
    if (brokerStatus != ExitDone)
        return brokerStatus;
    if (const int r = openLine()) {
        stopBroker(broker.get());
        return r;
    }
    const QString lineName = lineNameOfPort(m_options.port.isEmpty() ? m_portName : m_options.port);

    BusPoller poller(m_link, systemTickCount);
    poller.setAddresses(m_options.busAddresses);
    if (m_options.timeoutMs > 0)
        poller.setTimeoutMs(m_options.timeoutMs);
    int result = ExitDone;
    bool recordFailed = false;
    // Called for each reading while round() runs. It prints the reading, hands it to the broker
    // and then appends it to the record. It refers to this method's local variables, so the poller
    // must not be run after they are gone.
    poller.setObserver([&](const BusReading &r) {
        printBusReading(r, QString());
        if (m_options.verbose && r.module.state != BusState::Ok)
            note(QStringLiteral("kv37ctl: station %1: %2 (%3)").arg(r.address).arg(busStateWord(r.module.state), r.module.lastProblem));
        if (broker) {
            broker->publish({r.row.time, lineName, r.address, r.module.id, r.row.ch1, r.row.ch2, r.row.module, r.row.status});
            broker->publishState(lineName, r.address, busStateWord(r.module.state));
        }
        if (record.isOpen() && !recordFailed && !record.append(r.address, r.row)) {
            note(QStringLiteral("kv37ctl: cannot write %1: %2; recording stopped after %3 row(s)")
                     .arg(m_options.csv, record.errorString())
                     .arg(record.rows()));
            // The observer cannot end the round itself. The flag keeps further rows from being
            // tried, and the stop test below sees it and ends the polling.
            recordFailed = true;
        }
        if (const CtlExit failed = exitForReading(r.row.status))
            result = failed;
    });

    int rounds = 0;
    QElapsedTimer clock;
    clock.start();
    // Given to round() as well as to the loop, so a stop or a failed record can end a round
    // between its modules instead of after the last one.
    const auto stop = [this, &recordFailed] { return recordFailed || stopRequested(); };
    while (!stop()) {
        if (poller.round(stop) == 0) {
            // Every module is marked silent and none is due yet.
            if (poller.portLost())
                break;
            m_stop->sleep(poller.msUntilDue());
            continue;
        }
        // A pass in which no module was due does not count, so --count and the time grid go by
        // rounds in which something was asked.
        ++rounds;
        if (poller.portLost() || (m_options.count > 0 && rounds >= m_options.count))
            break;
        // Rounds keep to the interval's grid, however long one took.
        const qint64 next = qint64(std::llround(rounds * m_options.intervalS * 1000));
        const int wait = int(qMax<qint64>(0, next - clock.elapsed()));
        if (wait > 0)
            m_stop->sleep(wait);
    }
    // The line's share is a fraction shown in percent: 0.42 becomes 42. The time span is the run's
    // own length until it exceeds the poller's window, then the window's length: a run of 2.5 s
    // says 2.5.
    const BusFigures f = poller.figures();
    note(QStringLiteral("kv37ctl: %1 round(s), %2 reading(s), %3 without reply; %4 readings/s, line %5 % busy "
                        "over the last %6 s")
             .arg(rounds)
             .arg(f.readings)
             .arg(f.misses)
             .arg(f.readingsPerSecond, 0, 'f', 1)
             .arg(f.lineShare * 100, 0, 'f', 0)
             .arg(qMin<qint64>(clock.elapsed(), BusPoller::kFigureWindowMs) / 1000.0, 0, 'f', 1));
    // Stopped before the exits below are decided, so each of them leaves with the broker finished.
    // A failed record counts first, then a lost port, then trouble with the readings; the delivery
    // status is returned only when none of these happened.
    const int delivered = stopBroker(broker.get());
    if (recordFailed)
        return ExitUsage;
    if (poller.portLost()) {
        note(QStringLiteral("kv37ctl: %1 went away").arg(m_portName));
        return ExitPort;
    }
    if (stopRequested())
        note(QStringLiteral("kv37ctl: stopped after %1 round(s)").arg(rounds));
    return result == ExitDone ? delivered : result;
}

// Prints one reading as a line of JSON or of plain text. An empty lineName leaves the line's name
// out of both, as in a watch of a single bus.
void Kv37Ctl::printBusReading(const BusReading &r, const QString &lineName)
{
    const auto temps = temperatureSettings();
    const QString time = CsvRecord::timeText(r.row.time);
    const std::optional<double> values[3] = {r.row.ch1, r.row.ch2, r.row.module};
    QJsonObject object{{QStringLiteral("time"), time}, {QStringLiteral("address"), r.address}};
    QString plain = time;
    if (!lineName.isEmpty()) {
        object.insert(QStringLiteral("line"), lineName);
        plain += QLatin1Char(' ') + lineName;
    }
    // The address is padded to three columns, so that 7, 17 and 117 keep the values after them
    // aligned.
    plain += QStringLiteral(" %1").arg(r.address, 3);
    for (int i = 0; i < 3; ++i) {
        const QString name = QLatin1String(temps[i]->name);
        // A missing value is null in the JSON in each case; the status tells a faulty sensor from
        // a module that did not answer.
        object.insert(name, values[i] ? QJsonValue(*values[i]) : QJsonValue());
        // An answer without a value is a broken sensor's, as a single module's watch says.
        const QString missing = r.row.status == ReadingStatus::sensorFault() ? QStringLiteral("fault") : QStringLiteral("-");
        plain += QStringLiteral(" %1 %2").arg(name, values[i] ? QString::number(*values[i], 'f', 1) : missing);
    }
    object.insert(QStringLiteral("status"), r.row.status);
    if (m_options.json)
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    else
        m_out << plain << ' ' << r.row.status << '\n';
    m_out.flush();
}

// Works from the words of the record's status, since a bus reading no longer has its Reply. For an
// exception the beginning is enough, whatever follows it. A sensor fault gives ExitDone, in line
// with the watch of a single module.
CtlExit exitForReading(const QString &status)
{
    if (status == ReadingStatus::noReply())
        return ExitNoReply;
    if (status.startsWith(QStringLiteral("exception")))
        return ExitException;
    if (status == ReadingStatus::badCrc() || status == ReadingStatus::badReply())
        return ExitBadReply;
    return ExitDone;
}

// Asks the addresses for their id register on each port and, for a serial port, at each speed. The
// exit status is ExitPort if no port could be opened, ExitNoReply if ports opened but no module
// was found, and ExitDone as soon as one was found, even if other ports failed.
int Kv37Ctl::scan()
{
    const NamedSetting &id = setting("id");
    QList<int> ports;
    for (const QString &name : m_options.ports)
        ports << m_ports.numberOf(name);
    if (m_options.ports.isEmpty()) {
        for (int number : m_ports.consoleList(m_sio))
            ports << number;
    }
    if (ports.isEmpty()) {
        note(QStringLiteral("kv37ctl: no serial port to scan: the console lists none; give --ports"));
        return ExitPort;
    }

    const QVector<int> &addresses = m_options.addresses;
    const QString range = addresses.size() == 1 ? QString::number(addresses.first())
                                                : QStringLiteral("%1 addresses").arg(addresses.size());
    QJsonArray found;
    bool anyOpen = false;
    for (int number : ports) {
        const QString name = m_ports.nameOf(number);
        m_portName = printablePortName(name);
        // A gateway's line runs at the gateway's speed: one pass, whatever --bauds says.
        const bool network = m_sio.isNetworkPort(number);
        // The list of speeds needs at least one entry even for a gateway, because the single pass
        // still opens the link with the first of them. That speed is then left out of the messages
        // and the result.
        const int speeds = network ? 1 : int(m_options.bauds.size());
        const QString speedWords = network ? QStringLiteral("(network port)") : QString();
        for (int i = 0; i < speeds && !stopRequested(); ++i) {
            const qint32 baud = m_options.bauds.at(i);
            const QString at = network ? speedWords : QStringLiteral("at %1 bit/s").arg(baud);
            // The first speed opens the port and the later ones only change the speed on the open
            // port. This relies on the link being closed whenever a new port begins.
            int r = m_link.isOpen() ? m_link.setSpeed(baud) : m_link.open(number, m_options.framing(baud));
            if (r == SioOk && network)
                r = openGateway(number);
            // A link that is closed after a failure means that the port itself is not to be had,
            // so its other speeds are skipped. If it is still open, only this speed was refused,
            // and the next one is tried.
            if (r != SioOk && !m_link.isOpen()) {
                openFailure(number, r);
                break;
            }
            if (r != SioOk) {
                note(QStringLiteral("kv37ctl: %1 cannot be set to %2 bit/s").arg(name).arg(baud));
                continue;
            }
            anyOpen = true;
            BusScan bus(m_link, id.reg);
            // The longest time is rounded up to a tenth of a second, so that the figure is not too
            // short: 12345 ms gives ceil(123.45) = 124, shown as 12.4 s.
            note(QStringLiteral("%1 %2: %3, up to %4 s")
                     .arg(name, at, range).arg(std::ceil(bus.longestMs(int(addresses.size())) / 100.0) / 10));
            int here = 0;
            BusScan::Observer observer;
            observer.trying = [this](int tried, int total, int foundSoFar) {
                if (m_liveProgress) {
                    m_err << QStringLiteral("\r  %1/%2 tried, %3 found").arg(tried).arg(total).arg(foundSoFar);
                    m_err.flush();
                }
            };
            observer.answered = [&](const ScanAnswer &answer) {
                const Reply &reply = answer.reply;
                const int address = answer.address;
                // An answer that does not show a module is told on stderr, but it is neither
                // counted nor put into the result, so it alone does not make the scan a success.
                if (!answer.isModule()) {
                    clearProgress();
                    note(QStringLiteral("  %1 %2, address %3: %4").arg(name, at).arg(address)
                             .arg(replyProblem(reply)));
                    return;
                }
                if (answer.late) {
                    clearProgress();
                    note(QStringLiteral("  %1 %2, address %3 answered after its deadline; a longer --timeout "
                                        "finds it at once").arg(name, at).arg(address));
                }
                // An exception still shows a module at that address.
                const std::optional<quint16> moduleId = answer.id();
                if (!moduleId) {
                    clearProgress();
                    note(QStringLiteral("  %1 %2, address %3 answered: %4").arg(name, at).arg(address)
                             .arg(replyProblem(reply)));
                }
                ++here;
                // The speed is null for a gateway, whose serial speed is not known here, and the
                // id is null for a module that answered with an exception. Plain output has "-" in
                // both places.
                found.append(QJsonObject{{QStringLiteral("port"), name},
                                         {QStringLiteral("baud"), network ? QJsonValue() : QJsonValue(int(baud))},
                                         {QStringLiteral("address"), address},
                                         {QStringLiteral("id"), moduleId ? QJsonValue(int(*moduleId)) : QJsonValue()}});
                if (!m_options.json) {
                    clearProgress();  // stdout and stderr may share a terminal
                    m_err.flush();
                    m_out << name << ' ' << (network ? QStringLiteral("-") : QString::number(baud)) << ' ' << address << ' '
                          << (moduleId ? QString::number(*moduleId) : QStringLiteral("-")) << '\n';
                    m_out.flush();
                }
            };
            bus.setObserver(observer);
            bus.setStop([this] { return stopRequested(); });
            bus.run(addresses);
            clearProgress();
            note(QStringLiteral("%1 %2: %3 found").arg(name, at).arg(here));
            // The link may have been closed while the addresses were being asked; the port's
            // remaining speeds are then given up.
            if (!m_link.isOpen())
                break;
        }
        // Needed before the next port: with the link still open, the loop would change the speed
        // of this port instead of opening the next one.
        m_link.close();
        if (stopRequested()) {
            note(QStringLiteral("kv37ctl: scan stopped"));
            break;
        }
    }
    // One array for all the ports, printed after a stop as well and as an empty array when nothing
    // was found, so the output is valid JSON in each of these cases.
    if (m_options.json)
        m_out << QJsonDocument(found).toJson(QJsonDocument::Indented);
    if (!anyOpen)
        return ExitPort;
    return found.isEmpty() ? ExitNoReply : ExitDone;
}

// Writes the enter or the leave key to the debug register. Unlike set, it does not read the
// register back: an acknowledged write counts as done. An argument other than "on" means off.
int Kv37Ctl::debug()
{
    const bool on = m_options.args.at(0) == QLatin1String("on");
    if (const int r = openLine())
        return r;
    const Reply written = m_link.writeRegister(quint8(m_options.address), kDebugRegister,
                                               on ? kDebugEnterKey : kDebugLeaveKey);
    if (!written.ok())
        return failure(written, on ? QStringLiteral("the debug mode's enter key") : QStringLiteral("the debug mode's leave key"));
    if (m_options.json)
        printJson({{QStringLiteral("debug"), on ? QStringLiteral("on") : QStringLiteral("off")}});
    else
        m_out << "debug " << (on ? "on" : "off") << '\n';
    return ExitDone;
}

// Builds a doctor with the settings that doctor and rescue share; each adds its own progress
// callback. The callbacks refer to this Kv37Ctl and not to the local doctor, so they stay valid
// when it is returned by value.
LineDoctor Kv37Ctl::makeDoctor()
{
    LineDoctor doctor(m_sio, systemTickCount);
    if (m_options.timeoutMs > 0)
        doctor.setTurnaroundMs(m_options.timeoutMs);
    doctor.setScanAddresses(m_options.addresses);
    doctor.setStop([this] { return stopRequested(); });
    if (m_options.verbose)
        doctor.setTrace([this](const QString &line) { note(line); });
    return doctor;
}

// Only picks the port's number and leaves the opening to the LineDoctor, which has to try several
// line settings on it. For the same reason a failed open is told here from the report and not by
// openLine().
int Kv37Ctl::doctor()
{
    int status = ExitDone;
    const int number = portNumber(&status);
    if (number == 0)
        return status;
    m_portName = printablePortName(m_ports.nameOf(number));
    LineDoctor doctor = makeDoctor();
    doctor.setProgress([this](const DoctorProgress &progress) {
        const QString step = doctorStep(progress);
        if (!step.isEmpty())
            note(QStringLiteral("  ") + step);
    });
    note(QStringLiteral("%1: listening, then looking for a module at every speed, parity and stop bits "
                        "(about %2 s where nothing answers; Ctrl-C stops)")
             .arg(m_portName)
             .arg(std::ceil(doctor.longestMs(m_options.framing()) / 1000.0)));
    const DoctorReport report = doctor.examine(number, LineSettings{m_options.framing(), m_options.address});
    // With no trial made, the port never opened and its reason is told on stderr. If it failed
    // after some trials, the open error does not apply and the report printed below tells the
    // finding.
    if (report.cause == DoctorCause::PortFailed && report.trials.isEmpty())
        openFailure(number, report.openError);
    if (m_options.json) {
        printJson(doctorJson(report, m_portName));
    } else {
        m_out << m_portName << ": " << doctorSentence(report, m_portName) << '\n';
        for (const QString &line : doctorDetails(report, m_portName))
            m_out << "  " << line << '\n';
    }
    if (report.cause == DoctorCause::PortFailed)
        return ExitPort;
    return report.found ? ExitDone : ExitNoReply;
}

// Runs the rescue and maps its outcome: a reset module gives 0, one that was not reset gives 6 if
// a value could be read back and 5 if not, and a failed port gives 2. No answer and a stop by the
// user both give 3.
int Kv37Ctl::rescue()
{
    int status = ExitDone;
    const int number = portNumber(&status);
    if (number == 0)
        return status;
    m_portName = printablePortName(m_ports.nameOf(number));
    LineDoctor doctor = makeDoctor();
    // Times come in milliseconds and are cut to whole seconds: 12400 of 60000 is shown as "12 s of
    // 60". The line rewrites itself, so it is written only where live progress is wanted.
    doctor.setRescueProgress([this](qint64 elapsed, qint64 total, int attempts) {
        if (m_liveProgress) {
            m_err << QStringLiteral("\r  %1 s of %2, %3 write(s)").arg(elapsed / 1000).arg(total / 1000).arg(attempts);
            m_err.flush();
        }
    });
    note(QStringLiteral("%1: switch the module off and on again now. Sending the enter-debug write at 9600 8N1 to "
                        "any station every %2 ms for up to %3 s (Ctrl-C stops)")
             .arg(m_portName)
             .arg(LineDoctor::kRescuePeriodMs)
             .arg(LineDoctor::kRescueMs / 1000));
    const RescueReport report = doctor.rescue(number);
    clearProgress();
    // If writes had gone out before the port failed, it was open at first, so the message about a
    // port that cannot be opened would be wrong and is left out.
    if (report.outcome == RescueReport::Outcome::PortFailed && report.attempts == 0)
        openFailure(number, report.openError);
    if (m_options.json)
        printJson(rescueJson(report, m_portName));
    else
        m_out << m_portName << ": " << rescueSentence(report, m_portName) << '\n';
    switch (report.outcome) {
    case RescueReport::Outcome::Reset:
        return ExitDone;
    case RescueReport::Outcome::NotReset:
        return report.readBack ? ExitMismatch : ExitBadReply;
    case RescueReport::Outcome::PortFailed:
        return ExitPort;
    case RescueReport::Outcome::NoAnswer:
    case RescueReport::Outcome::Stopped:
        break;
    }
    return ExitNoReply;
}
