#pragma once

#include "bus_poller.h"

#include <QFrame>
#include <QList>
#include <optional>

class QLabel;

// How a state shows: its words and its tile's background.
struct BusStateLook {
    BusState state;
    const char *words;  // untranslated: show through the "BusTile" context
    const char *colour;
};
// In the order the legend shows them.
const QList<BusStateLook> &busStateLooks();
const BusStateLook &busStateLook(BusState state);

// One module's tile: address, id, CH1, CH2, module temperature, the age of
// its last good reading, in the colour of its state.
class BusTile : public QFrame
{
    Q_OBJECT

public:
    BusTile(int address, QWidget *parent = nullptr);

    int address() const { return m_address; }
    BusState state() const { return m_state; }
    // Whether its module can go to the main window: only on the main window's own line.
    void setConfigurable(bool configurable);
    void setReading(const BusReading &reading);
    // Seconds since its last good reading, nowTick on the reading's clock.
    void showAge(quint32 nowTick);
    QString text() const;  // what it says, line by line
    // The width a tile needs in font for its widest texts (address 247, id
    // 65535, the longest state): no tile's text is cut off in either language.
    static int widthNeeded(const QFont &font);

signals:
    void trendAsked(int address);
    void configureAsked(int address);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The tile's three texts, one form for what it shows and what it is sized for.
    static QString titleText(int address, const QString &id);
    static QString valuesText(const QString &ch1, const QString &ch2, const QString &module);
    static QString ageText(BusState state, const QString &age);

    int m_address;
    bool m_configurable = true;
    BusState m_state = BusState::Waiting;
    std::optional<quint32> m_lastGoodTick;
    QLabel *m_title;
    QLabel *m_values;
    QLabel *m_age;
};
