#pragma once

#include <QDialog>
#include <QString>

#include <QCoroTask>

class QBoxLayout;
class QPushButton;
class QVBoxLayout;

// A dialog in the window's style: a title, a body column and a row of buttons at the bottom.
// Dialogs open without blocking (open()) and are awaited, so the event loop, the tests and the
// other dialogs go on meanwhile; each is deleted once it has closed.
class PageDialog : public QDialog {
    Q_OBJECT
public:
    PageDialog(QWidget* parent, const QString& title, int width = 400);

    QVBoxLayout* body() const { return m_body; }
    // A button in the bottom row; `role` as Ui::button.
    QPushButton* addButton(const QString& text, const QString& role = {});
    // The button with this text, in the bottom row or anywhere in the dialog.
    QPushButton* buttonNamed(const QString& text) const;

    // For a dialog of a fixed width: at least as tall as its wrapped texts need at that width (a plain
    // size hint measures them on one line and squeezes what is around them).
    void fitHeightToWidth();

    // Clicking outside or pressing Escape does not close a dialog that must be answered.
    void setUndismissable(bool on) { m_undismissable = on; }

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    QVBoxLayout* m_body = nullptr;
    QBoxLayout* m_buttons = nullptr;
    bool m_undismissable = false;
};

// Opens the dialog and returns its result code once it has closed (QDialog::Accepted or a
// value given to done()).
QCoro::Task<int> awaitDialog(QDialog* dialog);
// Opens the dialog without waiting for it.
inline void openDialog(QDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}
