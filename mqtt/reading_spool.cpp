/*
 * Keeps a queue of messages in numbered segment files, with one writer at the end and one reader
 * that follows it. append() writes to the newest segment; take() hands lines out and notes each in
 * m_flight until acknowledge() marks it. From those marks updateAcked() derives m_acked, and
 * forgetAcknowledged() deletes the segments that lie wholly below it. Between calls the first
 * segment's number <= m_acked <= m_readSeq <= m_end. open() has to succeed before append() or
 * take() does anything; it rebuilds these numbers from the file names, the last segment's line
 * count and the delivered file.
 */
#include "reading_spool.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <algorithm>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <io.h>
#endif

namespace {

constexpr qint64 kReadChunk = 64 * 1024;
// Segments small enough that the bound drops a sixteenth at a time, and
// large enough that a busy line does not make a file a second.
constexpr qint64 kSmallestSegment = 1024;
constexpr qint64 kLargestSegment = 4 * 1024 * 1024;
const char kSuffix[] = ".spool";
const char kDeliveredName[] = "delivered";

// Returns false in every case, so that a caller can report and leave in one statement; error may
// be null.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

void syncToDisk(QFile &file)
{
#if defined(Q_OS_UNIX)
    if (file.isOpen())
        ::fdatasync(file.handle());
#elif defined(Q_OS_WIN)
    // handle() is a C runtime descriptor there; _commit() flushes it to the disk.
    if (file.isOpen())
        ::_commit(file.handle());
#else
    file.flush();
#endif
}

// Counts line ends, not lines: a torn tail without '\n' adds nothing, so it gets no message
// number.
qint64 countLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    qint64 lines = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kReadChunk);
        if (chunk.isEmpty())
            break;
        lines += chunk.count('\n');
    }
    return lines;
}

} // namespace

// A limit of 16 MiB gives segments of 1 MiB; below 16 KiB the floor of 1024 bytes holds, above 64
// MiB the cap of 4 MiB.
ReadingSpool::ReadingSpool(QString dir, qint64 limitBytes)
    : m_dir(std::move(dir))
    , m_limit(limitBytes)
    , m_segmentTarget(std::clamp(limitBytes / 16, kSmallestSegment, kLargestSegment))
{
}

ReadingSpool::~ReadingSpool()
{
    close();
}

// Padded to 16 digits so that sorting by name, as open() does, is sorting by number.
QString ReadingSpool::pathOf(qint64 first) const
{
    return m_dir + QStringLiteral("/%1").arg(first, 16, 10, QLatin1Char('0')) + QLatin1String(kSuffix);
}

bool ReadingSpool::open(QString *error)
{
    close();
    m_segments.clear();
    m_flight.clear();
    m_bytes = 0;
    m_end = 0;
    m_dropped = 0;
    m_readSegment = -1;

    if (!QDir().mkpath(m_dir))
        return fail(error, QStringLiteral("cannot make the spool folder %1").arg(m_dir));
    const QDir dir(m_dir);
    m_lock = std::make_unique<QLockFile>(dir.filePath(QStringLiteral("lock")));
    // Does not wait. The lock comes before the folder is listed, because the steps after it delete
    // and create files there.
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        m_lock->getLockInfo(&pid, &host, &application);
        m_lock.reset();
        return fail(error, QStringLiteral("the spool folder %1 is in use by another program (%2, process %3)").arg(m_dir, application).arg(pid));
    }
    const QStringList names = dir.entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        bool ok = false;
        // sizeof counts the terminating zero too, hence the - 1.
        const qint64 first = name.chopped(int(sizeof kSuffix) - 1).toLongLong(&ok);
        if (!ok || first < 0)
            continue;
        const qint64 size = QFileInfo(dir.filePath(name)).size();
        // A run that appended nothing leaves such a file. Its number is still free, and
        // startSegment() may use the same name again.
        if (size == 0) {
            QFile::remove(dir.filePath(name));
            continue;
        }
        m_segments.push_back({first, size});
        m_bytes += size;
    }

    qint64 delivered = 0;
    QFile deliveredFile(dir.filePath(QLatin1String(kDeliveredName)));
    if (deliveredFile.open(QIODevice::ReadOnly))
        delivered = qMax(qint64(0), deliveredFile.read(32).trimmed().toLongLong());

    if (m_segments.empty()) {
        m_end = delivered;
    } else {
        const Segment last = m_segments.back();
        // Only the last segment has to be counted: where an earlier one ends follows from the name
        // of the next.
        const qint64 lines = countLines(pathOf(last.first));
        if (lines == 0) {
            // Only a torn line: nothing in it, and its name is the next segment's.
            QFile::remove(pathOf(last.first));
            m_bytes -= last.bytes;
            m_segments.pop_back();
        }
        m_end = last.first + lines;
    }
    // The saved number can lie outside what is on disk. With segments from 100 and an end of 250,
    // a saved 40 (the rest dropped since) becomes 100, and a saved 300 becomes 250.
    m_acked = std::clamp(delivered, m_segments.empty() ? m_end : m_segments.front().first, m_end);
    // The value as read, not the clamped one, so that the next sync() writes the file if clamping
    // changed it.
    m_savedAcked = delivered;

    // The reader starts at the first message not acknowledged.
    for (auto it = m_segments.rbegin(); it != m_segments.rend(); ++it) {
        // With segments 0, 100 and 200 and m_acked 130, this picks 100 and steps over 30 lines.
        // readLine() does not advance by itself, so the loop moves the offset.
        if (it->first <= m_acked) {
            seekRead(it->first, 0, it->first);
            for (qint64 seq = it->first; seq < m_acked; ++seq) {
                const QByteArray line = readLine();
                if (!line.endsWith('\n'))
                    break;
                m_readOffset += line.size();
            }
            break;
        }
    }
    m_readSeq = m_acked;

    if (!startSegment(error)) {
        m_lock.reset();
        return false;
    }
    // No old segment to read: the reader opens the file that is being written and follows it.
    if (m_readSegment < 0)
        seekRead(m_segments.back().first, 0, m_end);
    m_open = true;
    // Works only after startSegment(): the last segment is never deleted, so an old one that is
    // fully delivered can go once a new one stands behind it.
    forgetAcknowledged();
    return true;
}

