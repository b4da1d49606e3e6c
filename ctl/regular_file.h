#pragma once

#include <QString>

// Why a path that exists is no regular file ("a directory", "a FIFO", "a
// device"), or empty when it is one or does not exist. Opening a FIFO or a
// device to read or write a file would block or never end.
QString notARegularFile(const QString &path);
