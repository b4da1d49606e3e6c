#include "csv_record.h"
#include "path_kind.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// The longest incomplete last row that is cut away when a record goes on:
// a row is some 60 bytes, and nothing reads more of a file than this to decide.
constexpr qint64 kTailBytes = 4096;

QString temperature(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'f', 1) : QString();
}

struct ErrorWords {
    int code;
    const char *english;
    const char *chinese;
};

// Failures a record meets on a full, broken or read-only disk, in a person's words.
const ErrorWords kErrorWords[] = {
    {ENOSPC, "no space left on the device", QT_TRANSLATE_NOOP("CsvRecord", "磁盘空间已满")},
#ifdef EDQUOT
    {EDQUOT, "the disk quota is used up", QT_TRANSLATE_NOOP("CsvRecord", "磁盘配额已用完")},
#endif
    {EFBIG, "the file is larger than the file system or the user may have", QT_TRANSLATE_NOOP("CsvRecord", "文件超过允许的大小")},
    {EIO, "input/output error: the disk or the device failed", QT_TRANSLATE_NOOP("CsvRecord", "磁盘读写错误")},
    {EROFS, "the file system is read-only", QT_TRANSLATE_NOOP("CsvRecord", "文件系统为只读")},
    {EACCES, "permission denied", QT_TRANSLATE_NOOP("CsvRecord", "没有写入权限")},
    {ENOENT, "no such folder", QT_TRANSLATE_NOOP("CsvRecord", "文件夹不存在")},
};

const ErrorWords *wordsFor(int code)
{
    for (const ErrorWords &words : kErrorWords) {
        if (words.code == code)
            return &words;
    }
    return nullptr;
}

qint64 writeAll(QFile &file, const QByteArray &bytes)
{
    return file.write(bytes);
}

} // namespace

