#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>
#include <deque>
#include <memory>

class QLockFile;

// Messages waiting for the broker, in order, in a folder of their own, so
// that neither an outage nor a restart of the program loses them.
//
// Each message is one line "TOPIC<tab>PAYLOAD\n" appended to the newest
// segment file, named by the number of its first message
// (0000000000001234.spool); the file "delivered" holds the number of the
// first message not acknowledged yet. A segment wholly acknowledged is
// deleted; past the size bound the oldest segment goes, acknowledged or not,
// and its messages are counted as dropped. Nothing is ever rewritten.
//
// Appends reach the operating system at once and the disk at sync(), which
// the owner calls about once a second: a crash of the program loses nothing,
// a crash of the machine at most the last second. An open starts a new
// segment, so that a line torn by a crash is never continued; it is skipped.
// One program at a time: a lock file in the folder keeps a second out.
// Not thread-safe: the owner locks.
class ReadingSpool
{
public:
    struct Entry {
        qint64 seq = 0;
        QByteArray topic;    // below the prefix
        QByteArray payload;
    };

    ReadingSpool(QString dir, qint64 limitBytes);
    ~ReadingSpool();
    ReadingSpool(const ReadingSpool &) = delete;
    ReadingSpool &operator=(const ReadingSpool &) = delete;

    // Takes up what a previous run left; the error names the folder or file,
    // or says that another program is using it.
    bool open(QString *error);
    bool isOpen() const { return m_open; }
    // Syncs and records how far delivery got.
    void close();

    // false, with the reason, when the disk refused it. A topic must not hold
    // a tab or a line end, nor a payload a line end.
    bool append(const QByteArray &topic, const QByteArray &payload, QString *error = nullptr);
    // Up to max messages not handed out yet, oldest first. They stay queued
    // until acknowledged.
    QVector<Entry> take(int max);
    void acknowledge(qint64 seq);
    // After a lost connection: the next take() starts again at the first
    // message not acknowledged.
    void rewind();
    bool sync(QString *error = nullptr);

    qint64 queued() const { return m_end - m_acked; }
    qint64 inFlight() const { return qint64(m_flight.size()); }
    qint64 dropped() const { return m_dropped; }
    qint64 bytes() const { return m_bytes; }
    qint64 limitBytes() const { return m_limit; }
    qint64 segmentBytes() const { return m_segmentTarget; }
    QString dir() const { return m_dir; }

private:
    struct Segment {
        qint64 first = 0;
        qint64 bytes = 0;
    };
    struct Flight {
        qint64 seq;
        qint64 segment;  // its segment's first
        qint64 offset;   // where its line begins
        bool acked;
    };

    QString pathOf(qint64 first) const;
    bool startSegment(QString *error);
    void dropOldest();
    void forgetAcknowledged();
    void updateAcked();
    void seekRead(qint64 segment, qint64 offset, qint64 seq);
    // The next whole line of the segment being read, its end included; empty at its end.
    QByteArray readLine();
    bool writeDelivered(QString *error);

    QString m_dir;
    qint64 m_limit;
    qint64 m_segmentTarget;
    bool m_open = false;
    std::unique_ptr<QLockFile> m_lock;
    std::deque<Segment> m_segments;  // oldest first; the last is written
    qint64 m_bytes = 0;
    qint64 m_end = 0;        // the number the next message gets
    qint64 m_acked = 0;      // the first message not acknowledged
    qint64 m_dropped = 0;
    qint64 m_savedAcked = -1;
    bool m_unsynced = false;
    QFile m_write;

    // Reading: the segment, the offset of the next line and its number.
    QFile m_read;
    qint64 m_readSegment = -1;
    qint64 m_readOffset = 0;
    qint64 m_readSeq = 0;
    QByteArray m_readBuffer;         // bytes of the segment from m_readBufferOffset on
    qint64 m_readBufferOffset = 0;
    std::deque<Flight> m_flight;     // handed out, in order, up to the first unacknowledged
};
