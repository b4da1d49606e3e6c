#include "csv_record.h"

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

QString temperature(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'f', 1) : QString();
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

QString CsvRecord::header()
{
    return QStringLiteral("time,ch1_c,ch2_c,module_c,status");
}

QString CsvRecord::formatRow(const PollRow &row)
{
    // A status naming two faults has a comma of its own: it must stay one field.
    return QStringList{timeText(row.time), temperature(row.ch1), temperature(row.ch2), temperature(row.module),
                       QString(row.status).replace(QLatin1Char(','), QLatin1Char(';'))}
        .join(QLatin1Char(','));
}

QString CsvRecord::defaultFileName(const QDateTime &now)
{
    return QStringLiteral("kv37-%1.csv").arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

CsvRecord::~CsvRecord()
{
    close();
}

bool CsvRecord::fail(Error error, const QString &text)
{
    m_error = error;
    m_errorString = text;
    m_file.close();
    return false;
}

bool CsvRecord::open(const QString &path, Mode mode)
{
    close();
    m_rows = 0;
    m_error = Error::None;
    m_errorString.clear();
    m_file.setFileName(path);

    bool newFile = true;
    QIODevice::OpenMode flags = QIODevice::WriteOnly | QIODevice::Text;
    if (QFile::exists(path)) {
        switch (mode) {
        case Mode::CreateNew:
            return fail(Error::Exists, QStringLiteral("file exists"));
        case Mode::Overwrite:
            flags |= QIODevice::Truncate;
            break;
        case Mode::AppendOrCreate: {
            QFile existing(path);
            if (!existing.open(QIODevice::ReadOnly | QIODevice::Text))
                return fail(Error::CannotOpen, existing.errorString());
            if (QString::fromUtf8(existing.readLine()).trimmed() != header())
                return fail(Error::NotARecord, QStringLiteral("not a record of this program"));
            flags |= QIODevice::Append;
            newFile = false;
            break;
        }
        }
    } else {
        flags |= QIODevice::NewOnly;
    }
    if (!m_file.open(flags))
        return fail(Error::CannotOpen, m_file.errorString());
    if (newFile && !writeLine(header()))
        return false;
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

bool CsvRecord::writeLine(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    if (m_file.write(bytes) != bytes.size() || !m_file.flush())
        return fail(Error::CannotWrite, m_file.errorString());
    // On the disk, not only in the system's cache: a power cut loses at most this row.
#ifdef Q_OS_WIN
    const int synced = ::_commit(m_file.handle());
#else
    const int synced = ::fsync(m_file.handle());
#endif
    if (synced != 0 && errno != EINVAL)  // EINVAL: a device that cannot sync, such as a pipe
        return fail(Error::CannotWrite, QString::fromLocal8Bit(strerror(errno)));
    return true;
}

void CsvRecord::close()
{
    if (m_file.isOpen())
        m_file.close();
}
