/*
 * Turns the Theme colour constants into the application's look. css writes a colour in style-sheet
 * syntax, styleSheet fills one template with those colours, and apply installs that sheet with the
 * font and the window icon. glyph paints each icon with QPainter onto a transparent
 * double-resolution pixmap, with every shape placed as a fraction of the requested size. appIcon
 * assembles the program icon from the app glyph at several sizes. Nothing is cached, so each call
 * paints again.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

namespace Theme {

QString css(const QColor& color) {
    if (color.alpha() == 255) return color.name();
    // Qt style sheets take rgba() alpha as an integer from 0 to 255, the same range
    // QColor::alpha() returns, so it is passed on unchanged. kToast, with alpha 230, becomes
    // "rgba(31, 41, 55, 230)", while opaque kAccent becomes "#2563eb".
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

// The colour is taken by value, so the caller's colour keeps its alpha and only the returned copy
// changes.
QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

QString styleSheet() {
    // The markers %1 to %16 follow the order of the single arg call's arguments; for example %3 is
    // kSurface and %7 is kAccent. That one call replaces every occurrence of a marker, which is
    // why %3 and %4 recur across rules. Chip rules repeat their selector under QFrame#card because
    // QFrame#card QLabel is more specific than QLabel#chip and would otherwise turn a chip's
    // background transparent inside a card.
    return QStringLiteral(R"(
QWidget { color: %1; font-size: 14px; }
QMainWindow, QWidget#page { background: %2; }
QDialog { background: %3; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QFrame#card { background: %3; border: 1px solid %4; border-radius: 12px; }
QFrame#card QLabel { background: transparent; border: none; }
QFrame#topBar { background: %3; border: none; border-bottom: 1px solid %4; }
QFrame#statusBar { background: %3; border: none; border-top: 1px solid %4; }
QFrame#banner { background: %9; border: 1px solid %10; border-radius: 12px; }
QFrame#banner QLabel { background: transparent; }
QLabel#title { font-size: 22px; font-weight: 600; }
QLabel#heading { font-size: 16px; font-weight: 600; }
QLabel#muted { color: %5; font-size: 13px; }
QLabel#error { color: %6; }
QLabel#code { font-size: 28px; font-weight: 700; letter-spacing: 4px; color: %7; }
QLabel#chip, QFrame#card QLabel#chip { background: %11; color: %7; border-radius: 10px; padding: 2px 8px; font-size: 12px; }
QLabel#chipMuted, QFrame#card QLabel#chipMuted { background: %12; color: %5; border-radius: 10px; padding: 2px 8px; font-size: 12px; }
QLabel#toast { background: %13; color: %14; border-radius: 8px; padding: 8px 16px; }
QPushButton { background: %3; border: 1px solid %4; border-radius: 8px; padding: 7px 16px; min-height: 20px; }
QPushButton:hover { border-color: %7; }
QPushButton::menu-indicator { image: none; width: 0; }
QPushButton:disabled { color: %8; background: %15; }
QPushButton#primary { background: %7; color: %14; border: none; font-weight: 600; padding: 10px 20px; }
QPushButton#primary:disabled { background: %16; color: %14; }
QPushButton#text { background: transparent; border: none; color: %7; padding: 4px 8px; }
QPushButton#text:disabled { color: %8; }
QPushButton#danger { color: %6; }
QLineEdit { background: %3; border: 1px solid %4; border-radius: 8px; padding: 7px 10px; }
QLineEdit:focus { border-color: %7; }
QMenu { background: %3; border: 1px solid %4; padding: 4px; }
QMenu::item { padding: 6px 20px; border-radius: 6px; }
QMenu::item:selected { background: %11; color: %1; }
QRadioButton, QCheckBox { spacing: 8px; }
)")
        .arg(css(kText), css(kBackground), css(kSurface), css(kBorder), css(kMuted), css(kRed), css(kAccent), css(kGrey),
             css(kBannerErrorBg), css(kBannerErrorBorder), css(kAccentTint), css(kNeutralTint), css(kToast), css(kOnAccent),
             css(kButtonDisabled), css(kPrimaryDisabled));
}

void apply(QApplication& app) {
    QFont font = app.font();
    // Noto Sans CJK carries the Chinese texts; the family list keeps Latin text in the same face.
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"), QStringLiteral("Microsoft YaHei"),
                      QStringLiteral("Noto Sans"), QStringLiteral("sans-serif")});
    // A pixel size of 14 agrees with the sheet's default font-size of 14px. The family list is
    // tried in order, down to the generic sans-serif.
    font.setPixelSize(14);
    app.setFont(font);
    app.setStyleSheet(styleSheet());
    app.setWindowIcon(appIcon());
}

QPixmap glyph(Glyph kind, int size, const QColor& color) {
    // The device pixel ratio is fixed at 2 whatever the screen, so a 24-pixel glyph is a 48×48
    // pixmap. Because the ratio is set on the pixmap, the painter works in device-independent
    // units, and every coordinate below runs from 0 to s.
    const qreal dpr = 2.0;
    QPixmap pm(int(size * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    // A new QPixmap's contents are undefined; the fill leaves everything outside the strokes
    // transparent.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // This is the default outline stroke: width s/12, e.g. 2 pixels at size 24, with round ends
    // and joins. Cases that fill a shape change the pen or brush themselves first.
    QPen pen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // An enumerator with no case here returns a fully transparent pixmap.
    switch (kind) {
    case Glyph::app: {
        // A monitor and a phone with a link between them, on an accent tile.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The tile fills the whole square in `color`, so for this glyph `color` is the background
        // and the marks are white.
        p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
        QPen white(Qt::white, s / 16.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(white);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.16, s * 0.24, s * 0.46, s * 0.34), s * 0.04, s * 0.04);
        p.drawLine(QPointF(s * 0.39, s * 0.58), QPointF(s * 0.39, s * 0.68));
        p.drawLine(QPointF(s * 0.29, s * 0.70), QPointF(s * 0.49, s * 0.70));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(s * 0.66, s * 0.38, s * 0.18, s * 0.34), s * 0.04, s * 0.04);
        break;
    }
    case Glyph::warning: {
        QPainterPath tri;
        tri.moveTo(s * 0.5, s * 0.1);
        tri.lineTo(s * 0.93, s * 0.86);
        tri.lineTo(s * 0.07, s * 0.86);
        tri.closeSubpath();
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawPath(tri);
        // The exclamation mark is drawn in white over the filled triangle. The round cap makes the
        // single point a dot s/10 wide.
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.74));
        break;
    }
    case Glyph::shield: {
        // The path runs from the top point straight to the right shoulder, then curves down to the
        // bottom point and back up to the left shoulder. closeSubpath adds the last straight edge
        // back to the top.
        QPainterPath sh;
        sh.moveTo(s * 0.5, s * 0.08);
        sh.lineTo(s * 0.86, s * 0.22);
        sh.cubicTo(s * 0.86, s * 0.6, s * 0.7, s * 0.8, s * 0.5, s * 0.92);
        sh.cubicTo(s * 0.3, s * 0.8, s * 0.14, s * 0.6, s * 0.14, s * 0.22);
        sh.closeSubpath();
        p.drawPath(sh);
        p.drawPolyline(QPolygonF({QPointF(s * 0.35, s * 0.5), QPointF(s * 0.46, s * 0.61), QPointF(s * 0.66, s * 0.4)}));
        break;
    }
    case Glyph::engineering: {
        // A gear.
        const QPointF c(s * 0.5, s * 0.5);
        // Each tooth is the same vertical stroke, from radius 0.3s to 0.42s, turned about the
        // centre in 45° steps. save and restore undo each translate and rotate so the turns don't
        // accumulate.
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(c);
            p.rotate(i * 45);
            p.drawLine(QPointF(0, -s * 0.3), QPointF(0, -s * 0.42));
            p.restore();
        }
        // The ring's radius of 0.28s plus half the pen width (s/24) reaches about 0.32s, past the
        // teeth's start at 0.3s, so every tooth joins the ring.
        p.drawEllipse(c, s * 0.28, s * 0.28);
        p.drawEllipse(c, s * 0.1, s * 0.1);
        break;
    }
    case Glyph::link:
        // The two pills overlap between 0.45s and 0.55s. A corner radius of 0.14s, half their
        // height, makes their ends fully round.
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.36, s * 0.45, s * 0.28), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(s * 0.45, s * 0.36, s * 0.45, s * 0.28), s * 0.14, s * 0.14);
        break;
    case Glyph::folder:
    case Glyph::backup: {
        QPainterPath f;
        f.moveTo(s * 0.1, s * 0.25);
        f.lineTo(s * 0.4, s * 0.25);
        f.lineTo(s * 0.48, s * 0.33);
        f.lineTo(s * 0.9, s * 0.33);
        f.lineTo(s * 0.9, s * 0.8);
        f.lineTo(s * 0.1, s * 0.8);
        f.closeSubpath();
        p.drawPath(f);
        if (kind == Glyph::backup) {
            p.drawLine(QPointF(s * 0.5, s * 0.7), QPointF(s * 0.5, s * 0.45));
            p.drawPolyline(QPolygonF({QPointF(s * 0.4, s * 0.54), QPointF(s * 0.5, s * 0.44), QPointF(s * 0.6, s * 0.54)}));
        }
        break;
    }
    case Glyph::transfer:
        p.drawLine(QPointF(s * 0.2, s * 0.35), QPointF(s * 0.8, s * 0.35));
        p.drawPolyline(QPolygonF({QPointF(s * 0.65, s * 0.2), QPointF(s * 0.8, s * 0.35), QPointF(s * 0.65, s * 0.5)}));
        p.drawLine(QPointF(s * 0.8, s * 0.65), QPointF(s * 0.2, s * 0.65));
        p.drawPolyline(QPolygonF({QPointF(s * 0.35, s * 0.5), QPointF(s * 0.2, s * 0.65), QPointF(s * 0.35, s * 0.8)}));
        break;
    case Glyph::film:
        p.drawRoundedRect(QRectF(s * 0.12, s * 0.2, s * 0.76, s * 0.6), s * 0.08, s * 0.08);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(s * 0.42, s * 0.37), QPointF(s * 0.62, s * 0.5), QPointF(s * 0.42, s * 0.63)}));
        break;
    case Glyph::share:
        p.drawEllipse(QPointF(s * 0.25, s * 0.5), s * 0.1, s * 0.1);
        p.drawEllipse(QPointF(s * 0.72, s * 0.25), s * 0.1, s * 0.1);
        p.drawEllipse(QPointF(s * 0.72, s * 0.75), s * 0.1, s * 0.1);
        p.drawLine(QPointF(s * 0.34, s * 0.45), QPointF(s * 0.63, s * 0.3));
        p.drawLine(QPointF(s * 0.34, s * 0.55), QPointF(s * 0.63, s * 0.7));
        break;
    case Glyph::admin:
        p.drawEllipse(QPointF(s * 0.5, s * 0.34), s * 0.16, s * 0.16);
        // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock, so 0 to
        // 180*16 is the ellipse's upper half. That half spans y 0.56s to 0.81s under the head; the
        // rectangle's lower part, down to 1.06s, would fall outside the pixmap.
        p.drawArc(QRectF(s * 0.2, s * 0.56, s * 0.6, s * 0.5), 0, 180 * 16);
        break;
    case Glyph::phone:
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.8), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.45, s * 0.8), QPointF(s * 0.55, s * 0.8));
        break;
    case Glyph::qr:
        p.drawRect(QRectF(s * 0.15, s * 0.15, s * 0.25, s * 0.25));
        p.drawRect(QRectF(s * 0.6, s * 0.15, s * 0.25, s * 0.25));
        p.drawRect(QRectF(s * 0.15, s * 0.6, s * 0.25, s * 0.25));
        p.drawPoint(QPointF(s * 0.7, s * 0.7));
        break;
    case Glyph::upload:
    case Glyph::download: {
        const bool up = kind == Glyph::upload;
        // Up and down swap the shaft's tip and tail. The wings sit below the tip for up (0.4
        // against 0.18) and above it for down (0.5 against 0.72), so the head points the right
        // way. Both arrows share the base line at 0.86s.
        const qreal tip = up ? 0.18 : 0.72, tail = up ? 0.72 : 0.18, wing = up ? 0.4 : 0.5;
        p.drawLine(QPointF(s * 0.5, s * tail), QPointF(s * 0.5, s * tip));
        p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * wing), QPointF(s * 0.5, s * tip), QPointF(s * 0.7, s * wing)}));
        p.drawLine(QPointF(s * 0.22, s * 0.86), QPointF(s * 0.78, s * 0.86));
        break;
    }
    case Glyph::checkFilled:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.3, s * 0.5), QPointF(s * 0.44, s * 0.64), QPointF(s * 0.7, s * 0.37)}));
        break;
    case Glyph::circle:
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        break;
    case Glyph::errorMark:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.55));
        p.drawPoint(QPointF(s * 0.5, s * 0.72));
        break;
    case Glyph::check:
        p.setPen(QPen(color, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.2, s * 0.52), QPointF(s * 0.42, s * 0.74), QPointF(s * 0.8, s * 0.3)}));
        break;
    case Glyph::sync:
    case Glyph::refresh: {
        const QRectF r(s * 0.2, s * 0.2, s * 0.6, s * 0.6);
        // Two 150° arcs, from 30° to 180° and from 210° to 360°, leave gaps from 0° to 30° and
        // from 180° to 210°. An arrowhead sits at each gap. sync and refresh draw the same
        // picture.
        p.drawArc(r, 30 * 16, 150 * 16);
        p.drawArc(r, 210 * 16, 150 * 16);
        p.drawPolyline(QPolygonF({QPointF(s * 0.72, s * 0.14), QPointF(s * 0.77, s * 0.33), QPointF(s * 0.58, s * 0.35)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.28, s * 0.86), QPointF(s * 0.23, s * 0.67), QPointF(s * 0.42, s * 0.65)}));
        break;
    }
    case Glyph::hub:
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.12, s * 0.12);
        // Each spoke runs from 35% to 70% of the way from the centre to a node. For the node at
        // (0.82, 0.2), the offset is about 0.44s long. The spoke therefore starts 0.15s out, clear
        // of the 0.12s hub, and stops 0.13s short of the node, clear of its 0.08s circle.
        for (const QPointF& o : {QPointF(0.18, 0.2), QPointF(0.82, 0.2), QPointF(0.5, 0.88)}) {
            p.drawEllipse(QPointF(s * o.x(), s * o.y()), s * 0.08, s * 0.08);
            p.drawLine(QPointF(s * 0.5, s * 0.5) + (QPointF(s * o.x(), s * o.y()) - QPointF(s * 0.5, s * 0.5)) * 0.35,
                       QPointF(s * 0.5, s * 0.5) + (QPointF(s * o.x(), s * o.y()) - QPointF(s * 0.5, s * 0.5)) * 0.7);
        }
        break;
    case Glyph::history:
        // A 290° arc starting at 200° leaves a 70° gap on the left. The arrowhead marks the arc's
        // starting end, and the inner polyline forms the clock hands.
        p.drawArc(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72), 200 * 16, 290 * 16);
        p.drawPolyline(QPolygonF({QPointF(s * 0.08, s * 0.42), QPointF(s * 0.17, s * 0.58), QPointF(s * 0.3, s * 0.45)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.5, s * 0.3), QPointF(s * 0.5, s * 0.52), QPointF(s * 0.64, s * 0.62)}));
        break;
    case Glyph::file: {
        QPainterPath f;
        f.moveTo(s * 0.22, s * 0.1);
        f.lineTo(s * 0.58, s * 0.1);
        f.lineTo(s * 0.78, s * 0.3);
        f.lineTo(s * 0.78, s * 0.9);
        f.lineTo(s * 0.22, s * 0.9);
        f.closeSubpath();
        p.drawPath(f);
        // The path's diagonal from (0.58, 0.1) to (0.78, 0.3) cuts off the top-right corner. The
        // polyline then draws the folded flap inside that cut.
        p.drawPolyline(QPolygonF({QPointF(s * 0.58, s * 0.1), QPointF(s * 0.58, s * 0.3), QPointF(s * 0.78, s * 0.3)}));
        break;
    }
    case Glyph::imageSearch:
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.16, s * 0.62, s * 0.52), s * 0.06, s * 0.06);
        p.drawPolyline(QPolygonF({QPointF(s * 0.14, s * 0.6), QPointF(s * 0.3, s * 0.42), QPointF(s * 0.44, s * 0.56)}));
        p.drawEllipse(QPointF(s * 0.66, s * 0.66), s * 0.14, s * 0.14);
        p.drawLine(QPointF(s * 0.76, s * 0.76), QPointF(s * 0.9, s * 0.9));
        break;
    case Glyph::settings: {
        const QPointF c(s * 0.5, s * 0.5);
        for (int i = 0; i < 6; ++i) {
            p.save();
            p.translate(c);
            p.rotate(i * 60);
            p.drawLine(QPointF(0, -s * 0.27), QPointF(0, -s * 0.4));
            p.restore();
        }
        p.drawEllipse(c, s * 0.26, s * 0.26);
        p.drawEllipse(c, s * 0.1, s * 0.1);
        break;
    }
    case Glyph::videoLibrary:
        p.drawRoundedRect(QRectF(s * 0.26, s * 0.1, s * 0.64, s * 0.64), s * 0.06, s * 0.06);
        // The polyline is only the left and bottom edges of a second frame, shown offset behind
        // the front one.
        p.drawPolyline(QPolygonF({QPointF(s * 0.1, s * 0.26), QPointF(s * 0.1, s * 0.9), QPointF(s * 0.74, s * 0.9)}));
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(s * 0.5, s * 0.3), QPointF(s * 0.7, s * 0.42), QPointF(s * 0.5, s * 0.54)}));
        break;
    case Glyph::play:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(s * 0.28, s * 0.16), QPointF(s * 0.84, s * 0.5), QPointF(s * 0.28, s * 0.84)}));
        break;
    case Glyph::pause:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.24, s * 0.16, s * 0.18, s * 0.68), s * 0.03, s * 0.03);
        p.drawRoundedRect(QRectF(s * 0.58, s * 0.16, s * 0.18, s * 0.68), s * 0.03, s * 0.03);
        break;
    case Glyph::playCircle:
        p.setPen(Qt::NoPen);
        // A translucent black disc (alpha 90 of 255) sits under the ring so the mark stands out
        // over a picture.
        p.setBrush(QColor(0, 0, 0, 90));
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setPen(QPen(color, s / 16.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(s * 0.4, s * 0.3), QPointF(s * 0.72, s * 0.5), QPointF(s * 0.4, s * 0.7)}));
        break;
    case Glyph::volume:
    case Glyph::volumeOff: {
        QPainterPath sp;
        sp.moveTo(s * 0.12, s * 0.38);
        sp.lineTo(s * 0.28, s * 0.38);
        sp.lineTo(s * 0.5, s * 0.18);
        sp.lineTo(s * 0.5, s * 0.82);
        sp.lineTo(s * 0.28, s * 0.62);
        sp.lineTo(s * 0.12, s * 0.62);
        sp.closeSubpath();
        // The speaker body is filled, and the brush is cleared again before the marks that follow.
        p.setBrush(color);
        p.drawPath(sp);
        p.setBrush(Qt::NoBrush);
        if (kind == Glyph::volume) {
            // Both waves are arcs from -60° to +60°, centred on three o'clock, so they open away
            // from the speaker. volumeOff draws a cross in their place.
            p.drawArc(QRectF(s * 0.38, s * 0.3, s * 0.3, s * 0.4), -60 * 16, 120 * 16);
            p.drawArc(QRectF(s * 0.34, s * 0.16, s * 0.52, s * 0.68), -60 * 16, 120 * 16);
        } else {
            p.drawLine(QPointF(s * 0.62, s * 0.36), QPointF(s * 0.88, s * 0.64));
            p.drawLine(QPointF(s * 0.88, s * 0.36), QPointF(s * 0.62, s * 0.64));
        }
        break;
    }
    case Glyph::fullscreen:
        p.drawPolyline(QPolygonF({QPointF(s * 0.16, s * 0.38), QPointF(s * 0.16, s * 0.16), QPointF(s * 0.38, s * 0.16)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.62, s * 0.16), QPointF(s * 0.84, s * 0.16), QPointF(s * 0.84, s * 0.38)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.84, s * 0.62), QPointF(s * 0.84, s * 0.84), QPointF(s * 0.62, s * 0.84)}));
        p.drawPolyline(QPolygonF({QPointF(s * 0.38, s * 0.84), QPointF(s * 0.16, s * 0.84), QPointF(s * 0.16, s * 0.62)}));
        break;
    case Glyph::back:
        p.drawPolyline(QPolygonF({QPointF(s * 0.62, s * 0.18), QPointF(s * 0.3, s * 0.5), QPointF(s * 0.62, s * 0.82)}));
        break;
    case Glyph::remove:
        p.drawLine(QPointF(s * 0.28, s * 0.28), QPointF(s * 0.72, s * 0.72));
        p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.28, s * 0.72));
        break;
    }
    return pm;
}

QIcon appIcon() {
    QIcon icon;
    // Each size is painted in the default kAccent. With the glyph's ratio of 2, every pixmap holds
    // twice its size in device pixels, so the 256 entry is 512×512.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(glyph(Glyph::app, size));
    return icon;
}

} // namespace Theme
