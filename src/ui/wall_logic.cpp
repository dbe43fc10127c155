/*
 * Pure functions behind the poster wall: the kind filter's labels, filtering and ordering of
 * items, badge and tooltip texts, and the grid arithmetic that PosterGrid uses to size, hit-test
 * and cull cards. Every result is computed from the arguments alone, with no state kept between
 * calls.
 */
#include "ui/wall_logic.h"

#include <algorithm>

namespace WallView {

QStringList kindFilters() {
    return {QStringLiteral("全部"), QStringLiteral("电影"), QStringLiteral("剧集"), QStringLiteral("其他")};
}

QList<WallItem> filtered(const QList<WallItem>& items, const QString& search, const QString& kind) {
    // A kind outside the three, such as "全部" or an unknown label, leaves type empty and filters
    // nothing by kind.
    QString type;
    if (kind == QStringLiteral("电影")) type = QStringLiteral("movie");
    else if (kind == QStringLiteral("剧集")) type = QStringLiteral("tv");
    else if (kind == QStringLiteral("其他")) type = QStringLiteral("other");
    QList<WallItem> out;
    out.reserve(items.size());
    for (const WallItem& item : items) {
        if (!type.isEmpty() && item.type != type) continue;
        // An empty search matches everything; otherwise the text must appear in the title or in
        // the file name.
        if (!search.isEmpty() && !item.title.contains(search, Qt::CaseInsensitive) && !item.name.contains(search, Qt::CaseInsensitive))
            continue;
        out.append(item);
    }
    // Stable, so items with equal mtime keep the order they came in.
    std::stable_sort(out.begin(), out.end(), [](const WallItem& a, const WallItem& b) { return a.mtime > b.mtime; });
    return out;
}

QString badge(const WallItem& item) {
    if (item.type == QLatin1String("tv")) return QStringLiteral("剧集");
    if (item.type == QLatin1String("movie")) return QStringLiteral("电影");
    // Any type other than tv and movie gets the generic badge.
    return QStringLiteral("视频");
}

QString tooltip(const WallItem& item) {
    // The year is appended only when it is present and not empty.
    if (item.year && !item.year->isEmpty()) return QStringLiteral("%1 (%2)").arg(item.title, *item.year);
    return item.title;
}

GridGeometry GridGeometry::forWidth(int width, int captionHeight, int margin) {
    GridGeometry g;
    g.margin = margin;
    // At least 1, even when the width is smaller than both margins.
    const int inner = std::max(1, width - 2 * margin);
    // The fewest columns that keep every card within the widest allowed.
    g.columns = std::max(1, (inner + kGap + kMaxCardWidth - 1) / (kMaxCardWidth + kGap));
    while ((inner - (g.columns - 1) * kGap) / g.columns > kMaxCardWidth) ++g.columns;
    g.cardWidth = std::max(1, (inner - (g.columns - 1) * kGap) / g.columns);
    // Integer 2:3 ratio: 183 wide gives 274 high.
    g.cardHeight = g.cardWidth * 3 / 2;
    // The picture takes what the caption leaves, at least 1.
    g.pictureHeight = std::max(1, g.cardHeight - captionHeight);
    return g;
}

int GridGeometry::contentHeight(int count) const {
    const int r = rows(count);
    // No rows gives no height, margins included.
    return r == 0 ? 0 : 2 * margin + r * cardHeight + (r - 1) * kGap;
}

int GridGeometry::indexAt(int x, int y, int count) const {
    // Points left of or above the margin miss. Past the last column, or in the gap after a card,
    // also miss. So does a row beyond the last card, through index >= count.
    if (x < margin || y < margin) return -1;
    const int column = (x - margin) / (cardWidth + kGap);
    const int row = (y - margin) / (cardHeight + kGap);
    if (column >= columns || x - cardX(column) >= cardWidth || y - cardY(row) >= cardHeight) return -1;
    const int index = row * columns + column;
    return index < count ? index : -1;
}

std::pair<int, int> GridGeometry::visibleRange(int top, int height, int count) const {
    const int pitch = cardHeight + kGap;
    // Rows are counted from the band's edges less the margin. With pitch 288, top 300 and height
    // 600, rows 0 to 3 are covered. The end can overshoot by a row and is clamped to count.
    const int firstRow = std::max(0, (top - margin) / pitch);
    const int lastRow = std::max(0, (top + height - margin) / pitch);
    const int first = std::min(count, firstRow * columns);
    const int end = std::min(count, (lastRow + 1) * columns);
    return {first, end};
}

} // namespace WallView
