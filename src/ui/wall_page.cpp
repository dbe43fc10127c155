/*
 * Draws the poster wall and the page around it. PosterGrid paints cards straight into a scroll
 * area's viewport. It takes its geometry from WallView::GridGeometry on every use and draws shared
 * layers once per picture size. Posters are decoded off the UI thread, at most two at a time, into
 * a byte-bounded cache. WallPage builds the action buttons, warning and progress lines, search and
 * kind filter. It redraws on the library's changed signal through a zero-interval single-shot
 * timer, and each redraw refilters and hands the result to the grid. Its settings dialog
 * re-renders the folder list whenever the library changes or a folder pick starts or ends.
 */
#include "ui/wall_page.h"

#include "core/app_log.h"
#include "host/host_controller.h"
#include "media/media_check.h"
#include "media/wall_library.h"
#include "ui/dialogs.h"
#include "ui/image_work.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QButtonGroup>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtConcurrent>

// ---- PosterGrid ----

namespace {
// Corner radius in logical pixels; decodes receive it multiplied by the device pixel ratio.
constexpr qreal kCardRadius = 10;
// At most this many poster decodes run at once; pump keeps the rest waiting.
constexpr int kMaxLoads = 2;
} // namespace

PosterGrid::PosterGrid(PosterPath posterPath, QWidget* parent) : QAbstractScrollArea(parent), m_posterPath(std::move(posterPath)) {
    setObjectName(QStringLiteral("posterGrid"));
    setFrameShape(QFrame::NoFrame);
    // Columns always share the full width, so only vertical scrolling is needed.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Tracking lets mouseMoveEvent switch the cursor over cards with no button held.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QAbstractScrollArea { background: transparent; }"));
    // The limit is in bytes, because each insert's cost is the decoded image's byte size.
    m_cache.setMaxCost(kCacheBytes);
}

void PosterGrid::setItems(QList<WallItem> items) {
    m_items = std::move(items);
    // Elided titles are cached by id and dropped with each new list, since a title may have
    // changed; layersFor also drops them when the card size changes.
    m_elided.clear();
    // The scroll range must follow the new count before the repaint.
    relayout();
    viewport()->update();
}

WallView::GridGeometry PosterGrid::geometryNow() const {
    // Cards line up with the search field above; the margin only keeps their corners clear.
    return WallView::GridGeometry::forWidth(viewport()->width(), kCaptionHeight, kMargin);
}

QRect PosterGrid::cardRect(int index) const {
    const WallView::GridGeometry g = geometryNow();
    const int row = index / g.columns, column = index % g.columns;
    // Content y minus the scroll offset gives viewport coordinates.
    return {g.cardX(column), g.cardY(row) - verticalScrollBar()->value(), g.cardWidth, g.cardHeight};
}

int PosterGrid::indexAt(const QPoint& pos) const {
    // Adding the scroll offset turns a viewport point into content coordinates for the geometry's
    // hit test.
    return geometryNow().indexAt(pos.x(), pos.y() + verticalScrollBar()->value(), int(m_items.size()));
}

void PosterGrid::relayout() {
    const WallView::GridGeometry g = geometryNow();
    const int content = g.contentHeight(int(m_items.size()));
    QScrollBar* bar = verticalScrollBar();
    // The maximum is the content beyond one screen, and 0 when everything fits.
    bar->setRange(0, std::max(0, content - viewport()->height()));
    bar->setPageStep(viewport()->height());
    // A quarter card per wheel step, plus one so the step is never zero.
    bar->setSingleStep(g.cardHeight / 4 + 1);
}

void PosterGrid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// The deltas are ignored: paintEvent reads the scroll value itself, so a full repaint is enough.
void PosterGrid::scrollContentsBy(int, int) { viewport()->update(); }

QString PosterGrid::keyOf(const WallItem& item, const QSize& size) const {
    // The poster source and scrape stamp make a re-scraped poster a new entry. The pixel size
    // makes a resize decode afresh.
    return QStringLiteral("%1|%2|%3|%4x%5").arg(item.id, item.posterFrom).arg(item.lastScrape).arg(size.width()).arg(size.height());
}

