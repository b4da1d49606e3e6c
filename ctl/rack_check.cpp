// kv37ctl verify and calibrate: a rack of modules against a reference.
#include "kv37ctl.h"

#include "calibrator.h"
#include "certificate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// A line from stdin; false at its end, or when stop says so while waiting.
bool readEnter(const std::function<bool()> &stop)
{
#ifdef Q_OS_UNIX
    // Ctrl-C must end the wait: a read of the terminal would go on after it.
    for (;;) {
        // Looked at before each wait, so a stop asked for earlier returns false without reading
        // anything.
        if (stop())
            return false;
        // The wait is cut into slices of 100 ms: poll returns 0 when one runs out, and the loop
        // comes back to stop(). A plain blocking read would leave that question unasked until
        // Enter.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (ready > 0)
            break;
        // A signal ends poll with EINTR, which is no failure: the next turn asks stop(). Another
        // error ends the wait as if the input had ended.
        if (ready < 0 && errno != EINTR)
            return false;
    }
#else
    // A Windows console read ends by itself at Ctrl-C.
    Q_UNUSED(stop);
#endif
    char line[256];
    // The text itself is ignored, so an empty line counts as Enter; fgets returns null at the end
    // of input or on a read error.
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

QString measureText(const CalibMeasure &m, double tolerance)
{
    // Nothing measured: a dash if there is no reason to give, otherwise the problem's word in
    // place of the figures.
    if (!m.taken)
        return m.problem == CalibProblem::None ? QStringLiteral("-") : calibProblemWord(m.problem);
    return QStringLiteral("%1 ±%2 error %3 %4")
        .arg(calibCelsius(m.mean), calibCelsius(m.spread), calibError(m.error()),
             m.passes(tolerance) ? QStringLiteral("pass") : QStringLiteral("FAIL"));
}

} // namespace

void Kv37Ctl::printRack(const CalibRun &run)
{
    const CalibPlan &plan = run.plan;
    for (const CalibModule &module : run.modules) {
        const QString who = QStringLiteral("address %1 id %2")
                                .arg(module.address)
                                .arg(module.id ? QString::number(*module.id) : QStringLiteral("-"));
        // A silent module gets this one line in place of a line for each channel and point.
        if (module.noReply) {
            m_out << who << ": no reply\n";
            continue;
        }
        for (const CalibChannel &c : module.channels) {
            for (int p = 0; p < plan.points.size(); ++p) {
                QString line = QStringLiteral("%1 ch%2 point %3 (reference %4): ")
                                   .arg(who)
                                   .arg(c.channel)
                                   .arg(p + 1)
                                   .arg(plan.points.at(p).text());
                // The fault belongs to the channel, not to a point, so it stands in for the
                // figures at every point.
                if (c.sensorFault) {
                    m_out << line << "sensor fault\n";
                    continue;
                }
                // value(p), unlike at(p), copes with a point that has no entry, so a run that
                // ended early can be printed too.
                line += QStringLiteral("found ") + measureText(c.found.value(p), plan.toleranceC);
                if (plan.adjust) {
                    // The offset is changed at one point of the plan only, so the other points
                    // show just their found and left figures.
                    if (p == plan.adjustPoint) {
                        const QString before = c.oldOffset ? calibOffset(*c.oldOffset) : QStringLiteral("-");
                        // Without a new offset the old one is repeated, so the line reads as
                        // unchanged; with neither known it shows "- -> -".
                        const QString after = c.newOffset ? calibOffset(*c.newOffset) : before;
                        line += QStringLiteral("; offset %1 -> %2").arg(before, after);
                        if (c.adjustProblem != CalibProblem::None)
                            line += QStringLiteral(" (%1)").arg(calibProblemWord(c.adjustProblem));
                    }
                    line += QStringLiteral("; left ") + measureText(c.left.value(p), plan.toleranceC);
                }
                m_out << line << '\n';
            }
        }
    }
    m_out.flush();
}

