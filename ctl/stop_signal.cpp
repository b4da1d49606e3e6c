/*
 * Turns termination signals or console events into a flag that long-running code can poll, and
 * makes waits end early once it is set. The constructor clears the flag and installs the handler,
 * the handler sets the flag and wakes a waiting sleep, and the destructor puts the earlier
 * handling back. The flag, wake handle and saved handlers are file-wide, so instances share them
 * and their lifetimes must not overlap.
 */
#include "stop_signal.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>
#include <atomic>
#include <csignal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {

std::atomic<bool> stopFlag{false};

#ifdef Q_OS_UNIX
// The handler writes a byte here, which wakes a sleep at once.
int wakePipe[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

void onSignal(int)
{
    // Set before the write, so that a sleep woken by the byte finds the flag already true and
    // leaves its loop.
    stopFlag = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
}
#elif defined(Q_OS_WIN)
// Windows calls the handler on a thread of its own; the event wakes a sleep.
HANDLE wakeEvent = nullptr;
// That thread, so that the program does not end while it is still ending:
// Wine then kills the whole process, and its exit status is lost.
std::atomic<DWORD> handlerThread{0};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        handlerThread = GetCurrentThreadId();
        stopFlag = true;
        if (wakeEvent)
            SetEvent(wakeEvent);
        // TRUE marks the event as handled, which keeps the default handler from ending the process
        // on Ctrl-C or Ctrl-Break.
        return TRUE;
    default:
        return FALSE;
    }
}
#else
using Handler = void (*)(int);
Handler previousInt = SIG_DFL;
Handler previousTerm = SIG_DFL;

void onSignal(int)
{
    stopFlag = true;
}
#endif

} // namespace

StopSignal::StopSignal()
{
    stopFlag = false;
#ifdef Q_OS_UNIX
    // Made before the handlers that write to it are installed. Non-blocking, so a full pipe cannot
    // hang the handler; without a pipe, sleep falls back to short slices.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
#elif defined(Q_OS_WIN)
    // Manual reset: once set, the event stays set for later waits too.
    wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    previousInt = std::signal(SIGINT, onSignal);
    previousTerm = std::signal(SIGTERM, onSignal);
#endif
}

StopSignal::~StopSignal()
{
#ifdef Q_OS_UNIX
    // Handlers go back before the pipe closes, so that onSignal cannot write to a closed or reused
    // descriptor.
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    for (int &fd : wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#elif defined(Q_OS_WIN)
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    if (const DWORD id = handlerThread.exchange(0)) {
        if (HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id)) {
            WaitForSingleObject(thread, 1000);
            CloseHandle(thread);
        }
    }
    if (wakeEvent)
        CloseHandle(wakeEvent);
    wakeEvent = nullptr;
#else
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
#endif
}

bool StopSignal::requested() const
{
    return stopFlag;
}

void StopSignal::sleep(int ms) const
{
    QElapsedTimer clock;
    clock.start();
    while (!stopFlag && clock.elapsed() < ms) {
        const int left = int(ms - clock.elapsed());
#ifdef Q_OS_UNIX
        if (wakePipe[0] >= 0) {
            pollfd wake {wakePipe[0], POLLIN, 0};
            // An interrupted poll just rechecks the flag; any other failure pauses 1 ms to keep
            // the loop from spinning.
            if (::poll(&wake, 1, left) < 0 && errno != EINTR)
                QThread::msleep(1);
            continue;
        }
#elif defined(Q_OS_WIN)
        if (wakeEvent) {
            WaitForSingleObject(wakeEvent, DWORD(left));
            continue;
        }
#endif
        // With nothing to wake it, a 50 ms sleep runs as slices of about 20, 20 and 10 ms,
        // checking the flag between them.
        QThread::msleep(qMin(left, 20));
    }
}