void PosterGrid::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    const WallView::GridGeometry g = geometryNow();
    const int top = verticalScrollBar()->value();
    // Only rows the dirty rectangle's band touches are walked.
    const auto [first, end] = g.visibleRange(top + event->rect().top(), event->rect().height(), int(m_items.size()));
    // Loads still waiting for cards scrolled away are dropped: only what is in view is decoded.
    if (event->rect() == viewport()->rect()) {
        // Only a full-viewport paint rebuilds the queue and the visible set; a partial repaint
        // adds to them.
        m_waiting.clear();
        m_visibleKeys.clear();
    }
    for (int i = first; i < end; ++i) {
        const QRect card(g.cardX(i % g.columns), g.cardY(i / g.columns) - top, g.cardWidth, g.cardHeight);
        // visibleRange covers whole rows, so cards outside the dirty rectangle are still skipped
        // here.
        if (!card.intersects(event->rect())) continue;
        paintCard(p, m_items[i], card, g);
    }
    // Starts decodes for whatever this paint queued.
    pump();
}

// The parts every card of a size shares are drawn once into pixmaps: the dark panel with its
// film mark, the gradient, the play mark, the three badges. A frame then only places
// pictures and writes two lines of text per card.
const PosterGrid::Layers& PosterGrid::layersFor(const QSize& picture) {
    // The cached layers are reused until the picture size or the device pixel ratio changes.
    if (m_layers.size == picture && m_layers.dpr == devicePixelRatioF()) return m_layers;
    const qreal dpr = devicePixelRatioF();
    auto canvas = [dpr](const QSize& size) {
        // Backed in device pixels but tagged with the ratio, so the pixmap draws at its logical
        // size.
        QPixmap pm(size * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        return pm;
    };
    const QRectF r(QPointF(0, 0), QSizeF(picture));
    // Reset first, so no badge from the previous size survives.
    m_layers = Layers{};
    m_layers.size = picture;
    m_layers.dpr = dpr;
    m_layers.panel = canvas(picture);
    {
        QPainter p(&m_layers.panel);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::kPosterPanel);
        p.drawRoundedRect(r, kCardRadius, kCardRadius);
        // The film mark is a quarter of the width, at most 48.
        const int icon = std::min(48, picture.width() / 4);
        // Above the play mark drawn over the middle, clear of it.
        p.drawPixmap(QRectF(r.center().x() - icon / 2.0, r.center().y() - icon * 2.0, icon, icon).toRect(),
                     Theme::glyph(Theme::Glyph::film, icon, Theme::kMuted));
    }
    m_layers.shade = canvas(picture);
    {
        QPainter p(&m_layers.shade);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient shade(r.topLeft(), r.bottomLeft());
        shade.setColorAt(0.0, Theme::kPosterShadeTop);
        shade.setColorAt(0.55, Theme::kPosterShadeMiddle);
        shade.setColorAt(1.0, Theme::kPosterShadeBottom);
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        p.drawRoundedRect(r, kCardRadius, kCardRadius);
    }
    m_layers.play = canvas(picture);
    {
        QPainter p(&m_layers.play);
        p.setRenderHint(QPainter::Antialiasing);
        // The play mark is a quarter of the width, kept between 28 and 52.
        const int play = std::clamp(picture.width() / 4, 28, 52);
        p.drawPixmap(QPointF(r.center().x() - play / 2.0, r.center().y() - play / 2.0),
                     Theme::glyph(Theme::Glyph::playCircle, play, Theme::kPosterPlayMark));
    }
    QFont bf = font();
    bf.setPixelSize(11);
    bf.setWeight(QFont::DemiBold);
    const QFontMetrics bm(bf);
    // These texts must match WallView::badge: paintCard looks them up by text, and a missing key
    // yields an empty pixmap.
    const std::pair<QString, QColor> badges[] = {{QStringLiteral("剧集"), Theme::kBadgeSeries},
                                                 {QStringLiteral("电影"), Theme::kAccent},
                                                 {QStringLiteral("视频"), Theme::kBadgeVideo}};
    for (const auto& [text, color] : badges) {
        // Badge box: text width plus 12, line height plus 4.
        const QSize size(bm.horizontalAdvance(text) + 12, bm.height() + 4);
        QPixmap pm = canvas(size);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 6, 6);
        p.setFont(bf);
        p.setPen(Theme::kOnAccent);
        p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, text);
        p.end();
        m_layers.badges.insert(text, pm);
    }
    // Elided titles were cut to the old card width.
    m_elided.clear();
    return m_layers;
}

