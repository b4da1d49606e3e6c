/*
 * Exercises the splash form without a real program around it: each test builds a Rig, which passes
 * the form two callbacks and records what they do. Most tests call the timer handler directly, so
 * they depend on exact tick counts and not on elapsed time; realTimer alone waits for the clock.
 * The sequence they pin down is shared by many cases: the 15th tick shows the main window and the
 * 20th closes the splash.
 */
#include "splash.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

// A splash wired to a stand-in main window, recording what it opens and when.
struct Rig {
    // Members are destroyed in reverse order, so the splash goes before the window and the list
    // that its callbacks reach through this.
    StartupState state;
    QWidget mainWindow;
    QList<QUrl> opened;
    bool splashVisibleWhenMainShown = false;
    std::unique_ptr<frmSplash> splash;

    explicit Rig(bool allowed = true)
    {
        state.SplashTimerAllowed = allowed;
        splash = std::make_unique<frmSplash>(
            state,
            [this] {
                // Read before the main window is shown, so a test can tell that the splash was
                // still up at the handover. The pointer is set only once make_unique has returned,
                // so the callback must not run during the form's construction.
                splashVisibleWhenMainShown = splash->isVisible();
                mainWindow.show();
            },
            [this](const QUrl &url) {
                opened << url;
                return true;
            });
    }

    void tick(int n)
    {
        // Each pass stands for one timeout of the form's timer, but takes no time.
        for (int i = 0; i < n; ++i)
            splash->Timer1_Timer();
    }

    void activate()
    {
        QEvent activation(QEvent::WindowActivate);
        // sendEvent delivers before it returns, so the caller can check the timer at once, and no
        // window manager has to activate anything.
        QApplication::sendEvent(splash.get(), &activation);
    }
};

