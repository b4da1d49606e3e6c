/*
 * Sends each call for a port number to the network or the serial backend and remembers, from a
 * successful open until the close, which one took it. Both backends read the port table through
 * the one-second cache here.
 */
#include "system_sio.h"

SystemSio::SystemSio(PortTableSource ports)
    : m_ports(std::move(ports))
{
    m_serial = std::make_unique<QtSioBackend>([this] { return table(); });
    m_network = std::make_unique<TcpSioBackend>([this] { return table(); });
}

SystemSio::~SystemSio() = default;

PortTable SystemSio::table()
{
    // A port list walks 100 numbers at once: read the table once for it.
    if (!m_tableAge.isValid() || m_tableAge.elapsed() > 1000) {
        m_table = m_ports ? m_ports() : PortTable();
        m_tableAge.start();
    }
    return m_table;
}

SioBackend &SystemSio::route(int port)
{
    // Open ports come before the table: a mapping edited meanwhile must not send their calls to
    // the other backend.
    const auto it = m_open.find(port);
    if (it != m_open.end())
        return *it->second;
    if (GatewayAddress::isGatewayName(table().value(port)))
        return *m_network;
    return *m_serial;
}

int SystemSio::sio_open(int port)
{
    SioBackend &backend = route(port);
    const int r = backend.sio_open(port);
    if (r == SioOk)
        m_open[port] = &backend;
    return r;
}

int SystemSio::sio_close(int port)
{
    const int r = route(port).sio_close(port);
    m_open.erase(port);
    return r;
}

std::unique_ptr<SystemSio> makeSystemSio(PortTableSource ports)
{
    return std::make_unique<SystemSio>(std::move(ports));
}
