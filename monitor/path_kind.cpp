#include "path_kind.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

PathKind pathKind(const QString &path)
{
#ifdef Q_OS_UNIX
    // stat() follows a link to what it names and opens nothing.
    struct stat status {};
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
