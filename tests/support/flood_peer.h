/*
 * Pours random bytes into whatever opens the address it offers, to show how a reader copes with a
 * line that never falls quiet. The constructor makes the endpoint on the calling thread, then
 * starts the thread that does all accepting and sending. A descriptor the chosen kind does not use
 * stays -1, and the loop tells the two kinds apart by m_listener being set. The stop flag and the
 * byte count are atomic because both threads touch them.
 */
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

// A hostile peer: random bytes as fast as the line takes them, on its own
// thread, until it is destroyed. As a gateway on 127.0.0.1 (tcp://), or as
// the far end of a pseudo-terminal (a device path).
class FloodPeer
{
public:
    enum class Kind { Tcp, Pty };

    explicit FloodPeer(Kind kind)
    {
        if (kind == Kind::Tcp) {
            // The port is left at zero, so the system picks a free one, which getsockname then
            // reads back for the address.
            sockaddr_in at {};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            socklen_t length = sizeof at;
            if (::bind(m_listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(m_listener, 4) == 0
                && ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&at), &length) == 0)
                m_address = QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(at.sin_port));
        } else {
            m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
                char name[128];
                if (::ptsname_r(m_master, name, sizeof name) == 0)
                    m_address = QString::fromLocal8Bit(name);
            }
            ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        }
        // Started last: the thread reads the descriptors, and address() needs no lock because the
        // text is finished before it runs.
        m_thread = std::thread([this] { run(); });
    }
    ~FloodPeer()
    {
        // Stop, join, then close: closing first could leave the loop using a descriptor number
        // already given to something else.
        m_stop = true;
        m_thread.join();
        for (int fd : {m_listener, m_client, m_master}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    FloodPeer(const FloodPeer &) = delete;
    FloodPeer &operator=(const FloodPeer &) = delete;

    // What the port is called: tcp://127.0.0.1:PORT or /dev/pts/N; empty if it could not be made.
    QString address() const { return m_address; }
    qint64 sent() const { return m_sent; }

private:
    void run()
    {
        // Filled once and sent over and over, so making random numbers does not slow the flood.
        QByteArray noise(64 * 1024, Qt::Uninitialized);
        for (char &c : noise)
            c = char(QRandomGenerator::global()->generate());
        while (!m_stop) {
            int fd = m_master;
            if (m_listener >= 0) {
                pollfd waiting {m_listener, POLLIN, 0};
                // Waits at most 20 ms, so the stop flag is looked at again soon even with nobody
                // connecting.
                if (::poll(&waiting, 1, 20) > 0) {
                    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client >= 0) {
                        if (m_client >= 0)
                            ::close(m_client);
                        m_client = client;
                    }
                }
                fd = m_client;
            }
            if (fd < 0)
                continue;
            pollfd room {fd, POLLOUT, 0};
            if (::poll(&room, 1, 20) <= 0)
                continue;
            const ssize_t n = m_listener >= 0 ? ::send(fd, noise.constData(), size_t(noise.size()), MSG_NOSIGNAL)
                                              : ::write(fd, noise.constData(), size_t(noise.size()));
            if (n > 0)
                m_sent += n;
            else if (m_listener >= 0 && n < 0 && errno != EAGAIN) {
                ::close(m_client);
                // Back to -1, so the loop waits for the next client and the destructor does not
                // close this one twice.
                m_client = -1;
            }
        }
    }

    int m_listener = -1;
    int m_client = -1;
    int m_master = -1;
    QString m_address;
    std::atomic<bool> m_stop {false};
    std::atomic<qint64> m_sent {0};
    std::thread m_thread;
};
