/*
 * Opens the console's windows one after another on fake ports and fake modules, and checks the
 * texts they show. A test installs a language, builds a Rig around the main window and hands
 * walkTheConsole a callback. The walk calls it while each window is open, and the callback
 * collects either Chinese characters left in the English texts or captions wider than their
 * control. Findings are gathered through the whole walk and judged at the end, so one run reports
 * them together. A last test checks that a chosen language is stored without changing the running
 * window.
 */
#include "bus_trend.h"
#include "bus_window.h"
#include "calib_window.h"
#include "doctor_window.h"
#include "fake_line.h"
#include "gateway_dialog.h"
#include "line_dialog.h"
#include "language.h"
#include "main_window.h"
#include "monitor_window.h"
#include "mqtt_dialog.h"
#include "splash.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QRegularExpression>
#include <QStyle>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

// Makes Language usable as the type of a test data column, for addColumn and QFETCH below.
Q_DECLARE_METATYPE(Language)

namespace {

// Upper limit for each wait on a condition in the walk. The waits' results are dropped, so running
// into the limit does not stop the walk.
constexpr int kDeadlineMs = 30000;

// The expression is built once, on the first call, and the reference stays valid for the rest of
// the run.
const QRegularExpression &hanCharacters()
{
    // CJK ideographs and the full-width punctuation that comes with them.
    static const QRegularExpression han(QStringLiteral("[\\x{3000}-\\x{303F}\\x{4E00}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));
    return han;
}

// Reduces rich text to what is shown on screen, so that tags and attributes such as a link's
// target are not searched as if they could be read.
QString plain(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// Every text a technician can see in window: its title, its controls'
// texts, lists, headers, tool tips and the texts of its charts. Each as
// "objectName: text".
QStringList visibleTexts(QWidget *window)
{
    QStringList texts;
    // Blank texts are left out, since some fields hold a single space. The object name becomes
    // part of the string that withChinese searches later, so object names must stay free of
    // Chinese too.
    auto add = [&texts](const QObject *where, const QString &text) {
        if (!text.trimmed().isEmpty())
            texts << where->objectName() + QStringLiteral(": ") + plain(text);
    };
    add(window, window->windowTitle());
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets.prepend(window);
    for (QWidget *w : widgets) {
        // isVisibleTo asks whether w would show if window did, so hidden controls drop out. The
        // window itself is let through whatever its state, for its own tool tip.
        if (!w->isVisibleTo(window) && w != window)
            continue;
        add(w, w->toolTip());
        if (auto *label = qobject_cast<QLabel *>(w))
            add(w, label->text());
        // Check boxes and radio buttons are QAbstractButtons as well, so this covers their
        // captions. A widget may match more than one of these casts, and a repeated text does no
        // harm in a list that is only searched.
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            add(w, button->text());
        if (auto *box = qobject_cast<QGroupBox *>(w))
            add(w, box->title());
        if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            add(w, edit->text());
            add(w, edit->placeholderText());
        }
        if (auto *edit = qobject_cast<QPlainTextEdit *>(w))
            add(w, edit->toPlainText());
        // Reads each entry, not just the current one, because the technician sees them all when
        // the list drops down.
        if (auto *combo = qobject_cast<QComboBox *>(w)) {
            for (int i = 0; i < combo->count(); ++i)
                add(w, combo->itemText(i));
        }
        // Cells are asked for without a parent index, so only top-level rows are read. A table's
        // QHeaderView is an item view over the same model, which can bring the same texts in
        // again.
        if (auto *view = qobject_cast<QAbstractItemView *>(w); view && view->model()) {
            const QAbstractItemModel *model = view->model();
            for (int c = 0; c < model->columnCount(); ++c)
                add(w, model->headerData(c, Qt::Horizontal).toString());
            for (int r = 0; r < model->rowCount(); ++r) {
                for (int c = 0; c < model->columnCount(); ++c) {
                    add(w, model->index(r, c).data().toString());
                    // A cell's tool tip lives in the model under its own role, so the widget's
                    // toolTip() above does not include it.
                    add(w, model->index(r, c).data(Qt::ToolTipRole).toString());
                }
            }
        }
        // Charts draw their texts in a scene instead of in child widgets, so findChildren does not
        // reach them and they are read from the chart object.
        if (auto *chart = qobject_cast<QChartView *>(w); chart && chart->chart()) {
            add(w, chart->chart()->title());
            for (const QAbstractSeries *series : chart->chart()->series())
                add(w, series->name());
            for (const QAbstractAxis *axis : chart->chart()->axes())
                add(w, axis->titleText());
        }
    }
    return texts;
}

// Keeps each matching text whole, with its object name, so that a failure says which control to
// look at.
QStringList withChinese(const QStringList &texts)
{
    QStringList found;
    for (const QString &text : texts) {
        if (text.contains(hanCharacters()))
            found << text;
    }
    return found;
}

// Controls whose text does not fit the control: a label's longest line, a
// button's caption with the style's margins, a check box's with its box.
QStringList cutOff(QWidget *window)
{
    QStringList faults;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // The window itself is not in this list, because findChildren returns descendants only. A
        // control without width has not been laid out and cannot be judged.
        if (!w->isVisibleTo(window) || w->width() <= 0)
            continue;
        const QFontMetrics metrics(w->font());
        // Measures line by line, because horizontalAdvance takes the text as one line. A caption
        // of "ab" and "abcd" on two lines needs the width of "abcd", not of both.
        auto widest = [&metrics](const QString &text) {
            int widest = 0;
            for (const QString &line : text.split(QLatin1Char('\n')))
                widest = qMax(widest, metrics.horizontalAdvance(line));
            return widest;
        };
        QString text;
        int need = 0;
        int room = 0;
        if (auto *label = qobject_cast<QLabel *>(w)) {
            // A wrapping label breaks its lines to suit its width, and measuring rich text would
            // count the tags, so neither can be compared this way.
            if (label->wordWrap() || label->text().isEmpty() || Qt::mightBeRichText(label->text()))
                continue;
            text = label->text();
            need = widest(text);
            // QLabel's indent is -1 unless one is set, and the factor (indent > 0) turns that into
            // 0. With a contents width of 100, margin 0 and indent 4 the room is 92; with indent
            // -1 it is 100.
            room = label->contentsRect().width() - 2 * label->margin() - 2 * label->indent() * (label->indent() > 0);
        } else if (auto *box = qobject_cast<QCheckBox *>(w)) {
            text = box->text();
            // The size hint already includes the box and its gap to the text, so it is compared
            // with the full width of the control.
            need = box->sizeHint().width();
            room = box->width();
        } else if (auto *radio = qobject_cast<QRadioButton *>(w)) {
            text = radio->text();
            need = radio->sizeHint().width();
            room = radio->width();
        } else if (auto *button = qobject_cast<QPushButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            // A single ampersand marks the shortcut letter and is not drawn, so it must not count
            // towards the width.
            text = button->text().remove(QLatin1Char('&'));
            need = widest(text) + 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) / 2;
            room = button->width();
        } else if (auto *group = qobject_cast<QGroupBox *>(w)) {
            if (group->title().isEmpty())
                continue;
            text = group->title();
            need = metrics.horizontalAdvance(text) + 12;
            room = group->width();
        } else {
            continue;
        }
        // An exact fit passes: 80 px needed in 80 is fine, 81 in 80 is reported.
        if (need > room)
            faults << QStringLiteral("%1 \"%2\": %3 px in %4").arg(w->objectName(), text).arg(need).arg(room);
    }
    return faults;
}

// The main window over the scripted fake (COM1) and a fake line of modules
// for the doctor's and the bus view's worker threads.
struct Rig {
    // The folder is declared before the settings and so outlives them: the settings write their
    // file while the folder still exists. The window comes last and is destroyed first, before the
    // fakes and settings it was built on.
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("kv37console.conf")), QSettings::IniFormat};
    FakeSio sio;
    FakeClock clock;
    QStringList messages;
    std::unique_ptr<frmMain> window;

    Rig()
    {
        // Must be set before the window is built, so that COM1 is there when it lists the ports.
        sio.present = {1};
        // The callback takes the place of message boxes, which would hold up the walk until
        // someone closed them. It keeps this, so a Rig must stay where it was constructed.
        window = std::make_unique<frmMain>(sio, clock.source(), settings,
                                           [this](const QString &text, const QString &title, MessageIcon) {
                                               messages << title + QStringLiteral(": ") + text;
                                           });
        window->setWorkerLineFactory([] {
            // A full row of the widest tiles: the last addresses, the largest id.
            auto fake = std::make_unique<FakeLine>(QVector<quint8>{240, 241, 242, 243, 244, 245, 246, 247});
            for (Kv37Module &module : fake->modules)
                module.setRegister(0x0021, 65535);
            fake->realSleepMs = 1;
            // Taken before the return, because the braces are evaluated from left to right and
            // fake is null once it has been moved.
            const TickSource tick = fake->tick();
            return WorkerLine{std::move(fake), tick};
        });
        window->show();
        // Selects COM1 without opening it, so that the walk can first provoke the message for a
        // closed port.
        window->control<QComboBox>(QStringLiteral("ComboPort"))->setCurrentIndex(0);
    }
    void click(const char *name)
    {
        QTest::mouseClick(window->control<QPushButton>(QString::fromLatin1(name)), Qt::LeftButton);
    }
};

