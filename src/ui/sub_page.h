#pragma once

#include <QWidget>

class QLayout;
class QVBoxLayout;

// A page opened from the home page: a top bar with "返回", the page's title and its actions.
// Its content is a centred column that scrolls as a whole, or, for pages whose lists scroll
// themselves, a plain area filling the page.
class SubPage : public QWidget {
    Q_OBJECT
public:
    enum class Body { scrolling, fixed };
    SubPage(const QString& title, QWidget* parent = nullptr, Body body = Body::scrolling);
    QVBoxLayout* content() const { return m_content; }
    void addAction(QWidget* action);

Q_SIGNALS:
    void back();

private:
    QLayout* m_actions = nullptr;
    QVBoxLayout* m_content = nullptr;
};
