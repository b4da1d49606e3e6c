#pragma once

#include <QString>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <cstring>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

// The publisher thread's wait: for the broker's socket or for a wake from
// another thread, whichever comes first. A pipe carries the wake on POSIX;
// select() on Windows takes sockets only, so there it is a UDP socket on the
// loopback that is connected to itself.
class SocketWait
{
public:
    // What mosquitto_socket() gives without a connection, on both systems.
    static constexpr int kNoSocket = -1;

    struct Ready {
        bool readable = false;  // also on an error or a hang-up: a read reports it
        bool writable = false;
        bool woken = false;
        int error = 0;          // Windows only: why a connect failed, which a read does not tell
    };

    SocketWait() = default;
    ~SocketWait() { close(); }
    SocketWait(const SocketWait &) = delete;
    SocketWait &operator=(const SocketWait &) = delete;

    // On Windows after WSAStartup (mosquitto_lib_init makes that call).
    bool open(QString *error);
    void close();
    // From any thread while open.
    void wake();
    void drain();
    // Up to ms; with kNoSocket for the wake alone.
    Ready wait(int socket, bool wantWrite, int ms);

    // For an errno as libmosquitto leaves it (a Winsock code on Windows).
    static bool isRefused(int error);
    static QString errorText(int error);

private:
#ifdef Q_OS_WIN
    SOCKET m_wake = INVALID_SOCKET;
#else
    int m_read = -1;
    int m_write = -1;
#endif
};

#ifdef Q_OS_WIN

inline bool SocketWait::open(QString *error)
{
    const SOCKET wake = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (wake == INVALID_SOCKET) {
        if (error)
            *error = errorText(::WSAGetLastError());
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (::bind(wake, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(wake, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || ::connect(wake, reinterpret_cast<const sockaddr *>(&address), length) != 0
        || ::ioctlsocket(wake, FIONBIO, &nonBlocking) != 0) {
        const int code = ::WSAGetLastError();
        ::closesocket(wake);
        if (error)
            *error = errorText(code);
        return false;
    }
    m_wake = wake;
    return true;
}

inline void SocketWait::close()
{
    if (m_wake != INVALID_SOCKET)
        ::closesocket(m_wake);
    m_wake = INVALID_SOCKET;
}

inline void SocketWait::wake()
{
    const char byte = 1;
    ::send(m_wake, &byte, 1, 0);
}

inline void SocketWait::drain()
{
    char bytes[64];
    while (::recv(m_wake, bytes, sizeof bytes, 0) > 0) {
    }
}

inline SocketWait::Ready SocketWait::wait(int socket, bool wantWrite, int ms)
{
    // mosquitto_socket() hands out the SOCKET cut to an int; widened back as
    // Windows widens a handle, so that -1 is INVALID_SOCKET again.
    const SOCKET broker = static_cast<SOCKET>(static_cast<INT_PTR>(socket));
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(m_wake, &readable);
    if (broker != INVALID_SOCKET) {
        FD_SET(broker, &readable);
        if (wantWrite)
            FD_SET(broker, &writable);
        // Where a connect that failed shows.
        FD_SET(broker, &failed);
    }
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    Ready ready;
    if (::select(0, &readable, &writable, &failed, &timeout) <= 0)
        return ready;
    ready.woken = FD_ISSET(m_wake, &readable);
    if (broker != INVALID_SOCKET) {
        ready.readable = FD_ISSET(broker, &readable) || FD_ISSET(broker, &failed);
        ready.writable = FD_ISSET(broker, &writable);
        if (FD_ISSET(broker, &failed)) {
            int code = 0;
            int size = sizeof code;
            if (::getsockopt(broker, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &size) == 0)
                ready.error = code;
        }
    }
    return ready;
}

inline bool SocketWait::isRefused(int error)
{
    return error == WSAECONNREFUSED;
}

inline QString SocketWait::errorText(int error)
{
    if (error < WSABASEERR)
        return QString::fromLocal8Bit(std::strerror(error));
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = QString::fromWCharArray(text, int(length)).trimmed();
    ::LocalFree(text);
    // The system's sentences end in a full stop; ours go on after the text.
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return message.isEmpty() ? QStringLiteral("socket error %1").arg(error) : message;
}

#else

inline bool SocketWait::open(QString *error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = errorText(errno);
        return false;
    }
    m_read = fds[0];
    m_write = fds[1];
    return true;
}

inline void SocketWait::close()
{
    if (m_read >= 0)
        ::close(m_read);
    if (m_write >= 0)
        ::close(m_write);
    m_read = m_write = -1;
}

inline void SocketWait::wake()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(m_write, &byte, 1);
}

inline void SocketWait::drain()
{
    char bytes[64];
    while (::read(m_read, bytes, sizeof bytes) > 0) {
    }
}

inline SocketWait::Ready SocketWait::wait(int socket, bool wantWrite, int ms)
{
    Ready ready;
    if (socket == kNoSocket) {
        pollfd wakeFd{m_read, POLLIN, 0};
        ::poll(&wakeFd, 1, ms);
        ready.woken = wakeFd.revents != 0;
        return ready;
    }
    pollfd fds[2] = {{socket, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {m_read, POLLIN, 0}};
    ::poll(fds, 2, ms);
    ready.readable = fds[0].revents & (POLLIN | POLLERR | POLLHUP);
    ready.writable = fds[0].revents & POLLOUT;
    ready.woken = fds[1].revents != 0;
    return ready;
}

inline bool SocketWait::isRefused(int error)
{
    return error == ECONNREFUSED;
}

inline QString SocketWait::errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

#endif
