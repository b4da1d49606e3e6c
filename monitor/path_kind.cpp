#include "path_kind.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#elif defined(Q_OS_WIN)
#include <QRegularExpression>
#endif

#ifdef Q_OS_WIN
namespace {

// Windows opens these names as devices in any folder and with any
// extension (NUL, COM1.csv), and \\.\ names a device outright.
bool isWindowsDevice(const QString &path)
{
    if (path.startsWith(QLatin1String("\\\\.\\")) || path.startsWith(QLatin1String("//./")))
        return true;
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    return device.match(QFileInfo(path).fileName().trimmed()).hasMatch();
}

} // namespace
#endif

QString notARegularFile(const QString &path)
{
    if (pathKind(path) != PathKind::NotRegular)
        return QString();
    if (QFileInfo(path).isDir())
        return QStringLiteral("a directory");
#ifdef Q_OS_WIN
    if (isWindowsDevice(path))
        return QStringLiteral("a device");
#endif
#ifdef Q_OS_UNIX
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        if (S_ISFIFO(status.st_mode))
            return QStringLiteral("a FIFO");
        if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
            return QStringLiteral("a device");
        if (S_ISSOCK(status.st_mode))
            return QStringLiteral("a socket");
    }
#endif
    return QStringLiteral("not a regular file");
}

PathKind pathKind(const QString &path)
{
#ifdef Q_OS_UNIX
    // stat() follows a link to what it names and opens nothing.
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return PathKind::Absent;  // whatever open() finds then, it says why itself
    return S_ISREG(status.st_mode) ? PathKind::RegularFile : PathKind::NotRegular;
#else
#ifdef Q_OS_WIN
    if (isWindowsDevice(path))
        return PathKind::NotRegular;
#endif
    const QFileInfo info(path);
    if (!info.exists())
        return PathKind::Absent;
    return info.isFile() ? PathKind::RegularFile : PathKind::NotRegular;
#endif
}
