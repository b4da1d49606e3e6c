#pragma once

#include "line_framing.h"

#include <QList>
#include <QString>
#include <QVector>
#include <optional>

// One line of a plant: a port (a COM name, a device, a gateway), how it is
// framed, and the addresses of its modules, under a name that the record,
// the broker's topics and the bus view know it by.
struct PlantLine {
    QString name;
    QString port;
    LineFraming framing;
    QVector<int> addresses;
};

// Reads a plant file: INI, a section per line named after the line, with the
// keys port, baud, parity, stop-bits (defaults 9600, none, 1) and addresses
// ("1-32", "1,2,5-7"). nullopt, with what is wrong in *error (the file, the
// line and the key), for an unknown key, a bad value, a port named twice, a
// key outside a line, or no line at all.
std::optional<QList<PlantLine>> readPlantFile(const QString &path, QString *error);

// A line's name where none is given: its port ("COM3", "ttyUSB0",
// "192.168.1.50_502"), without the characters a topic or a record cannot carry.
QString lineNameOfPort(const QString &port);
// Whether a name can stand for a line in a topic and a record: 1 to 64
// printable characters, none of / + # , or a space.
bool isLineName(const QString &name);