void moveMouseOver(QWidget *widget)
{
    // The centre is in the widget's own coordinates; the event also needs the same point on the
    // screen.
    const QPoint pos = widget->rect().center();
    QMouseEvent move(QEvent::MouseMove, pos, widget->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

} // namespace

class tst_splash : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the test functions, so the pictures are registered before
    // a form is built.
    void initTestCase() { initKv37Resources(); }

    void layoutAndTexts()
    {
        Rig rig;
        frmSplash &s = *rig.splash;
        QCOMPARE(s.size(), QSize(801, 712));
        QVERIFY(!s.picture().isNull());
        QCOMPARE(s.picture().size(), QSize(800, 641));
        QVERIFY(s.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(s.Frame1->title(), QStringLiteral("版权信息"));
        QCOMPARE(s.Frame1->geometry(), QRect(0, 642, 802, 67));
        QCOMPARE(s.Label1->text(), QStringLiteral("KV37 温度变送模块调试软件 Orvalen V1.0"));
        QCOMPARE(s.labURL->text(), QString::fromLatin1(kMakerUrl));
        // QRect::right() is left + width - 1, so adding 1 gives the true edge. With the width
        // check below, this fixes the right end of the link at 490 while its left end follows the
        // length of the text.
        QCOMPARE(s.labURL->geometry().right() + 1, 490);
        QCOMPARE(s.labURL->width(), s.labURL->sizeHint().width());
        // Building the form must not start the timer; the next test sees it running after show().
        QVERIFY(!s.Timer1->isActive());
        QCOMPARE(s.Timer1->interval(), 100);
        QVERIFY(!QPixmap(QStringLiteral(":/kv37.png")).isNull());
    }

    void ticksShowMainThenClose()
    {
        Rig rig;
        rig.splash->show();
        QVERIFY(rig.splash->Timer1->isActive());

        // 14 ticks are one short of the handover, so the main window must still be hidden and the
        // flag still set.
        rig.tick(14);
        QVERIFY(!rig.mainWindow.isVisible());
        QVERIFY(rig.state.SplashTimerAllowed);

        // The 15th tick shows the main window and clears the flag, yet the timer has to run on,
        // because later ticks close the splash.
        rig.tick(1);
        QVERIFY(rig.mainWindow.isVisible());
        QVERIFY(rig.splashVisibleWhenMainShown);
        QVERIFY(!rig.state.SplashTimerAllowed);
        QVERIFY(rig.splash->Timer1->isActive());

        // 15 + 4 = 19 ticks: the last one at which the splash is still up. The 20th hides it,
        // stops the timer and sets the count back to 0.
        rig.tick(4);
        QVERIFY(rig.splash->isVisible());

        rig.tick(1);
        QVERIFY(!rig.splash->isVisible());
        QVERIFY(!rig.splash->Timer1->isActive());
        QCOMPARE(rig.splash->SplashTicks(), 0);
        QVERIFY(rig.mainWindow.isVisible());
    }

    void realTimer()
    {
        Rig rig;
        rig.splash->show();
        // At 100 ms a tick the handover is due after about 1.5 s and the close after about 2 s;
        // the 10 s limits leave room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(rig.mainWindow.isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.splash->isVisible(), 10000);
        QVERIFY(rig.mainWindow.isVisible());
    }

    void clickOnPicture_data()
    {
        QTest::addColumn<int>("ticks");
        // 16 ticks are just past the handover at 15, and 3 are well before it. A click must lead
        // to the same end state from both: in the first row a tick has shown the main window, in
        // the second the click has to.
        QTest::newRow("after the main window is up") << 16;
        QTest::newRow("before the main window is up") << 3;
    }

    void clickOnPicture()
    {
        QFETCH(int, ticks);
        Rig rig;
        rig.splash->show();
        rig.tick(ticks);

        QTest::mouseClick(rig.splash.get(), Qt::LeftButton, {}, QPoint(400, 300));

        QVERIFY(rig.mainWindow.isVisible());
        QVERIFY(rig.splashVisibleWhenMainShown);
        QVERIFY(!rig.splash->isVisible());
        QVERIFY(!rig.splash->Timer1->isActive());

        // An activation that comes after the close must not set the timer going again.
        rig.activate();
        QVERIFY(!rig.splash->Timer1->isActive());
    }

    void clickOnFrameKeepsSplash()
    {
        Rig rig;
        rig.splash->show();
        // The point is in the frame's own coordinates. Neither the frame nor its label may act as
        // the picture does, so these clicks close nothing and open nothing.
        QTest::mouseClick(rig.splash->Frame1, Qt::LeftButton, {}, QPoint(600, 10));
        QTest::mouseClick(rig.splash->Label1, Qt::LeftButton);
        QVERIFY(rig.splash->isVisible());
        QVERIFY(rig.splash->Timer1->isActive());
        QVERIFY(!rig.mainWindow.isVisible());
        QVERIFY(rig.opened.isEmpty());
    }

    void activation_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("runningBefore");
        QTest::addColumn<bool>("runningAfter");
        QTest::newRow("allowed starts the timer") << true << false << true;
        QTest::newRow("not allowed keeps it stopped") << false << false << false;
        QTest::newRow("not allowed stops it") << false << true << false;
    }

    void activation()
    {
        QFETCH(bool, allowed);
        QFETCH(bool, runningBefore);
        QFETCH(bool, runningAfter);
        Rig rig(allowed);
        // The form is not shown here, so the timer's state comes only from this line and from the
        // activation.
        if (runningBefore)
            rig.splash->Timer1->start();
        rig.activate();
        QCOMPARE(rig.splash->Timer1->isActive(), runningAfter);
    }

    void activationAfterMainShownKeepsClosing()
    {
        Rig rig;
        rig.splash->show();
        // After 16 ticks the flag is already cleared, which in the table above makes an activation
        // stop the timer. Here it must keep running, or the splash would stay on screen for good:
        // 16 + 3 = 19 leaves it up and one more tick closes it.
        rig.tick(16);
        rig.activate();
        QVERIFY(rig.splash->Timer1->isActive());

        rig.tick(3);
        QVERIFY(rig.splash->isVisible());
        rig.tick(1);
        QVERIFY(!rig.splash->isVisible());
    }

    void linkOpensMakerAddress()
    {
        Rig rig;
        rig.splash->show();
        // A click on the link reaches the opening callback exactly once and, unlike a click on the
        // picture, leaves the splash up.
        QTest::mouseClick(rig.splash->labURL, Qt::LeftButton);
        QCOMPARE(rig.opened, QList<QUrl>{QUrl(QStringLiteral("http://www.orvalen.com"))});
        QVERIFY(rig.splash->isVisible());
    }

    void hoverColours()
    {
        Rig rig;
        rig.splash->show();
        QLabel *link = rig.splash->labURL;
        const QColor initial = link->palette().color(QPalette::WindowText);

        moveMouseOver(link);
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
        // Without this check the blue above could simply be the colour the link started with.
        QVERIFY(initial != QColor(Qt::blue));

        // Moving over the frame is what takes the highlight off; the second hover then shows that
        // the change can be repeated.
        moveMouseOver(rig.splash->Frame1);
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::black));

        moveMouseOver(link);
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    }
};

QTEST_MAIN(tst_splash)
#include "tst_splash.moc"