using Visit = std::function<void(const QString &name, QWidget *window)>;

// The windows as a technician meets them, each after some work, in the
// language installed; visit sees each while it is open. The number of windows seen.
int walkTheConsole(Rig &rig, const Visit &visit)
{
    // Counts calls of visit. The windows are looked up with null checks below, so one that fails
    // to open lowers this number instead of crashing the walk, and the tests compare it with the
    // number expected.
    int seen = 0;
    auto see = [&](const QString &name, QWidget *window) {
        visit(name, window);
        ++seen;
    };
    StartupState state;
    // The callback for links only claims success, so no browser starts during the test. state and
    // splash are locals, so the splash lasts until the walk returns.
    frmSplash splash(state, [] {}, [](const QUrl &) { return true; });
    splash.show();
    see(QStringLiteral("splash"), &splash);

    // Messages of the main window: a read with no port open, then the port opened.
    rig.click("Command8");
    rig.click("cmdOpenPort");
    rig.click("Command8");
    see(QStringLiteral("main window"), rig.window.get());

    rig.window->cmdMonitor_Click();
    if (QWidget *monitor = rig.window->monitorWindow())
        see(QStringLiteral("monitoring window"), monitor);

    rig.window->cmdDoctor_Click();
    // Waits for the finished report, so that its texts are visited and not just the empty window.
    // After the close, the second wait lets the doctor go before the bus view starts.
    if (frmDoctor *doctor = rig.window->doctorWindow()) {
        (void)QTest::qWaitFor([doctor] { return doctor->report().has_value(); }, kDeadlineMs);
        see(QStringLiteral("doctor"), doctor);
        doctor->close();
        (void)QTest::qWaitFor([&rig] { return !rig.window->doctorWindow(); }, kDeadlineMs);
    }

    rig.window->cmdBus_Click();
    if (frmBus *bus = rig.window->busWindow()) {
        QString why;
        // The range names the eight addresses the fake line carries, 240 to 247.
        bus->startUnattended(QStringLiteral("240-247"), QString(), &why);
        // A fixed wait that keeps the event loop running, so results from the worker thread can
        // reach the window before its texts are read.
        QTest::qWait(1500);
        see(QStringLiteral("bus view"), bus);
        bus->openTrend(240);
        QTest::qWait(300);
        if (QWidget *trend = bus->trendWindow())
            see(QStringLiteral("a module's trend"), trend);
        // A line added, and a broker asked for: each dialog with what it refuses.
        bus->askForLine();
        if (QDialog *line = bus->lineDialog()) {
            // Accepting the empty form brings up the refusal while the dialog stays open, so its
            // text is visited too. reject() then closes it.
            line->accept();  // no port given
            see(QStringLiteral("add line dialog"), line);
            line->reject();
        }
        QString refused;
        // Series count from 0, so series(1) is this second line. The wait ends once its last
        // address, 247, has data, and the two-line view is visited only if the line was accepted.
        if (bus->addLine({QStringLiteral("oven2"), QStringLiteral("COM2"), LineFraming{}, {240, 241, 242, 243, 244, 245, 246, 247}},
                         false, &refused)) {
            (void)QTest::qWaitFor([bus] { return bus->series(1).store(247); }, kDeadlineMs);
            QTest::qWait(600);
            see(QStringLiteral("bus view of two lines"), bus);
        }
        bus->togglePublishing();
        if (QDialog *broker = bus->mqttDialog()) {
            broker->accept();  // no address given
            see(QStringLiteral("broker dialog"), broker);
            broker->reject();
        }
        // The line is the bus view's until it is closed.
        bus->stop();
        (void)QTest::qWaitFor([bus] { return !bus->running(); }, kDeadlineMs);
        bus->close();
        (void)QTest::qWaitFor([&rig] { return !rig.window->busWindow(); }, kDeadlineMs);
    }

    // A check of the modules the bus view showed, its report in the test's folder.
    rig.window->cmdCalib_Click();
    if (frmCalib *calib = rig.window->calibWindow()) {
        // One point, a stable time of 1 and two samples keep the check short. The values must be
        // set before check() starts it.
        calib->findChild<QLineEdit *>(QStringLiteral("txtPoints"))->setText(QStringLiteral("25"));
        calib->findChild<QSpinBox *>(QStringLiteral("spnStableFor"))->setValue(1);
        calib->findChild<QSpinBox *>(QStringLiteral("spnSamples"))->setValue(2);
        calib->findChild<QLineEdit *>(QStringLiteral("txtFolder"))->setText(rig.dir.filePath(QStringLiteral("report")));
        calib->check();
        (void)QTest::qWaitFor([calib] { return !calib->running(); }, kDeadlineMs);
        see(QStringLiteral("calibration"), calib);
        calib->close();
        (void)QTest::qWaitFor([&rig] { return !rig.window->calibWindow(); }, kDeadlineMs);
    }

    rig.window->addGatewayPort();
    if (QWidget *gateway = rig.window->gatewayDialog())
        see(QStringLiteral("gateway dialog"), gateway);
    return seen;
}

} // namespace