void PosterGrid::paintCard(QPainter& p, const WallItem& item, const QRect& card, const WallView::GridGeometry& g) {
    const QRect picture(card.x(), card.y(), g.cardWidth, g.pictureHeight);
    const Layers& layers = layersFor(picture.size());
    const qreal dpr = devicePixelRatioF();
    // Decodes and cache keys use device pixels so posters stay sharp on high-density screens.
    const QSize pixels(qRound(picture.width() * dpr), qRound(picture.height() * dpr));
    // An empty path, or no path function, leaves the card on the panel and queues nothing.
    const QString path = m_posterPath ? m_posterPath(item) : QString();
    const QPixmap* poster = nullptr;
    if (!path.isEmpty()) {
        const QString key = keyOf(item, pixels);
        // Recorded so a finished decode can tell whether its card is on screen.
        m_visibleKeys.insert(key);
        poster = m_cache.object(key);
        // Queued only if not cached, not failed before and not already running. A failed key is
        // not queued again, but a re-scrape changes lastScrape and so the key.
        if (!poster && !m_failed.contains(key) && !m_running.contains(key)) m_waiting.append({key, path, pixels});
    }
    // The panel stands in until the poster is decoded.
    p.drawPixmap(picture.topLeft(), poster ? *poster : layers.panel);
    // The darkening gradient over the whole picture with the play mark, and the kind badge. A drawn
    // placeholder carries a play mark of its own in the middle: a second one would sit on top of it.
    p.drawPixmap(picture.topLeft(), layers.shade);
    if (!(poster && item.posterFrom == QLatin1String("placeholder"))) p.drawPixmap(picture.topLeft(), layers.play);
    // The kind badge sits 8 pixels in from the picture's top-left corner.
    p.drawPixmap(picture.topLeft() + QPoint(8, 8), layers.badges.value(WallView::badge(item)));
    // Title on one line, year below.
    if (!m_fontsReady) {
        // Fonts are derived once, from the widget's font at first paint.
        m_fontsReady = true;
        m_titleFont = font();
        m_titleFont.setPixelSize(14);
        m_titleFont.setWeight(QFont::DemiBold);
        m_yearFont = font();
        m_yearFont.setPixelSize(12);
    }
    const QFontMetrics tm(m_titleFont);
    // operator[] inserts a null string for a new id, so isNull means the title is not yet elided.
    QString& title = m_elided[item.id];
    if (title.isNull()) title = tm.elidedText(item.title, Qt::ElideRight, g.cardWidth);
    // The caption starts 7 pixels below the picture's last row.
    const int captionTop = picture.bottom() + 7;
    p.setFont(m_titleFont);
    p.setPen(Theme::kText);
    p.drawText(QRect(card.x(), captionTop, g.cardWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, title);
    // Without a year, only the title line is drawn.
    if (item.year) {
        p.setFont(m_yearFont);
        p.setPen(Theme::kMuted);
        p.drawText(QRect(card.x(), captionTop + tm.height() + 1, g.cardWidth, QFontMetrics(m_yearFont).height()), Qt::AlignLeft | Qt::AlignVCenter,
                   *item.year);
    }
}

void PosterGrid::pump() {
    // Fills free slots up to kMaxLoads from the front of the queue.
    while (m_running.size() < kMaxLoads && !m_waiting.isEmpty()) {
        const Load load = m_waiting.takeFirst();
        // The queue can hold one key twice across paints, or a key that finished meanwhile; both
        // are skipped.
        if (m_running.contains(load.key) || m_cache.contains(load.key)) continue;
        m_running.insert(load.key);
        ++m_started;
        // Device-pixel radius, matching the device-pixel size of the decode.
        const qreal radius = kCardRadius * devicePixelRatioF();
        // Parented to the grid and deleted once its result is taken.
        auto* watcher = new QFutureWatcher<QImage>(this);
        connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key = load.key] {
            const QImage image = watcher->result();
            watcher->deleteLater();
            m_running.remove(key);
            // A null image means the decode failed; the key is remembered so paintCard stops
            // queueing it.
            if (image.isNull()) {
                m_failed.insert(key);
            } else {
                auto* pm = new QPixmap(QPixmap::fromImage(image));
                // The ratio is set so the device-pixel image draws at the card's logical size.
                pm->setDevicePixelRatio(devicePixelRatioF());
                // Cost is the byte size, at least 1; past the limit QCache deletes the least
                // recently used pixmaps.
                m_cache.insert(key, pm, qMax<qsizetype>(1, qsizetype(image.sizeInBytes())));
            }
            // Repaint only if the card was on screen at the last paint.
            if (m_visibleKeys.contains(key)) viewport()->update();
            // Refill the slot this load has freed.
            pump();
        });
        // Runs on ImageWork's pool, capturing copies of the path, size and radius.
        watcher->setFuture(QtConcurrent::run(&ImageWork::pool(), [path = load.path, size = load.size, radius] {
            return ImageWork::cover(path, size, radius);
        }));
    }
}