QString CsvRecord::timeText(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QStringList CsvRecord::readingColumns()
{
    return {QStringLiteral("time"), QStringLiteral("ch1_c"), QStringLiteral("ch2_c"), QStringLiteral("module_c"),
            QStringLiteral("status")};
}

QString CsvRecord::header()
{
    return readingColumns().join(QLatin1Char(','));
}

QString CsvRecord::formatRow(const PollRow &row)
{
    // A status naming two faults has a comma of its own: it must stay one field.
    return QStringList{timeText(row.time), temperature(row.ch1), temperature(row.ch2), temperature(row.module),
                       QString(row.status).replace(QLatin1Char(','), QLatin1Char(';'))}
        .join(QLatin1Char(','));
}

QStringList CsvRecord::busColumns()
{
    QStringList columns = readingColumns();
    columns.insert(1, QStringLiteral("address"));
    return columns;
}

QString CsvRecord::formatBusRow(int address, const PollRow &row)
{
    QString line = formatRow(row);
    const int afterTime = int(line.indexOf(QLatin1Char(',')));
    return line.insert(afterTime + 1, QString::number(address) + QLatin1Char(','));
}

QStringList CsvRecord::plantColumns()
{
    QStringList columns = busColumns();
    columns.insert(1, QStringLiteral("line"));
    return columns;
}

QString CsvRecord::formatPlantRow(const QString &line, int address, const PollRow &row)
{
    QString text = formatBusRow(address, row);
    const int afterTime = int(text.indexOf(QLatin1Char(',')));
    // A line's name holds no comma (the plant file refuses one).
    return text.insert(afterTime + 1, line + QLatin1Char(','));
}

bool CsvRecord::append(const QString &line, int address, const PollRow &row)
{
    if (!m_file.isOpen())
        return false;
    if (!writeLine(formatPlantRow(line, address, row)))
        return false;
    ++m_rows;
    return true;
}

bool CsvRecord::append(int address, const PollRow &row)
{
    if (!m_file.isOpen())
        return false;
    if (!writeLine(formatBusRow(address, row)))
        return false;
    ++m_rows;
    return true;
}

QString CsvRecord::defaultFileName(const QDateTime &now)
{
    return QStringLiteral("kv37-%1.csv").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

CsvRecord::CsvRecord(QStringList columns, WriteFn write)
    : m_header(columns.join(QLatin1Char(',')))
    , m_write(write ? std::move(write) : WriteFn(writeAll))
{
}

CsvRecord::~CsvRecord()
{
    close();
}

QString CsvRecord::errorStringChinese() const
{
    const ErrorWords *words = wordsFor(m_errorCode);
    return words ? QCoreApplication::translate("CsvRecord", words->chinese) : m_errorString;
}

bool CsvRecord::fail(Error error, int code, const QString &fallback)
{
    m_error = error;
    m_errorCode = code;
    const ErrorWords *words = wordsFor(code);
    m_errorString = words ? QString::fromLatin1(words->english) : fallback;
    m_file.close();
    return false;
}

bool CsvRecord::open(const QString &path, Mode mode)
{
    close();
    m_rows = 0;
    m_size = 0;
    m_cutBytes = 0;
    m_unsynced = false;
    m_sinceSync.invalidate();
    m_error = Error::None;
    m_errorCode = 0;
    m_errorString.clear();
    m_file.setFileName(path);

    // Before any open(): a FIFO would block it, a device would take rows for ever.
    switch (pathKind(path)) {
    case PathKind::NotRegular:
        return fail(Error::NotAFile, 0, QStringLiteral("not a regular file (a device, a FIFO or a folder)"));
    case PathKind::RegularFile:
        if (mode == Mode::CreateNew)
            return fail(Error::Exists, EEXIST, QStringLiteral("file exists"));
        if (mode == Mode::AppendOrCreate)
            return continueRecord(path);
        break;
    case PathKind::Absent:
        break;
    }

    // Unbuffered: a failed write shows at once, with the system's reason.
    const bool create = !QFile::exists(path);
    QIODevice::OpenMode flags = QIODevice::WriteOnly | QIODevice::Unbuffered;
    flags |= create ? QIODevice::NewOnly : QIODevice::Truncate;
    errno = 0;
    if (!m_file.open(flags))
        return fail(Error::CannotOpen, errno, m_file.errorString());
    if (!writeLine(m_header)) {
        // Not even the header fitted: a file this record made is not left behind.
        if (create)
            QFile::remove(path);
        return false;
    }
    return true;
}

// Goes on with an existing record: its first line must be our header, and
// an incomplete last row (a write cut short by a full disk or a power cut)
// is cut away so that the next row does not join it. Reads a bounded head
// and tail only.
bool CsvRecord::continueRecord(const QString &path)
{
    errno = 0;
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return fail(Error::CannotOpen, errno, m_file.errorString());
    const qint64 size = m_file.size();
    const QByteArray headerLine = m_header.toUtf8() + '\n';
    const QByteArray head = m_file.read(headerLine.size() + 1);
    const bool ours = head.startsWith(headerLine) || head.startsWith(m_header.toUtf8() + "\r\n");
    // Only the start of our header: a record whose header never got whole.
    if (!ours && size < headerLine.size() && headerLine.startsWith(head)) {
        if (!m_file.resize(0))
            return fail(Error::CannotWrite, errno, m_file.errorString());
        m_cutBytes = size;
        return writeLine(m_header);
    }
    if (!ours) {
        m_file.close();
        m_error = Error::NotARecord;
        m_errorString = QStringLiteral("not a record of this program");
        return false;
    }

    // From the header's own line break on, so that a first row cut short is found too.
    const qint64 headerBreak = head.startsWith(headerLine) ? headerLine.size() - 1 : headerLine.size();
    const qint64 tailStart = qMax<qint64>(headerBreak, size - kTailBytes);
    QByteArray tail;
    if (m_file.seek(tailStart))
        tail = m_file.read(size - tailStart);
    if (tail.size() != size - tailStart)
        return fail(Error::CannotOpen, errno, m_file.errorString());
    m_size = size;
    if (!tail.endsWith('\n')) {
        const qint64 lastBreak = tail.lastIndexOf('\n');
        if (lastBreak < 0) {
            m_file.close();
            m_error = Error::NotARecord;
            m_errorString = QStringLiteral("not a record of this program (its last line is too long for a row)");
            return false;
        }
        m_size = tailStart + lastBreak + 1;
        m_cutBytes = size - m_size;
        errno = 0;
        if (!m_file.resize(m_size))
            return fail(Error::CannotWrite, errno, m_file.errorString());
    }
    return true;
}

bool CsvRecord::append(const PollRow &row)
{
    if (!m_file.isOpen())
        return false;
    if (!writeLine(formatRow(row)))
        return false;
    ++m_rows;
    return true;
}

bool CsvRecord::appendFields(QStringList fields)
{
    if (!m_file.isOpen())
        return false;
    for (QString &field : fields)
        field.replace(QLatin1Char(','), QLatin1Char(';'));
    if (!writeLine(fields.join(QLatin1Char(','))))
        return false;
    ++m_rows;
    return true;
}

bool CsvRecord::writeLine(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    int code = 0;
    if (!m_file.seek(m_size)) {
        code = errno;
    } else {
        errno = 0;
        if (m_write(m_file, bytes) != bytes.size())
            code = errno ? errno : EIO;
    }
    // On the disk, not only in the system's cache: a power cut loses at most
    // this row, or the rows of the sync interval.
    m_unsynced = true;
    if (code == 0 && (m_syncIntervalMs <= 0 || !m_sinceSync.isValid() || m_sinceSync.elapsed() >= m_syncIntervalMs))
        code = sync();
    if (code == 0) {
        m_size += bytes.size();
        return true;
    }
    const QString why = QString::fromLocal8Bit(std::strerror(code));
    // Whatever part of the row got to the file goes again: the file ends in a complete row.
    m_file.resize(m_size);
    return fail(Error::CannotWrite, code, why);
}

int CsvRecord::sync()
{
    m_sinceSync.start();
    m_unsynced = false;
    errno = 0;
#ifdef Q_OS_WIN
    const int synced = ::_commit(m_file.handle());
#else
    const int synced = ::fsync(m_file.handle());
#endif
    if (synced != 0 && errno != EINVAL)  // EINVAL: a file that cannot sync
        return errno;
    return 0;
}

void CsvRecord::close()
{
    if (m_file.isOpen()) {
        if (m_unsynced)
            sync();
        m_file.close();
    }
}
