/*
 * Sorts a path by what the file system holds there, without opening it, and words the refusal for
 * a person. The wording starts from the same classification, so an empty string means either a
 * regular file or nothing found.
 */
#include "path_kind.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

QString notARegularFile(const QString &path)
{
    if (pathKind(path) != PathKind::NotRegular)
        return QString();
    if (QFileInfo(path).isDir())
        return QStringLiteral("a directory");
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
    // Also the answer when the path vanished after the first look, and off Unix for whatever is
    // not a directory.
    return QStringLiteral("not a regular file");
}

PathKind pathKind(const QString &path)
{
#ifdef Q_OS_UNIX
    // stat() follows a link to what it names and opens nothing.
    struct stat status {};
    // Any failure counts as absent: a dangling link, or a folder that may not be searched.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return PathKind::Absent;  // whatever open() finds then, it says why itself
    return S_ISREG(status.st_mode) ? PathKind::RegularFile : PathKind::NotRegular;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return PathKind::Absent;
    return info.isFile() ? PathKind::RegularFile : PathKind::NotRegular;
#endif
}
