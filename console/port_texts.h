#pragma once

#include "sio.h"

#include <QString>
#include <QStringList>

// What the window tells the technician about ports: monitor entries for
// ports that would not open, and the tool tip that names a port's adapter.

// Whether a port that failed this way while the port list was made is worth
// an entry: it exists, and the technician can do something about it.
bool worthTellingAtStart(int reason);

// One monitor entry (several lines): the ports (as portLabel gives them),
// why they would not open (an sio result) and what to do. settingsFile is
// where the "Ports" mapping lives; atStart adds, where the advice does not
// imply it, that the list is made at start, so the program must start again.
QString openFailureEntry(const QStringList &ports, int reason, const QString &settingsFile,
                         bool atStart = false);

// The monitor entry for what a network gateway's transport told: a
// connection that failed or ended, or a reply dropped for a header that did
// not fit. port: as portLabel gives it.
QString lineNoticeEntry(const SioNotice &notice, const QString &port, const QString &settingsFile);

// Device path, maker, product and serial number, one per line, as far as
// they are known; empty when nothing is. A gateway: its address and protocol.
QString portToolTip(const SioPortInfo &info);
