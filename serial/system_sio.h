#pragma once

#include "qt_sio.h"
#include "tcp_sio.h"

#include <QElapsedTimer>
#include <map>
#include <memory>

// The sio layer of the programs: each port number goes to the backend its
// table entry calls for, a gateway address to the network one, anything
// else to Qt SerialPort. An open port keeps its backend until it is closed.
class SystemSio : public SioBackend
{
public:
    explicit SystemSio(PortTableSource ports);
    ~SystemSio() override;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baudCode, int mode) override { return route(port).sio_ioctl(port, baudCode, mode); }
    int sio_flowctrl(int port, int mode) override { return route(port).sio_flowctrl(port, mode); }
    int sio_DTR(int port, int state) override { return route(port).sio_DTR(port, state); }
    int sio_RTS(int port, int state) override { return route(port).sio_RTS(port, state); }
    int sio_read(int port, char *buffer, int length) override { return route(port).sio_read(port, buffer, length); }
    int sio_write(int port, const char *data, int length) override { return route(port).sio_write(port, data, length); }
    qint32 sio_getbaud(int port) override { return route(port).sio_getbaud(port); }
    int sio_GetWriteTimeouts(int port, quint32 &timeoutMs) override
    {
        return route(port).sio_GetWriteTimeouts(port, timeoutMs);
    }
    int sio_SetWriteTimeouts(int port, quint32 timeoutMs) override
    {
        return route(port).sio_SetWriteTimeouts(port, timeoutMs);
    }
    bool waitForReadable(int port, int timeoutMs) override { return route(port).waitForReadable(port, timeoutMs); }

    SioPortInfo portInfo(int port) override { return route(port).portInfo(port); }
    bool isNetworkPort(int port) override { return &route(port) == m_network.get(); }
    int waitForOpen(int port, int timeoutMs) override { return route(port).waitForOpen(port, timeoutMs); }
    QList<SioNotice> takeNotices(int port) override { return m_network->takeNotices(port); }
    void portTableChanged() override
    {
        m_tableAge.invalidate();
        m_serial->portTableChanged();
    }

    TcpSioBackend &network() { return *m_network; }

private:
    SioBackend &route(int port);
    PortTable table();

    PortTableSource m_ports;
    PortTable m_table;
    QElapsedTimer m_tableAge;
    std::unique_ptr<QtSioBackend> m_serial;
    std::unique_ptr<TcpSioBackend> m_network;
    std::map<int, SioBackend *> m_open;
};

// The backend the console and kv37ctl run on, over their port table.
std::unique_ptr<SystemSio> makeSystemSio(PortTableSource ports);
