/*
 * Builds the app's shared widgets and layout helpers. The Ui functions create labels, buttons,
 * cards, icons, QR views and page layouts whose object names select stylesheet rules. toast shows
 * a message near the bottom of a window and records the last one in a static slot for lastToast
 * and clearLastToast. ElidedButton, PairCodeView, ToggleSwitch and BusyRing are small widgets that
 * trim or paint their own content.
 */
#include "ui/ui_kit.h"

#include "ui/qr_image.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace Ui {

namespace {
std::optional<ToastRecord>& lastToastSlot() {
    // As a function-local static, the slot is created on first use and shared by toast, lastToast
    // and clearLastToast.
    static std::optional<ToastRecord> slot;
    return slot;
}
} // namespace

QVBoxLayout* page(QWidget* page) {
    page->setObjectName(QStringLiteral("page"));
    // Without this attribute a plain QWidget does not paint its stylesheet background.
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

QHBoxLayout* topBar(QVBoxLayout* column, int left) {
    // The frame is parented to the column's widget and appended below whatever the column already
    // holds.
    auto* bar = new QFrame(column->parentWidget());
    bar->setObjectName(QStringLiteral("topBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(left, Theme::md, Theme::lg, Theme::md);
    row->setSpacing(Theme::md);
    column->addWidget(bar);
    return row;
}

QLabel* label(const QString& text, const QString& role, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    if (!role.isEmpty()) l->setObjectName(role);
    // Chips stay on one line; every other label wraps, with or without a role.
    l->setWordWrap(role != QLatin1String("chip") && role != QLatin1String("chipMuted"));
    return l;
}

QLabel* selectable(const QString& text, const QString& role, QWidget* parent) {
    QLabel* l = label(text, role, parent);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QPushButton* button(const QString& text, const QString& role, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (!role.isEmpty()) b->setObjectName(role);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QFrame* card(QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setObjectName(QStringLiteral("card"));
    return f;
}

QLabel* icon(int glyph, int size, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(Theme::glyph(static_cast<Theme::Glyph>(glyph), size, color));
    l->setFixedSize(size, size);
    return l;
}

QLabel* qrView(const QString& payload, int size, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedSize(size, size);
    l->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(Theme::css(Theme::kQrLight)));
    // Drawn at twice the size so it stays sharp on high-density screens.
    const QImage image = qrImage(payload, 8);
    // When no image can be made, the label shows only its light background.
    if (!image.isNull()) {
        // The image is scaled to twice the size with FastTransformation so module edges stay hard.
        // With a device pixel ratio of 2 it still displays at size by size.
        QPixmap pm = QPixmap::fromImage(image.scaled(size * 2, size * 2, Qt::KeepAspectRatio, Qt::FastTransformation));
        pm.setDevicePixelRatio(2.0);
        l->setPixmap(pm);
    }
    // The payload stays readable as a property even when there is no pixmap.
    l->setProperty("qrPayload", payload);
    return l;
}

void toast(QWidget* anchor, const QString& text, int ms) {
    // The toast is recorded before the anchor check, so a null anchor still leaves lastToast set.
    lastToastSlot() = ToastRecord{text, ms};
    if (!anchor) return;
    QWidget* window = anchor->window();
    // One message at a time: a new one replaces the one still shown.
    for (QLabel* old : window->findChildren<QLabel*>(QStringLiteral("toast"), Qt::FindDirectChildrenOnly)) old->deleteLater();
    auto* l = new QLabel(text, window);
    l->setObjectName(QStringLiteral("toast"));
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    // The width is capped at the window width minus xxl on each side, but never below 200.
    l->setMaximumWidth(std::max(200, window->width() - 2 * Theme::xxl));
    l->adjustSize();
    // Centred horizontally, xxl above the bottom edge.
    l->move((window->width() - l->width()) / 2, window->height() - l->height() - Theme::xxl);
    l->raise();
    l->show();
    // The timer is bound to the label, so a label already replaced is not touched again.
    QTimer::singleShot(ms, l, &QObject::deleteLater);
}

std::optional<ToastRecord> lastToast() { return lastToastSlot(); }
void clearLastToast() { lastToastSlot().reset(); }

} // namespace Ui

void ElidedButton::setFullText(const QString& text) {
    m_full = text;
    setToolTip(text);
    // The full text stays on the tooltip and in a property, since the visible text may be cut.
    setProperty("fullText", text);
    elide();
}

// The layout may make the button as narrow as it likes: the text follows by eliding.
QSize ElidedButton::minimumSizeHint() const { return {80, QPushButton::minimumSizeHint().height()}; }

void ElidedButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // The text is elided again after every resize, because the room changes with the width.
    elide();
}

void ElidedButton::elide() {
    // The padding of the button's style on both sides.
    const int room = std::max(40, width() - 2 * Theme::lg);
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideMiddle, room);
    // setText is skipped when the elided text is unchanged.
    if (shown != text()) setText(shown);
}

PairCodeView::PairCodeView(QWidget* parent) : QWidget(parent) {
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(Theme::sm);
    h->addWidget(Ui::label(QStringLiteral("配对码"), QStringLiteral("muted"), this));
    m_code = Ui::selectable(QString(), QString(), this);
    m_code->setObjectName(QStringLiteral("pairCode"));
    m_code->setWordWrap(false);
    m_code->setStyleSheet(QStringLiteral("font-weight: 700; letter-spacing: 1px;"));
    h->addWidget(m_code);
    m_copy = Ui::button(QStringLiteral("复制"), QStringLiteral("text"), this);
    m_copy->setToolTip(QStringLiteral("复制配对码"));
    h->addWidget(m_copy);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        // Copies the code as last set by setCode.
        QApplication::clipboard()->setText(m_code->text());
        Ui::toast(this, QStringLiteral("已复制"), 1000);
    });
}

