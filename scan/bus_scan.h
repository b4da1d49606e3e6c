#pragma once

#include "modbus_link.h"

#include <QList>
#include <QVector>
#include <functional>
#include <optional>

// What one address of a scan gave: anything but silence.
struct ScanAnswer {
    int address = 0;
    Reply reply;
    // It came after its deadline, while a later address was asked.
    bool late = false;

    // An exception still shows a module at that address; a bad reply does not.
    bool isModule() const { return reply.ok() || reply.status == ReplyStatus::Exception; }
    std::optional<quint16> id() const
    {
        return reply.ok() ? std::optional<quint16>(reply.word(0)) : std::nullopt;
    }
};

// Reads one register (the module's id) of each address in turn over an open
// link, at the link's framing and deadline, and tells each answer as it
// comes. An answer that comes after its deadline still shows its module:
// the link knows it by its station. Blocks; needs no event loop. The stop
// flag ends it between two addresses, and a lost port ends it at once.
class BusScan
{
public:
    struct Observer {
        // Before each request: addresses tried so far, of how many, modules found so far.
        std::function<void(int tried, int total, int found)> trying;
        // After each address that answered anything.
        std::function<void(const ScanAnswer &answer)> answered;
    };

    BusScan(ModbusLink &link, quint16 reg);

    void setObserver(Observer observer) { m_observer = std::move(observer); }
    void setStop(std::function<bool()> stop) { m_stop = std::move(stop); }

    // The modules found, in the order of `addresses`.
    QList<ScanAnswer> run(const QVector<int> &addresses);
    // How long a scan of `count` addresses takes at most at the link's
    // framing, deadline and retries.
    int longestMs(int count) const;
    bool stopped() const { return m_stopped; }

private:
    bool stopRequested() const { return m_stop && m_stop(); }

    ModbusLink &m_link;
    quint16 m_reg;
    Observer m_observer;
    std::function<bool()> m_stop;
    bool m_stopped = false;
};