bool PosterGrid::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = indexAt(help->pos());
        // The card's rectangle is given, so the tooltip hides once the mouse leaves that card.
        if (index >= 0) QToolTip::showText(help->globalPos(), WallView::tooltip(m_items[index]), viewport(), cardRect(index));
        else QToolTip::hideText();
        // Consumed here, so the scroll area shows no tooltip of its own.
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void PosterGrid::mouseMoveEvent(QMouseEvent* event) {
    viewport()->setCursor(indexAt(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QAbstractScrollArea::mouseMoveEvent(event);
}

void PosterGrid::mousePressEvent(QMouseEvent* event) {
    // Only a left press records a card; any other button clears it.
    m_pressed = event->button() == Qt::LeftButton ? indexAt(event->position().toPoint()) : -1;
}

void PosterGrid::mouseReleaseEvent(QMouseEvent* event) {
    const int index = indexAt(event->position().toPoint());
    // A click counts only when the left button is released over the same card it was pressed on.
    if (event->button() == Qt::LeftButton && index >= 0 && index == m_pressed) Q_EMIT cardClicked(m_items[index]);
    m_pressed = -1;
}

// ---- WallPage ----

namespace {
// A round 38-pixel text-role button with a 22-pixel icon, tinted on hover.
QPushButton* iconButton(Theme::Glyph glyph, const QString& tip, QWidget* parent) {
    QPushButton* b = Ui::button(QString(), QStringLiteral("text"), parent);
    b->setIcon(QIcon(Theme::glyph(glyph, 22, Theme::kText)));
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tip);
    b->setFixedSize(38, 38);
    b->setStyleSheet(QStringLiteral("QPushButton { border-radius: 19px; } QPushButton:hover { background: %1; }").arg(Theme::css(Theme::kAccentTint)));
    return b;
}

// A progress line: the small spinner and its text.
QWidget* progressRow(QWidget* parent, QLabel** text) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(Theme::sm);
    h->addWidget(new BusyRing(16, row));
    *text = Ui::label(QString(), QStringLiteral("muted"), row);
    h->addWidget(*text, 1);
    return row;
}
} // namespace

