/*
 * Stands in for the window in tests of the command handlers, keeping the controls' state in plain
 * maps. A test fills the maps through apply(), runs a handler, then reads what it changed,
 * prompted and sent from the lists.
 */
#pragma once

#include "commands.h"

#include <QList>
#include <QMap>
#include <QStringList>

// The window as the handlers see it. Every change is logged as name='text' or name@position.
class FakeForm : public CommandForm
{
public:
    FakeForm()
    {
        // The handlers see these list lengths; a control not named here counts 0 entries.
        counts = {{"sensor_type", 11}, {"DACch", 2}, {"DAC_MODE", 2},
                  {"usart_PS", 3}, {"usart_stop", 3}, {"bt", 12}};
    }

    QString text(const QString &control) const override { return texts.value(control); }
    // A list with no stored position reports -1, as a Qt combo box does when nothing is selected.
    int position(const QString &control) const override { return positions.value(control, -1); }
    int count(const QString &control) const override { return counts.value(control, 0); }
    void setText(const QString &control, const QString &text) override
    {
        texts[control] = text;
        changes << control + "='" + text + "'";
    }
    void setPosition(const QString &control, int position) override
    {
        positions[control] = position;
        changes << control + "@" + QString::number(position);
    }
    void prompt(const QString &message) override { prompts << message; }
    void send(int code, const QString &request) override
    {
        // Both lists grow together, so codes[i] belongs to requests[i].
        codes << code;
        requests << request;
    }

    // "name=text" sets a text box, "name@3" selects a list position.
    void apply(const QStringList &inputs)
    {
        // Writes straight to the maps, so a test's own inputs don't appear in changes.
        for (const QString &input : inputs) {
            const int at = input.indexOf('@');
            const int eq = input.indexOf('=');
            // Whichever sign comes first decides, so a text may contain the other: "a=b@c" stores
            // the text "b@c" for a.
            if (eq > 0 && (at < 0 || eq < at))
                texts[input.left(eq)] = input.mid(eq + 1);
            else
                positions[input.left(at)] = input.mid(at + 1).toInt();
        }
    }

    QMap<QString, QString> texts;
    QMap<QString, int> positions;
    QMap<QString, int> counts;
    QStringList changes;
    QStringList prompts;
    QList<int> codes;
    QStringList requests;
};
