#pragma once

#include <QString>

// What a path names, for a file that is written or read whole (a record, a
// backup): a regular file, nothing yet, or something else (a device, a FIFO,
// a folder) that must never be opened for it: a FIFO blocks in open() and a
// device can be read forever.
enum class PathKind { Absent, RegularFile, NotRegular };

PathKind pathKind(const QString &path);

// A regular file, or a path where one may be created.
inline bool isRegularFileOrNew(const QString &path)
{
    return pathKind(path) != PathKind::NotRegular;
}

// What a path that exists and is no regular file is, in words ("a directory",
// "a FIFO", "a device"); empty for a regular file or a path that does not exist.
QString notARegularFile(const QString &path);