WallPage::WallPage(HostController& controller, const UiEnv& env, QWidget* parent)
    : SubPage(QStringLiteral("影视库"), parent, Body::fixed), m_controller(controller), m_wall(controller.wall()), m_env(env) {
    m_scan = iconButton(Theme::Glyph::refresh, QStringLiteral("重新扫描"), this);
    m_rescrape = iconButton(Theme::Glyph::imageSearch, QStringLiteral("重新刮削（无海报/占位封面立即重试）"), this);
    m_settings = iconButton(Theme::Glyph::settings, QStringLiteral("设置"), this);
    for (QPushButton* b : {m_scan, m_rescrape, m_settings}) addAction(b);
    connect(m_scan, &QPushButton::clicked, this, [this] { m_wall.requestScan(); });
    connect(m_rescrape, &QPushButton::clicked, this, [this] { m_wall.rescrapeAll(); });
    connect(m_settings, &QPushButton::clicked, this, [this] { openSettings(); });

    auto* warning = new QFrame(this);
    warning->setObjectName(QStringLiteral("banner"));
    warning->setStyleSheet(QStringLiteral("QFrame#banner { background: %1; border: 1px solid %2; border-radius: 10px; }")
                               .arg(Theme::css(Theme::kBannerWarningBg), Theme::css(Theme::kBannerWarningBorder)));
    auto* wh = new QHBoxLayout(warning);
    wh->setContentsMargins(Theme::md, Theme::sm, Theme::md, Theme::sm);
    wh->addWidget(Ui::icon(int(Theme::Glyph::warning), 18, Theme::kOrange, warning));
    // This banner is shown only while the player is unavailable; redraw toggles it.
    QLabel* warnText = Ui::label(QStringLiteral("影视库播放组件异常（可能被杀毒软件拦截），已禁用播放，请重新安装修复；其余功能不受影响"), QString(), warning);
    warnText->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::css(Theme::kBannerWarningText)));
    wh->addWidget(warnText, 1);
    m_warning = warning;
    content()->addWidget(m_warning);

    m_scanRow = progressRow(this, &m_scanText);
    content()->addWidget(m_scanRow);
    m_scanError = Ui::label(QString(), QStringLiteral("error"), this);
    content()->addWidget(m_scanError);
    m_scrapeRow = progressRow(this, &m_scrapeText);
    content()->addWidget(m_scrapeRow);

    // Search and the kind filter.
    auto* filters = new QHBoxLayout;
    filters->setSpacing(Theme::md);
    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(QStringLiteral("搜索影片标题"));
    m_search->setClearButtonEnabled(true);
    filters->addWidget(m_search, 1);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Trimmed here, because WallView::filtered expects trimmed search text.
        m_searchText = text.trimmed();
        refilter();
    });
    auto* segments = new QFrame(this);
    segments->setObjectName(QStringLiteral("segments"));
    segments->setStyleSheet(QStringLiteral(
        "QFrame#segments { background: %3; border-radius: 10px; }"
        "QFrame#segments QPushButton { background: transparent; border: none; border-radius: 8px; padding: 5px 14px; color: %1; }"
        "QFrame#segments QPushButton:checked { background: %4; color: %2; font-weight: 600; }")
                                .arg(Theme::kMuted.name(), Theme::kAccent.name(), Theme::css(Theme::kSegmentsTrack), Theme::css(Theme::kSurface)));
    auto* sh = new QHBoxLayout(segments);
    sh->setContentsMargins(3, 3, 3, 3);
    sh->setSpacing(2);
    m_kinds = new QButtonGroup(this);
    m_kinds->setExclusive(true);
    for (const QString& kind : WallView::kindFilters()) {
        QPushButton* b = Ui::button(kind, QString(), segments);
        b->setCheckable(true);
        // Only the button matching the starting kind begins checked.
        b->setChecked(kind == m_kind);
        m_kinds->addButton(b);
        sh->addWidget(b);
        // Clicks go through setKindFilter, which also refilters.
        connect(b, &QPushButton::clicked, this, [this, kind] { setKindFilter(kind); });
    }
    filters->addWidget(segments);
    content()->addLayout(filters);

    m_count = Ui::label(QString(), QStringLiteral("muted"), this);
    content()->addWidget(m_count);

    m_stack = new QStackedWidget(this);
    m_grid = new PosterGrid(
        [this](const WallItem& item) { return item.posterFrom == QLatin1String("none") ? QString() : m_wall.posterPathOf(item.id); }, m_stack);
    connect(m_grid, &PosterGrid::cardClicked, this, &WallPage::openItem);
    m_stack->addWidget(m_grid);
    m_empty = new QWidget(m_stack);
    auto* ev = new QVBoxLayout(m_empty);
    ev->setSpacing(Theme::sm);
    ev->addStretch();
    ev->addWidget(Ui::icon(int(Theme::Glyph::videoLibrary), 64, Theme::kGrey, m_empty), 0, Qt::AlignHCenter);
    QLabel* emptyTitle = Ui::label(QStringLiteral("影视库为空"), QStringLiteral("heading"), m_empty);
    m_emptyLine1 = Ui::label(QString(), QStringLiteral("muted"), m_empty);
    m_emptyLine2 = Ui::label(QString(), QStringLiteral("muted"), m_empty);
    for (QLabel* l : {emptyTitle, m_emptyLine1, m_emptyLine2}) {
        l->setAlignment(Qt::AlignCenter);
        ev->addWidget(l);
    }
    ev->addStretch(2);
    m_stack->addWidget(m_empty);
    content()->addWidget(m_stack, 1);

    // The library may announce many changes in a row (a scan's progress): one redraw per turn.
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(0);
    connect(&m_coalesce, &QTimer::timeout, this, &WallPage::redraw);
    // Each changed signal restarts the zero-interval single-shot timer, so a burst within one turn
    // leads to a single redraw on the next.
    connect(&m_wall, &WallLibrary::changed, &m_coalesce, qOverload<>(&QTimer::start));
    // The first state is drawn at once, before any change arrives.
    redraw();
    // An empty library with no scan running starts a scan as soon as the page is built.
    if (!m_wall.scanning() && m_wall.itemCount() == 0) m_wall.requestScan();
}

