/*
 * Builds dialogs in the window's style and awaits them as coroutines. PageDialog lays out a
 * heading, a body column that callers fill through body(), and a bottom row whose leading stretch
 * pushes every added button to the right. While it is undismissable, it turns away Escape and the
 * close box. awaitDialog opens any QDialog without blocking and suspends until finished fires, or
 * until the dialog is destroyed. It then schedules the deletion and returns the result code, or
 * Rejected if the dialog never answered.
 */
#include "ui/dialogs.h"

#include "core/wakeup.h"
#include "ui/theme.h"
#include "ui/ui_kit.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

PageDialog::PageDialog(QWidget* parent, const QString& title, int width) : QDialog(parent) {
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(width);
    // The ceiling is at least 560, so a dialog asked for more than 560 is fixed at its own width,
    // while a narrower one may grow to 560.
    setMaximumWidth(std::max(width, 560));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(Theme::xl, Theme::xl, Theme::xl, Theme::lg);
    outer->setSpacing(Theme::lg);
    outer->addWidget(Ui::label(title, QStringLiteral("heading"), this));
    m_body = new QVBoxLayout;
    m_body->setSpacing(Theme::md);
    outer->addLayout(m_body);
    outer->addStretch();
    m_buttons = new QHBoxLayout;
    m_buttons->setSpacing(Theme::sm);
    m_buttons->addStretch();
    outer->addLayout(m_buttons);
}

void PageDialog::fitHeightToWidth() {
    if (layout() && layout()->hasHeightForWidth()) setMinimumHeight(layout()->totalHeightForWidth(width()));
}

QPushButton* PageDialog::addButton(const QString& text, const QString& role) {
    QPushButton* b = Ui::button(text, role, this);
    // Without auto-default, Enter in a field inside the body does not press whichever button
    // happens to hold the focus.
    b->setAutoDefault(false);
    m_buttons->addWidget(b);
    return b;
}

QPushButton* PageDialog::buttonNamed(const QString& text) const {
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

void PageDialog::reject() {
    if (m_undismissable) return;
    QDialog::reject();
}

void PageDialog::closeEvent(QCloseEvent* event) {
    // result() stays 0 and the dialog stays visible until done() sets a code and hides it, so only
    // a close that comes before any button is refused.
    if (m_undismissable && result() == 0 && isVisible()) {
        // Only the dialog's own buttons end it.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

QCoro::Task<int> awaitDialog(QDialog* dialog) {
    const Wakeup answered;
    // Shared between this frame and the lambda's copy; it keeps Rejected when the dialog is
    // destroyed without finishing.
    auto code = std::make_shared<int>(QDialog::Rejected);
    QObject::connect(dialog, &QDialog::finished, dialog, [answered, code](int result) {
        *code = result;
        answered.fire();
    });
    // Destroyed unanswered (its window went away): the wait ends with it instead of for ever.
    QObject::connect(dialog, &QObject::destroyed, [answered] { answered.cancel(); });
    QPointer<QDialog> guard(dialog);
    dialog->open();
    co_await answered;
    // Deleted only now: a dialog deleted as it closes would drop the signal's delivery.
    if (guard) guard->deleteLater();
    co_return *code;
}
