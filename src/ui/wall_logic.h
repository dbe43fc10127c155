#pragma once

#include "media/wall_item.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

// The poster wall's rules without widgets: which cards show, in which order, and how the grid
// divides its width.
namespace WallView {

// The kind filter's choices, in the segmented control's order.
QStringList kindFilters();  // "全部", "电影", "剧集", "其他"

// The cards shown: the kind filter ("电影" → "movie", "剧集" → "tv", "其他" → "other", "全部" all),
// then the search text (already trimmed) found in the title or the file name ignoring letter
// case, newest modification first.
QList<WallItem> filtered(const QList<WallItem>& items, const QString& search, const QString& kind);

// "剧集", "电影" or "视频".
QString badge(const WallItem& item);
// "{title} ({year})", or the title alone.
QString tooltip(const WallItem& item);

// The grid: as many columns as fit with cards at most 230 wide and 14 apart, the cards sharing
// the width; each card is 2 wide by 3 high, its picture above a caption of `captionHeight`.
struct GridGeometry {
    static constexpr int kMaxCardWidth = 230;
    static constexpr int kGap = 14;
    int columns = 1;
    int cardWidth = 0;
    int pictureHeight = 0;
    int cardHeight = 0;
    int margin = 0;

    static GridGeometry forWidth(int width, int captionHeight, int margin = kGap);
    int rows(int count) const { return columns > 0 ? (count + columns - 1) / columns : 0; }
    int contentHeight(int count) const;
    // The card's box in content coordinates.
    int cardX(int column) const { return margin + column * (cardWidth + kGap); }
    int cardY(int row) const { return margin + row * (cardHeight + kGap); }
    // The index of the card at a point of the content, or -1 (gaps and margins).
    int indexAt(int x, int y, int count) const;
    // The first and one-past-the-last index of the cards a band of the content touches.
    std::pair<int, int> visibleRange(int top, int height, int count) const;
};

} // namespace WallView