// The heading is always first, followed by whichever hint lines are visible.
QStringList WallPage::emptyTexts() const {
    QStringList out{QStringLiteral("影视库为空")};
    for (QLabel* l : {m_emptyLine1, m_emptyLine2})
        if (!l->isHidden()) out << l->text();
    return out;
}

void WallPage::setKindFilter(const QString& kind) {
    m_kind = kind;
    // Checks are set by matching text, so a call from code also updates the segments.
    for (QAbstractButton* b : m_kinds->buttons()) b->setChecked(b->text() == kind);
    refilter();
}

void WallPage::redraw() {
    m_scan->setEnabled(!m_wall.scanning());
    m_rescrape->setEnabled(!m_wall.scraping());
    // The environment's check, when set, takes the place of MediaCheck's.
    const bool playable = m_env.playerAvailable ? m_env.playerAvailable() : MediaCheck::playerAvailable();
    m_warning->setVisible(!playable);
    m_scanRow->setVisible(m_wall.scanning());
    // Before any file is found, a generic scanning text is shown instead of a 0/0 count.
    m_scanText->setText(m_wall.scanFound() == 0 ? QStringLiteral("正在扫描目录…")
                                                : QStringLiteral("扫描中 %1/%2（新文件将自动获取封面）").arg(m_wall.scanDone()).arg(m_wall.scanFound()));
    const std::optional<QString> error = m_wall.scanError();
    m_scanError->setVisible(error.has_value());
    m_scanError->setText(error.value_or(QString()));
    m_scrapeRow->setVisible(m_wall.scraping());
    m_scrapeText->setText(m_wall.scrapeTotal() == 0
                              ? QStringLiteral("正在刮削封面…")
                              : QStringLiteral("刮削封面中 %1/%2（约1秒/条，防豆瓣风控）").arg(m_wall.scrapeDone()).arg(m_wall.scrapeTotal()));
    // Ends in refilter so the grid follows the library's current items.
    refilter();
}

