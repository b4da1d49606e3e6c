#pragma once

#include "named_settings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// kv37ctl's backup file, as restore reads it: every value checked, and the
// file refused whole, before anything is sent.
namespace BackupFile {

constexpr char kFormat[] = "kv37ctl backup";
constexpr int kVersion = 1;
// A backup is about a kilobyte: a file far larger is none.
constexpr int kLargestBytes = 1 << 20;

struct Step {
    const NamedSetting *setting;
    quint16 word;
};

struct Plan {
    QString error;        // why the file is refused; empty when it is taken
    QList<Step> steps;    // in the register map's order
    QStringList notes;    // what a technician should know before it is written
    QStringList missing;  // the writable settings it holds no value for
    bool ok() const { return error.isEmpty(); }
};

Plan read(const QByteArray &content);

// The first key that an object of a JSON text holds twice, with the keys of
// the objects around it ("settings.offset1"); empty when there is none.
QString doubledKey(const QByteArray &json);

} // namespace BackupFile
