#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <optional>

class QHBoxLayout;
class QVBoxLayout;

// Small building blocks shared by the pages: labels in the theme's roles, cards, buttons,
// the switch, the QR view and the short message shown at the bottom of the window.
namespace Ui {
// Roles: "title", "heading", "muted", "error", "code", "chip", "chipMuted" or "" (body text).
QLabel* label(const QString& text, const QString& role = {}, QWidget* parent = nullptr);
// A selectable label (codes, links, ids).
QLabel* selectable(const QString& text, const QString& role = {}, QWidget* parent = nullptr);
// Roles: "primary", "text", "danger" or "" (plain).
QPushButton* button(const QString& text, const QString& role = {}, QWidget* parent = nullptr);
QFrame* card(QWidget* parent = nullptr);
QLabel* icon(int glyph, int size, const QColor& color, QWidget* parent = nullptr);
// A QR code of `payload` drawn `size` units square on white.
QLabel* qrView(const QString& payload, int size, QWidget* parent = nullptr);

// A page of the window: its background, and its column (no margins, no spacing) returned.
QVBoxLayout* page(QWidget* page);
// The bar along the top of a page, added to its column: its row is returned (the bar is the row's
// parent widget), `left` units in from the page's edge.
QHBoxLayout* topBar(QVBoxLayout* column, int left);

// The short message ("toast"): shown over the bottom of `anchor`'s window for `ms`
// milliseconds (the toolkit's default: 2.5 s). The last one is kept for tests.
void toast(QWidget* anchor, const QString& text, int ms = 2500);
struct ToastRecord {
    QString text;
    int ms = 0;
};
std::optional<ToastRecord> lastToast();
void clearLastToast();
} // namespace Ui

// A button that shows its text whole when it fits and cut in the middle with an ellipsis when it does not,
// at whatever width the layout gives it; the whole text is its tooltip and its "fullText" property.
class ElidedButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
    void setFullText(const QString& text);
    QString fullText() const { return m_full; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_full;
};

// The host's pairing code as phones type it: selectable, with a button that copies it.
class PairCodeView : public QWidget {
    Q_OBJECT
public:
    explicit PairCodeView(QWidget* parent = nullptr);
    void setCode(const QString& code);
    QLabel* codeLabel() const { return m_code; }
    QPushButton* copyButton() const { return m_copy; }

private:
    QLabel* m_code = nullptr;
    QPushButton* m_copy = nullptr;
};

// An on/off switch drawn as a pill, with the accent colour when on.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A small spinning ring for work in progress.
class BusyRing : public QWidget {
    Q_OBJECT
public:
    explicit BusyRing(int size, QWidget* parent = nullptr);
    // On a coloured ground (a primary button) the ring is drawn in the ground's contrast colours.
    void setColors(const QColor& arc, const QColor& track);

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int m_angle = 0;
    int m_timer = 0;
    QColor m_arc;
    QColor m_track;
};
