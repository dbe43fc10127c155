#pragma once

#include <QObject>

// Announces that a system switch of this program (auto-start at logon, automatic logon) was changed, by
// whoever changed it: the start-up check, the window's own switches or a phone. Views that show a switch
// read its state again on this signal instead of trusting what they read when they opened.
class SystemSwitches : public QObject {
    Q_OBJECT
public:
    static SystemSwitches& instance();
    void announce() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
};
