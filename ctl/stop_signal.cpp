/*
 * Turns SIGINT and SIGTERM into a flag that callers poll and, on Unix, into a byte in a pipe that
 * ends a sleep at once. The pipe is opened before the handlers go in, and the previous handlers
 * come back before it is closed, so a signal finds it open. Flag and pipe belong to the whole
 * process, so two objects alive at once would disturb each other.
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
    stopFlag = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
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
    // Non-blocking, so that a full pipe cannot hold up the handler.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes resume by themselves; poll does not, which is why sleep()
    // allows for EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
#else
    previousInt = std::signal(SIGINT, onSignal);
    previousTerm = std::signal(SIGTERM, onSignal);
#endif
}

StopSignal::~StopSignal()
{
#ifdef Q_OS_UNIX
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    for (int &fd : wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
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
        // The byte is not read back: the flag, set before it was written, ends the loop.
        if (wakePipe[0] >= 0) {
            pollfd wake {wakePipe[0], POLLIN, 0};
            if (::poll(&wake, 1, left) < 0 && errno != EINTR)
                QThread::msleep(1);
            continue;
        }
#endif
        QThread::msleep(qMin(left, 20));
    }
}