// Language is a setting of the whole process. choiceIsStoredForTheNextStart installs none itself
// and expects Chinese, so the tests before it put Chinese back.
class TestLanguage : public QObject
{
    Q_OBJECT

private slots:
    void englishShowsNoChinese();
    void everyTextFits_data();
    void everyTextFits();
    void choiceIsStoredForTheNextStart();
};

void TestLanguage::englishShowsNoChinese()
{
    // Comes before the Rig, because windows already open keep the language they were built with.
    QVERIFY(installLanguage(Language::English));
    Rig rig;
    QStringList found;
    const int seen = walkTheConsole(rig, [&found](const QString &name, QWidget *window) {
        for (const QString &text : withChinese(visibleTexts(window)))
            found << name + QStringLiteral(" / ") + text;
    });
    // Eleven calls: splash, main window, monitoring, doctor, bus view, trend, add line dialog, bus
    // view of two lines, broker dialog, calibration and gateway dialog. Without this check a
    // window that never opened would pass unseen. A window added to the walk changes the number
    // here and in everyTextFits.
    QCOMPARE(seen, 11);
    // Message texts reach the Rig's callback and no window, so the walk's visits do not see them.
    for (const QString &text : withChinese(rig.messages))
        found << QStringLiteral("message box / ") + text;
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    QVERIFY(installLanguage(Language::Chinese));
}

