#pragma once

#include "files/transfer_item.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// The texts and the selection rules of the transfers and local directory pages, free of
// widgets so they are tested as tables.
namespace PageFormat {
// "1023 B", "1.5 KB", "1.0 MB", "1.00 GB": binary steps, one decimal below a GiB, two from it.
QString size(qint64 bytes);
// "今天 09:05" when `time` falls on today's date (as `now` tells it), else "03-07 21:40".
QString time(const QDateTime& time, const QDateTime& now);
} // namespace PageFormat

namespace TransferRow {
// "{clientName} · 手机 → 电脑  3.0 MB / 10.0 MB  1.2 MB/s": who, which way, the amounts.
QString detailLine(const TransferItem& item);
// The connection label of a record: the live label while it runs, else what it ended on.
QString connLabel(const TransferItem& item, const QString& liveLabel);
// "完成 {time}" for a finished or failed record with an end time, else "".
QString endText(const TransferItem& item, const QDateTime& now);
} // namespace TransferRow

// The transfers page's selection: a mode and the ids chosen in it. Records removed while
// selected stay counted until the mode ends.
class TransferSelection {
public:
    bool active() const { return m_active; }
    const QSet<QString>& ids() const { return m_ids; }
    int count() const { return int(m_ids.size()); }
    bool contains(const QString& id) const { return m_ids.contains(id); }

    // A long press: outside the mode, enters it with that record chosen; in it, nothing.
    void longPress(const QString& id);
    // A tap: in the mode, toggles the record; outside it, nothing.
    void tap(const QString& id);
    // "全选": none when exactly all are chosen already, else all.
    void toggleAll(const QStringList& allIds);
    // "取消", a deletion done, or the list emptied: the mode ends and the choice is forgotten.
    void leave();

private:
    bool m_active = false;
    QSet<QString> m_ids;
};