void WallPage::refilter() {
    const QList<WallItem> shown = WallView::filtered(m_wall.items(), m_searchText, m_kind);
    m_count->setText(shown.isEmpty() ? QStringLiteral("暂无影片") : QStringLiteral("共 %1 部").arg(shown.size()));
    // Without folders, the hint points to settings and adds the default-folder line.
    const bool hasRoots = !m_wall.roots().isEmpty();
    m_emptyLine1->setText(hasRoots ? QStringLiteral("所选目录中没有视频文件") : QStringLiteral("请点击右上角设置，添加扫描目录"));
    m_emptyLine2->setText(QStringLiteral("（默认扫描当前共享目录）"));
    m_emptyLine2->setVisible(!hasRoots);
    // The cast gives the conditional's two branches a common type.
    m_stack->setCurrentWidget(shown.isEmpty() ? m_empty : static_cast<QWidget*>(m_grid));
    // The grid gets the list even when the empty view is shown.
    m_grid->setItems(shown);
}

void WallPage::openItem(const WallItem& item) {
    const bool playable = m_env.playerAvailable ? m_env.playerAvailable() : MediaCheck::playerAvailable();
    // Playback is refused with a two-second toast while the player is unavailable.
    if (!playable) {
        Ui::toast(this, QStringLiteral("影视库播放组件异常，请重新安装应用后重试"), 2000);
        return;
    }
    AppLog::i(QStringLiteral("wall"), QStringLiteral("影视库播放: ") + item.name);
    Q_EMIT openPlayer(item.path, item.title);
}

void WallPage::addRoot() {
    if (m_picking) return;
    QPointer<WallPage> self(this);  // the folder picker runs an event loop of its own
    m_picking = true;
    Q_EMIT pickingChanged();
    // With no picker in the environment, the folder is empty and nothing is added.
    const QString folder = m_env.pickFolder ? m_env.pickFolder(window(), QStringLiteral("选择扫描目录")) : QString();
    // If the page was destroyed during the pick, no member is touched.
    if (!self) return;
    m_picking = false;
    Q_EMIT pickingChanged();
    if (!folder.isEmpty()) m_wall.addRoot(folder);
}

