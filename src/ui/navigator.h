#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QStackedWidget;

// The window's page stack and the parent of every dialog. The root owns the one instance;
// services outside the pages (the update prompts) open their dialogs through current().
class Navigator : public QObject {
    Q_OBJECT
public:
    explicit Navigator(QStackedWidget* stack, QObject* parent = nullptr);
    ~Navigator() override;

    // The instance of the running window, or none before the root exists or after it ended.
    static Navigator* current();

    // The widget dialogs are opened on; none while the window is gone.
    QWidget* dialogParent() const;
    // Opens a page on top; back() returns to the one below.
    void push(QWidget* page);
    void back();
    // Replaces every page with this one (the start page and the home page replace each other).
    void replaceAll(QWidget* page);
    QWidget* top() const;
    int depth() const;

Q_SIGNALS:
    void pageChanged();

private:
    QPointer<QStackedWidget> m_stack;
};
