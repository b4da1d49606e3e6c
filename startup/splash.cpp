#include "splash.h"
#include "kv37_version.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUrl>

namespace {

// Ticks of 100 ms: the main window comes at 15 x 100 = 1500 ms, the close at 2000 ms. The close
// must be the later of the two; with equal counts the first branch in Timer1_Timer would take the
// tick and the close would be missed.
constexpr int kTickMs = 100;
constexpr int kShowMainTick = 15;
constexpr int kCloseTick = 20;

const QRect kFrame1Rect = twipsRect(0, 9630, 12030, 1005);
// This rectangle and the next are relative to Frame1, the labels' parent, not to the window.
const QRect kLabel1Rect = twipsRect(135, 270, 7260, 285);
const QRect kLabUrlRect = twipsRect(5190, 540, 2160, 180);

} // namespace

frmSplash::frmSplash(StartupState &state, std::function<void()> showMain, UrlOpener openUrl,
                     QWidget *parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
    , Timer1(new QTimer(this))
    , Frame1(new QGroupBox(tr("版权信息"), this))
    , Label1(new QLabel(Frame1))
    , labURL(new QLabel(Frame1))
    , m_state(state)
    , m_showMain(std::move(showMain))
    , m_openUrl(openUrl ? std::move(openUrl) : UrlOpener(&QDesktopServices::openUrl))
{
    // Must come before the picture is loaded from the resources.
    initKv37Resources();
    m_picture = QPixmap(QStringLiteral(":/splash.png"));

    setFont(simSunFont(9));
    setFixedSize(twipsToPixels(12015), twipsToPixels(10680));

    Timer1->setInterval(kTickMs);
    connect(Timer1, &QTimer::timeout, this, &frmSplash::Timer1_Timer);

    Frame1->setGeometry(kFrame1Rect);
    // Without tracking, moves arrive only while a button is held, and the link would not change
    // colour under the pointer.
    Frame1->setMouseTracking(true);
    Frame1->installEventFilter(this);

    Label1->setGeometry(kLabel1Rect);
    Label1->setText(tr("KV37 温度变送模块调试软件 Orvalen") + QLatin1Char(' ')
                    + QStringLiteral("V") + QString::fromLatin1(kKv37Version));

    labURL->setText(QString::fromLatin1(kMakerUrl));
    labURL->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labURL->setCursor(Qt::PointingHandCursor);
    labURL->setMouseTracking(true);
    labURL->installEventFilter(this);
    placeUrlLabel();

    if (const QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

// Sized to its text, its right edge stays where the layout puts it.
void frmSplash::placeUrlLabel()
{
    // With x 300, width 100 and a text 60 pixels wide, the label starts at 340 and still ends at
    // 400. Font and text must be set before this is called.
    const QSize size = labURL->sizeHint();
    labURL->setGeometry(kLabUrlRect.x() + kLabUrlRect.width() - size.width(), kLabUrlRect.y(),
                        size.width(), size.height());
}

void frmSplash::Timer1_Timer()
{
    ++m_splashTicks;
    if (m_splashTicks == kShowMainTick) {
        m_state.SplashTimerAllowed = false;
        showMainWindow();
    } else if (m_splashTicks == kCloseTick) {
        Timer1->stop();
        m_splashTicks = 0;
        close();
    }
}

// Once the main window is up the timer must run on to close the splash, whatever
// activates the splash in between (a click on its frame, for one).
void frmSplash::Form_Activate()
{
    if (m_state.SplashTimerAllowed) {
        // Starting a running QTimer begins its interval anew, so repeated activations would delay
        // the next tick.
        if (!Timer1->isActive())
            Timer1->start();
    } else if (!m_mainShown) {
        Timer1->stop();
    }
}

void frmSplash::showMainWindow()
{
    if (m_mainShown)
        return;
    // Set before the callback: if that runs an event loop, a click or activation arriving
    // meanwhile must find the window already counted as shown.
    m_mainShown = true;
    if (m_showMain)
        m_showMain();
}

bool frmSplash::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        Form_Activate();
    return QWidget::event(event);
}

// A window manager need not activate a splash window, so its first showing counts as one.
void frmSplash::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, such as a restore after minimising, and
    // does not count as the first showing.
    if (!event->spontaneous())
        Form_Activate();
}

bool frmSplash::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        if (watched != labURL && watched != Frame1)
            break;
        QPalette palette = labURL->palette();
        // Blue over the link, black again once the pointer is on the frame around it.
        palette.setColor(QPalette::WindowText, watched == labURL ? Qt::blue : Qt::black);
        labURL->setPalette(palette);
        event->accept();
        return true;
    }
    case QEvent::MouseButtonPress:
    // Double clicks are held back too, because QWidget treats an unhandled one as a press, which
    // would close the splash.
    case QEvent::MouseButtonDblClick:
        // The frame and its labels have no click action of their own; keep the click off the picture.
        if (watched == labURL || watched == Frame1) {
            event->accept();
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (watched == labURL) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            // The label still gets the release after a drag that began on it, so letting go
            // outside its area cancels the click.
            if (mouse->button() == Qt::LeftButton
                && labURL->rect().contains(mouse->position().toPoint()))
                m_openUrl(QUrl::fromUserInput(labURL->text()));
            event->accept();
            return true;
        }
        if (watched == Frame1) {
            event->accept();
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void frmSplash::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void frmSplash::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Stopped first, so that no tick can arrive while the main window is being built.
    Timer1->stop();
    // Closing before the main window is up would leave no window and end the program.
    m_state.SplashTimerAllowed = false;
    showMainWindow();
    close();
}