QDialog* WallPage::openSettings() {
    // Each call builds a new dialog.
    auto* dialog = new PageDialog(window(), QStringLiteral("影视库设置"), 420);
    dialog->setObjectName(QStringLiteral("wallSettingsDialog"));
    dialog->setFixedWidth(420);
    QVBoxLayout* b = dialog->body();
    b->addWidget(Ui::label(QStringLiteral("扫描目录"), QStringLiteral("heading"), dialog));
    auto* roots = new QWidget(dialog);
    roots->setObjectName(QStringLiteral("wallRoots"));
    auto* rootsLayout = new QVBoxLayout(roots);
    rootsLayout->setContentsMargins(0, 0, 0, 0);
    rootsLayout->setSpacing(Theme::xs);
    b->addWidget(roots);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(Theme::sm);
    QPushButton* add = Ui::button(QStringLiteral("添加目录"), QString(), dialog);
    add->setObjectName(QStringLiteral("addRoot"));
    auto* ring = new BusyRing(14, add);
    // The ring is a child of the add button, drawn at its left edge while a pick runs.
    ring->move(10, 0);
    QPushButton* scanNow = Ui::button(QStringLiteral("立即扫描"), QString(), dialog);
    actions->addWidget(add);
    actions->addWidget(scanNow);
    actions->addStretch();
    b->addLayout(actions);
    connect(add, &QPushButton::clicked, this, &WallPage::addRoot);
    connect(scanNow, &QPushButton::clicked, this, [this] { m_wall.requestScan(); });

    auto* visibleRow = new QHBoxLayout;
    auto* visibleTexts = new QVBoxLayout;
    visibleTexts->setSpacing(2);
    visibleTexts->addWidget(Ui::label(QStringLiteral("手机端可见"), QString(), dialog));
    visibleTexts->addWidget(Ui::label(QStringLiteral("关闭后手机端不再显示影视库"), QStringLiteral("muted"), dialog));
    visibleRow->addLayout(visibleTexts, 1);
    auto* visible = new ToggleSwitch(dialog);
    visible->setObjectName(QStringLiteral("phoneVisible"));
    visibleRow->addWidget(visible, 0, Qt::AlignVCenter);
    b->addLayout(visibleRow);
    connect(visible, &QAbstractButton::clicked, this, [this](bool on) { m_wall.setPhoneVisible(on); });

    QPushButton* close = dialog->addButton(QStringLiteral("关闭"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

    // Guarded, so a render after the dialog's deletion returns at once.
    QPointer<PageDialog> guard(dialog);
    auto render = [this, guard, roots, rootsLayout, add, ring, visible] {
        if (!guard) return;
        // The folder rows are rebuilt from scratch on each render, and the old widgets are deleted
        // with their layout items.
        while (QLayoutItem* item = rootsLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const QStringList list = m_wall.roots();
        if (list.isEmpty()) rootsLayout->addWidget(Ui::label(QStringLiteral("未配置扫描目录（默认使用共享目录）"), QStringLiteral("muted"), roots));
        for (const QString& root : list) {
            auto* row = new QFrame(roots);
            row->setObjectName(QStringLiteral("card"));
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(Theme::md, Theme::xs, Theme::xs, Theme::xs);
            h->setSpacing(Theme::sm);
            h->addWidget(Ui::icon(int(Theme::Glyph::folder), 18, Theme::kFolder, row));
            QLabel* path = Ui::label(QString(), QString(), row);
            path->setWordWrap(false);
            path->setToolTip(root);
            path->setText(path->fontMetrics().elidedText(root, Qt::ElideMiddle, 300));
            path->setMinimumWidth(40);
            h->addWidget(path, 1);
            // The last root stays: it can be replaced, not removed, here.
            if (list.size() >= 2) {
                QPushButton* remove = Ui::button(QString(), QStringLiteral("text"), row);
                remove->setObjectName(QStringLiteral("removeRoot"));
                remove->setIcon(QIcon(Theme::glyph(Theme::Glyph::remove, 16, Theme::kMuted)));
                remove->setToolTip(QStringLiteral("移除目录"));
                remove->setFixedSize(30, 30);
                remove->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; border-radius: 15px; padding: 0; }"
                                                     "QPushButton:hover { background: %1; }")
                                      .arg(Theme::css(Theme::kNeutralTint)));
                // Removes by path; the library's changed signal then re-renders the list.
                connect(remove, &QPushButton::clicked, this, [this, root] { m_wall.removeRoot(root); });
                h->addWidget(remove);
            }
            rootsLayout->addWidget(row);
        }
        // While a pick runs, the add button is disabled and padded left to clear the visible ring.
        add->setEnabled(!m_picking);
        ring->setVisible(m_picking);
        // Re-centred on every render, as the button's height may have changed.
        ring->move(10, (add->height() - ring->height()) / 2);
        add->setStyleSheet(m_picking ? QStringLiteral("QPushButton { padding-left: 32px; }") : QString());
        // setChecked does not emit clicked, so this does not call setPhoneVisible again.
        visible->setChecked(m_wall.phoneVisible());
        // The dialog is resized to fit the new rows.
        guard->adjustSize();
    };
    // The dialog is the context, so these connections end when it is deleted.
    connect(&m_wall, &WallLibrary::changed, dialog, render);
    connect(this, &WallPage::pickingChanged, dialog, render);
    render();
    openDialog(dialog);
    return dialog;
}
