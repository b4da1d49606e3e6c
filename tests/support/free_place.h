#pragma once

#include <QApplication>
#include <QString>
#include <QTest>
#include <QWidget>

// What is wrong with where `button` sits in `window`: outside it, over another
// of its controls, or not next after `before` in the tab order; empty when nothing is.
inline QString freePlaceFault(QWidget *window, QWidget *button, QWidget *before)
{
    if (!button->isVisible())
        return QStringLiteral("not shown");
    const QRect area = button->geometry();
    if (!window->rect().contains(area))
        return QStringLiteral("outside the window");
    for (QWidget *other : window->findChildren<QWidget *>()) {
        if (other != button && other->isVisible() && other->parentWidget() == window
            && other->geometry().intersects(area))
            return QStringLiteral("over ") + other->objectName();
    }
    if (!QTest::qWaitForWindowActive(window))
        return QStringLiteral("the window is not active");
    before->setFocus();
    if (!QTest::qWaitFor([before] { return QApplication::focusWidget() == before; }))
        return QStringLiteral("the control before it takes no focus");
    QTest::keyClick(before, Qt::Key_Tab);
    if (QApplication::focusWidget() != button)
        return QStringLiteral("not next in the tab order");
    return QString();
}
