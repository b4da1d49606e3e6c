#pragma once

#include "resources.h"

#include <QPixmap>
#include <QWidget>

#include <functional>

class QGroupBox;
class QLabel;
class QTimer;
class QUrl;


// State of the start-up module, owned by the program's entry and lent to the splash.
struct StartupState {
    bool SplashTimerAllowed = false;
};

class frmSplash : public QWidget
{
    Q_OBJECT

public:
    using UrlOpener = std::function<bool(const QUrl &)>;

    // showMain shows the main window; openUrl defaults to the desktop's handler.
    frmSplash(StartupState &state, std::function<void()> showMain, UrlOpener openUrl = {},
              QWidget *parent = nullptr);

    void Timer1_Timer();

    int SplashTicks() const { return m_splashTicks; }
    const QPixmap &picture() const { return m_picture; }

    QTimer *const Timer1;
    QGroupBox *const Frame1;
    QLabel *const Label1;
    QLabel *const labURL;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void Form_Activate();
    void showMainWindow();
    void placeUrlLabel();

    StartupState &m_state;
    std::function<void()> m_showMain;
    UrlOpener m_openUrl;
    QPixmap m_picture;
    int m_splashTicks = 0;
    bool m_mainShown = false;
};