void ReadingSpool::close()
{
    if (!m_open)
        return;
    // Must run while m_open is still set, or sync() returns at once. The lock goes last, so that
    // another program cannot enter before the delivered number is written.
    sync();
    m_write.close();
    m_read.close();
    m_readSegment = -1;
    m_open = false;
    m_lock.reset();
}

bool ReadingSpool::startSegment(QString *error)
{
    if (m_write.isOpen()) {
        // sync() reaches only the file m_write has open, so the old segment must go to the disk
        // before it is closed.
        if (m_unsynced)
            syncToDisk(m_write);
        m_unsynced = false;
        m_write.close();
    }
    m_write.setFileName(pathOf(m_end));
    if (!m_write.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return fail(error, QStringLiteral("cannot write the spool file %1: %2").arg(m_write.fileName(), m_write.errorString()));
    m_segments.push_back({m_end, 0});
    return true;
}

bool ReadingSpool::append(const QByteArray &topic, const QByteArray &payload, QString *error)
{
    if (!m_open)
        return fail(error, QStringLiteral("the spool in %1 is not open").arg(m_dir));
    if (topic.isEmpty() || topic.contains('\t') || topic.contains('\n') || payload.contains('\n'))
        return fail(error, QStringLiteral("a message with a tab or a line end in its topic, or a line end in its payload"));
    // Checked before the write, so a segment can pass the target by its last message, but a
    // message is never split over two files.
    if (m_segments.back().bytes >= m_segmentTarget && !startSegment(error))
        return false;

    QByteArray line;
    line.reserve(topic.size() + payload.size() + 2);
    line.append(topic).append('\t').append(payload).append('\n');
    const qint64 written = m_write.write(line);
    if (written != line.size()) {
        // Taken first, because startSegment() reopens m_write and the error text would be lost.
        const QString reason = m_write.errorString();
        // A torn line would be read as a message: cut it off, and go on in a new file.
        m_write.resize(m_segments.back().bytes);
        QString ignored;
        startSegment(&ignored);
        return fail(error, QStringLiteral("cannot write the spool file %1: %2").arg(m_write.fileName(), reason));
    }
    m_segments.back().bytes += line.size();
    m_bytes += line.size();
    ++m_end;
    m_unsynced = true;
    // The segment being written stays even if it alone exceeds the limit.
    while (m_bytes > m_limit && m_segments.size() > 1)
        dropOldest();
    return true;
}

// Needs at least two segments. With the oldest at 100, the next at 200 and m_acked at 130, it
// counts 70 messages as dropped.
void ReadingSpool::dropOldest()
{
    const Segment old = m_segments.front();
    const qint64 next = m_segments[1].first;
    if (m_acked < next)
        m_dropped += next - m_acked;
    // Closed before the removal, since Windows does not delete a file that is held open this way.
    if (m_readSegment == old.first) {
        m_read.close();
        m_readSegment = -1;
    }
    QFile::remove(pathOf(old.first));
    m_bytes -= old.bytes;
    m_segments.pop_front();
    // A late acknowledgement for one of these then finds no entry and is ignored.
    while (!m_flight.empty() && m_flight.front().seq < next)
        m_flight.pop_front();
    if (m_readSegment < 0 || m_readSeq < next)
        seekRead(next, 0, next);
    updateAcked();
}

// Acknowledgements may come out of order. With 10, 11 and 12 in flight, 11 alone leaves m_acked at
// 10; then 10 moves it to 12, and 12 moves it to m_readSeq.
void ReadingSpool::updateAcked()
{
    while (!m_flight.empty() && m_flight.front().acked)
        m_flight.pop_front();
    m_acked = m_flight.empty() ? m_readSeq : m_flight.front().seq;
}

void ReadingSpool::forgetAcknowledged()
{
    while (m_segments.size() > 1 && m_acked >= m_segments[1].first) {
        const Segment old = m_segments.front();
        // The reader can only be at its end.
        if (m_readSegment == old.first)
            seekRead(m_segments[1].first, 0, m_segments[1].first);
        QFile::remove(pathOf(old.first));
        m_bytes -= old.bytes;
        m_segments.pop_front();
    }
}

// offset must be the start of line seq in that segment. The buffer is emptied even if the file
// stays open, because the new offset may lie before it.
void ReadingSpool::seekRead(qint64 segment, qint64 offset, qint64 seq)
{
    if (m_readSegment != segment || !m_read.isOpen()) {
        m_read.close();
        m_read.setFileName(pathOf(segment));
        m_read.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_readSegment = segment;
    }
    m_readOffset = offset;
    m_readSeq = seq;
    m_readBuffer.clear();
    m_readBufferOffset = offset;
}

// Leaves m_readOffset alone: the caller adds the line's size once it accepts the line. A result
// without '\n' means that no whole line is there yet; at the end of the newest segment a later
// call reads on from the same place.
QByteArray ReadingSpool::readLine()
{
    for (;;) {
        const qint64 start = m_readOffset - m_readBufferOffset;
        const qsizetype end = m_readBuffer.indexOf('\n', start);
        if (end >= 0)
            return m_readBuffer.mid(start, end - start + 1);
        if (start > 0) {
            m_readBuffer.remove(0, start);
            m_readBufferOffset = m_readOffset;
        }
        if (!m_read.isOpen() || !m_read.seek(m_readBufferOffset + m_readBuffer.size()))
            return m_readBuffer;
        const QByteArray more = m_read.read(kReadChunk);
        if (more.isEmpty())
            return m_readBuffer;
        m_readBuffer.append(more);
    }
}

QVector<ReadingSpool::Entry> ReadingSpool::take(int max)
{
    QVector<Entry> entries;
    if (!m_open)
        return entries;
    while (entries.size() < max && m_readSeq < m_end) {
        if (m_readSegment < 0)
            break;
        const QByteArray line = readLine();
        if (!line.endsWith('\n')) {
            // The end of a segment, or a line torn by a crash: on to the next segment, if any.
            auto next = std::upper_bound(m_segments.begin(), m_segments.end(), m_readSegment,
                                         [](qint64 first, const Segment &segment) { return first < segment.first; });
            // Without a next segment the loop must end here, or it would read the same tail
            // forever.
            if (next == m_segments.end())
                break;
            // Numbering restarts from the segment's name, so a torn line does not shift the
            // numbers after it.
            seekRead(next->first, 0, next->first);
            continue;
        }
        const qint64 lineStart = m_readOffset;
        m_readOffset += line.size();
        const qint64 seq = m_readSeq++;
        const qsizetype tab = line.indexOf('\t');
        if (tab <= 0)
            continue;  // not ours: skipped, never sent
        // For "t/a<tab>21.5\n", size 9 and tab 3, the payload is 4 bytes from position 4: the 2
        // takes off the tab and the line end.
        entries.append({seq, line.left(tab), line.mid(tab + 1, line.size() - tab - 2)});
        m_flight.push_back({seq, m_readSegment, lineStart, false});
    }
    // Also moves m_acked past skipped lines, which never enter m_flight.
    updateAcked();
    return entries;
}

void ReadingSpool::acknowledge(qint64 seq)
{
    // The search relies on take() adding entries in rising order. A number already settled,
    // dropped or rewound is ignored.
    auto it = std::lower_bound(m_flight.begin(), m_flight.end(), seq,
                               [](const Flight &flight, qint64 wanted) { return flight.seq < wanted; });
    if (it == m_flight.end() || it->seq != seq)
        return;
    it->acked = true;
    updateAcked();
    forgetAcknowledged();
}

void ReadingSpool::rewind()
{
    if (m_flight.empty())
        return;
    // The front entry is unacknowledged, as updateAcked() removes the others there. Later ones
    // that were acknowledged are handed out again: with 10 open and 11 done, both return.
    const Flight first = m_flight.front();
    m_flight.clear();
    seekRead(first.segment, first.offset, first.seq);
    updateAcked();
}

bool ReadingSpool::sync(QString *error)
{
    if (!m_open)
        return true;
    // Messages go to the disk before the delivered number, so that the number does not get ahead
    // of them in a crash.
    if (m_unsynced) {
        syncToDisk(m_write);
        m_unsynced = false;
    }
    if (m_acked != m_savedAcked)
        return writeDelivered(error);
    return true;
}

bool ReadingSpool::writeDelivered(QString *error)
{
    // QSaveFile replaces the old file only at commit(), so a crash leaves the old number or the
    // new one, not half of one.
    QSaveFile file(m_dir + QLatin1Char('/') + QLatin1String(kDeliveredName));
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    file.write(QByteArray::number(m_acked) + '\n');
    if (!file.commit())
        return fail(error, QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    // Set only after the commit, so that the next sync() tries again after a failure.
    m_savedAcked = m_acked;
    return true;
}
