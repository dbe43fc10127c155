/*
 * Turns transfer records into the strings shown on their tiles and keeps the rules of the
 * selection mode. PageFormat formats sizes and times, and TransferRow builds each tile's lines
 * from a TransferItem using them. TransferSelection holds a mode flag and a set of ids that only
 * its four handlers change.
 */
#include "ui/transfers_logic.h"

namespace PageFormat {

QString size(qint64 bytes) {
    constexpr qint64 kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes < kKiB) return QStringLiteral("%1 B").arg(bytes);
    // 1536 bytes gives 1536 / 1024 = 1.5, shown as "1.5 KB".
    if (bytes < kMiB) return QStringLiteral("%1 KB").arg(double(bytes) / kKiB, 0, 'f', 1);
    // The GiB test comes before the MB return, so 2^30 bytes and more read "1.00 GB" and never as
    // a four-digit MB value.
    if (bytes >= kGiB) return QStringLiteral("%1 GB").arg(double(bytes) / kGiB, 0, 'f', 2);
    return QStringLiteral("%1 MB").arg(double(bytes) / kMiB, 0, 'f', 1);
}

QString time(const QDateTime& time, const QDateTime& now) {
    const QString hm = time.toString(QStringLiteral("HH:mm"));
    // Only the calendar dates are compared, so 00:10 today reads "今天 00:10" while 23:50 yesterday
    // gets its month and day.
    if (time.date() == now.date()) return QStringLiteral("今天 ") + hm;
    return time.toString(QStringLiteral("MM-dd ")) + hm;
}

} // namespace PageFormat

namespace TransferRow {

QString detailLine(const TransferItem& item) {
    QString line;
    if (!item.clientName.isEmpty()) line += item.clientName + QStringLiteral(" · ");
    // Any direction other than "upload" counts as computer to phone.
    line += item.direction == QLatin1String("upload") ? QStringLiteral("手机 → 电脑") : QStringLiteral("电脑 → 手机");
    line += QStringLiteral("  ");
    // A finished record shows only its total. Any other status shows transferred over total, plus
    // the speed when one is known.
    if (item.status == QLatin1String("done")) {
        line += PageFormat::size(item.total);
    } else {
        line += PageFormat::size(item.transferred) + QStringLiteral(" / ") + PageFormat::size(item.total);
        if (!item.speed.isEmpty()) line += QStringLiteral("  ") + item.speed;
    }
    return line;
}

QString connLabel(const TransferItem& item, const QString& liveLabel) {
    if (item.status == QLatin1String("transferring")) return liveLabel;
    if (item.connType == QLatin1String("relay")) return QStringLiteral("服务器中转");
    if (item.connType == QLatin1String("direct")) return QStringLiteral("P2P直连");
    return {};
}

QString endText(const TransferItem& item, const QDateTime& now) {
    const bool ended = item.status == QLatin1String("done") || item.status == QLatin1String("error");
    // A failed record gets the same "完成" text as a finished one. A record without an end time gets
    // none.
    if (!ended || !item.endTime) return {};
    return QStringLiteral("完成 ") + PageFormat::time(*item.endTime, now);
}

} // namespace TransferRow

void TransferSelection::longPress(const QString& id) {
    if (m_active) return;
    m_active = true;
    m_ids = {id};
}

void TransferSelection::tap(const QString& id) {
    if (!m_active) return;
    // remove returns false when the id was absent, so one call both unchecks and checks.
    if (!m_ids.remove(id)) m_ids.insert(id);
}

void TransferSelection::toggleAll(const QStringList& allIds) {
    const QSet<QString> all(allIds.begin(), allIds.end());
    // Chosen ids whose records are no longer listed make the sets differ, so the press chooses all
    // instead of clearing.
    m_ids = m_ids == all ? QSet<QString>() : all;
}

void TransferSelection::leave() {
    m_active = false;
    m_ids.clear();
}