void TestLanguage::everyTextFits_data()
{
    QTest::addColumn<Language>("language");
    QTest::newRow("Chinese") << Language::Chinese;
    QTest::newRow("English") << Language::English;
}

void TestLanguage::everyTextFits()
{
    QFETCH(Language, language);
    QVERIFY(installLanguage(language));
    Rig rig;
    QStringList faults;
    const int seen = walkTheConsole(rig, [&faults](const QString &name, QWidget *window) {
        for (const QString &fault : cutOff(window))
            faults << name + QStringLiteral(" / ") + fault;
    });
    QCOMPARE(seen, 11);
    // Put back before the verdict, because QVERIFY2 leaves the function on failure and the next
    // test would start in English.
    QVERIFY(installLanguage(Language::Chinese));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// The context menu's choice: stored, said, and taken by the next start; the
// windows open now keep their language.
void TestLanguage::choiceIsStoredForTheNextStart()
{
    Rig rig;
    // The Rig's settings file starts out empty, so this is the default.
    QCOMPARE(storedLanguage(rig.settings), Language::Chinese);
    rig.window->chooseLanguage(Language::English);
    QCOMPARE(storedLanguage(rig.settings), Language::English);
    // The Rig has a port, so no warning came at start and the one message is about the choice.
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY2(rig.messages.first().contains(QStringLiteral("English")), qPrintable(rig.messages.first()));
    QCOMPARE(rig.window->control<QPushButton>(QStringLiteral("cmdOpenPort"))->text(), QStringLiteral("打开"));

    // Chosen again while Chinese is what runs: nothing to say.
    rig.window->chooseLanguage(Language::Chinese);
    QCOMPARE(storedLanguage(rig.settings), Language::Chinese);
    QCOMPARE(rig.messages.size(), 1);
}

// The moc output is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