void PairCodeView::setCode(const QString& code) { m_code->setText(code); }

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // The size is fixed to the size hint, so layouts never stretch the switch.
    setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor track = isChecked() ? Theme::kAccent : Theme::kInactive;
    // When disabled, the track keeps its colour at an alpha of 110 out of 255.
    if (!isEnabled()) track.setAlpha(110);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // The knob's diameter is the track height minus 4, inset 2 px. It sits at the right when
    // checked and at the left otherwise.
    const qreal d = r.height() - 4;
    const qreal x = isChecked() ? r.right() - d - 2 : r.left() + 2;
    p.setBrush(Theme::kOnAccent);
    p.drawEllipse(QRectF(x, r.top() + 2, d, d));
}

BusyRing::BusyRing(int size, QWidget* parent) : QWidget(parent), m_arc(Theme::kAccent), m_track(Theme::kRingTrack) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BusyRing::setColors(const QColor& arc, const QColor& track) {
    m_arc = arc;
    m_track = track;
    update();
}

void BusyRing::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen width is an eighth of the size, and the circle is inset by that much. For 32 px,
    // that gives 4 px pens on a 24 px circle.
    const qreal w = width() / 8.0;
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    p.setPen(QPen(m_track, w));
    p.drawEllipse(r);
    p.setPen(QPen(m_arc, w, Qt::SolidLine, Qt::RoundCap));
    // Qt angles are in sixteenths of a degree. The arc covers 100°, and its start moves clockwise
    // as m_angle grows.
    p.drawArc(r, -m_angle * 16, 100 * 16);
}

void BusyRing::timerEvent(QTimerEvent*) {
    // At 12° per 40 ms tick, the ring makes a full turn every 30 ticks, which is 1.2 s.
    m_angle = (m_angle + 12) % 360;
    update();
}

void BusyRing::showEvent(QShowEvent*) {
    // The timer runs only while the ring is shown, and an m_timer of 0 means none is running.
    if (!m_timer) m_timer = startTimer(40);
}

void BusyRing::hideEvent(QHideEvent*) {
    if (m_timer) killTimer(m_timer);
    m_timer = 0;
}