// Gets a run (loaded or new), measures what is still open, prints the result, writes the report
// and turns the outcome into an exit status. The checks of the run file and the report folder come
// before the line is opened, so a refusal there sends nothing.
int Kv37Ctl::checkRack()
{
    CalibRun run;
    QString error;
    QString runPath;
    if (!m_options.resume.isEmpty()) {
        const std::optional<CalibRun> loaded = CalibRun::load(m_options.resume, &error);
        if (!loaded) {
            note(QStringLiteral("kv37ctl: cannot read %1: %2").arg(m_options.resume, error));
            return ExitUsage;
        }
        run = *loaded;
        // The loaded plan replaces the one from the command line, so its adjust flag must agree
        // with the command: a verify run cannot be continued as a calibrate, nor the reverse.
        if (run.plan.adjust != (m_options.command == QLatin1String("calibrate"))) {
            note(QStringLiteral("kv37ctl: %1 is the run of a %2; go on with it by kv37ctl %2")
                     .arg(m_options.resume, run.plan.adjust ? QStringLiteral("calibrate") : QStringLiteral("verify")));
            return ExitUsage;
        }
        // Progress goes back into the file it came from, unless --report moves it below.
        runPath = m_options.resume;
    } else {
        run = CalibRun::start(m_options.calib, QDateTime::currentDateTime());
    }
    if (!m_options.report.isEmpty()) {
        if (!QDir().mkpath(m_options.report)) {
            note(QStringLiteral("kv37ctl: cannot make the folder %1").arg(m_options.report));
            return ExitUsage;
        }
        // With --resume as well, this path wins: the run is continued in the report folder.
        runPath = QDir(m_options.report).filePath(calibRunFileName());
    }

    // Stays Done for a loaded run that is already complete: no port is opened, and only the output
    // and the report are made again.
    Calibrator::Outcome outcome = Calibrator::Outcome::Done;
    if (!run.complete()) {
        if (const int r = openLine())
            return r;
        // The hooks hold references to this plan and to other locals; they stay valid because the
        // calibrator ends with this block, before those locals do.
        const CalibPlan &plan = run.plan;
        Calibrator::Hooks hooks;
        hooks.stop = [this] { return stopRequested(); };
        hooks.moveTo = [this, &plan](int point, bool left, bool first) {
            const QString what = QStringLiteral("point %1 (reference %2), %3")
                                     .arg(point + 1)
                                     .arg(plan.points.at(point).text(), left ? QStringLiteral("as left")
                                                                            : QStringLiteral("as found"));
            if (first || m_options.noPrompt) {
                note(QStringLiteral("kv37ctl: measuring at ") + what);
                return true;
            }
            note(QStringLiteral("kv37ctl: bring the modules and the reference to %1, then press Enter").arg(what));
            const bool entered = m_waitForEnter ? m_waitForEnter() : readEnter([this] { return stopRequested(); });
            // A false answer has two causes. A stop is reported at the end of the command; only
            // the end of the input needs explaining here.
            if (!entered && !stopRequested())
                note(QStringLiteral("kv37ctl: no Enter on standard input: stopped (--no-prompt waits for stability alone)"));
            return entered;
        };
        hooks.progress = [this](const CalibRun &, const CalibProgress &progress) {
            if (!m_liveProgress)
                return;
            const char *phase = progress.phase == CalibProgress::Phase::Found  ? "as found"
                              : progress.phase == CalibProgress::Phase::Adjust ? "adjusting"
                                                                              : "as left";
            // The carriage return rewrites the same line, and the trailing blanks cover what a
            // longer text left behind: going from 10 channels to 9 shortens it by one character.
            m_err << '\r'
                  << QStringLiteral("%1, point %2: %3 s, %4 channel(s) settling   ")
                         .arg(QLatin1String(phase))
                         .arg(progress.point + 1)
                         .arg(qRound(progress.seconds))
                         .arg(progress.pending);
            m_err.flush();
        };
        QElapsedTimer clock;
        clock.start();
        hooks.phaseDone = [this, &runPath, &clock](const CalibRun &done) {
            if (m_options.verbose)
                note(QStringLiteral("kv37ctl: a phase done at %1 s").arg(clock.elapsed() / 1000.0, 0, 'f', 2));
            QString saveError;
            // A failed save is reported but does not end the measuring. Without a path, the run is
            // kept in memory only.
            if (!runPath.isEmpty() && !done.save(runPath, &saveError))
                note(QStringLiteral("kv37ctl: cannot write %1: %2").arg(runPath, saveError));
        };
        Calibrator calibrator(m_link, systemTickCount, hooks);
        outcome = calibrator.run(run);
        // The counter's line has no line break, so it is cleared before more text follows.
        clearProgress();
        if (m_options.verbose)
            note(QStringLiteral("kv37ctl: %1 bus round(s)").arg(calibrator.rounds()));
    }

    // Reached after a stop or a lost port too, so what was measured until then is still printed.
    if (m_options.json) {
        QJsonObject object = run.toJson();
        object.insert(QStringLiteral("passed"), std::all_of(run.modules.begin(), run.modules.end(), [&run](const CalibModule &m) {
                          return m.passes(run.plan);
                      }));
        printJson(object);
    } else {
        printRack(run);
    }
    if (!m_options.report.isEmpty()) {
        CalibReport report;
        // A report that cannot be written decides the exit status, before the outcome below is
        // looked at.
        if (!writeCalibReport(run, m_options.report, CertificateLanguage::English, &report, &error)) {
            note(QStringLiteral("kv37ctl: %1").arg(error));
            return ExitUsage;
        }
        note(QStringLiteral("kv37ctl: %1 certificate(s), %2 and %3 in %4")
                 .arg(report.certificates.size())
                 .arg(calibCsvFileName(), calibRunFileName(), m_options.report));
    } else if (!runPath.isEmpty()) {
        run.save(runPath, &error);
    }

    switch (outcome) {
    case Calibrator::Outcome::Done:
        break;
    case Calibrator::Outcome::Stopped:
        note(QStringLiteral("kv37ctl: stopped; go on with --resume %1")
                 .arg(runPath.isEmpty() ? QStringLiteral("(no run file: give --report)") : runPath));
        return ExitStopped;
    case Calibrator::Outcome::PortLost:
        note(QStringLiteral("kv37ctl: %1 went away").arg(m_portName));
        return ExitPort;
    case Calibrator::Outcome::ReferenceLost:
        note(QStringLiteral("kv37ctl: the reference module does not answer"));
        return ExitNoReply;
    }
    // Silence outranks tolerance, hence two passes: with the first module out of tolerance and the
    // second silent, the status is 3, not 7.
    for (const CalibModule &m : run.modules) {
        if (m.noReply)
            return ExitNoReply;
    }
    for (const CalibModule &m : run.modules) {
        if (!m.passes(run.plan))
            return ExitOutOfTolerance;
    }
    return ExitDone;
}
