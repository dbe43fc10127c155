/*
 * Builds the frame every sub-page shares: a top bar with a back button, the title and room for
 * actions, above a content layout. That layout is either a plain area filling the page or a column
 * centred in a scroll area. Pages put their widgets into content() and their buttons through
 * addAction.
 */
#include "ui/sub_page.h"

#include "ui/theme.h"
#include "ui/ui_kit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

SubPage::SubPage(const QString& title, QWidget* parent, Body body) : QWidget(parent) {
    QVBoxLayout* layout = Ui::page(this);
    QHBoxLayout* h = Ui::topBar(layout, Theme::lg);
    QWidget* top = h->parentWidget();
    QPushButton* back = Ui::button(QStringLiteral("‹ 返回"), QStringLiteral("text"), top);
    connect(back, &QPushButton::clicked, this, &SubPage::back);
    h->addWidget(back);
    QLabel* heading = Ui::label(title, QStringLiteral("heading"), top);
    heading->setWordWrap(false);
    h->addWidget(heading, 1);
    // addAction appends after the heading, and the heading takes the row's stretch, so actions end
    // up at the bar's right edge.
    m_actions = h;
    if (body == Body::fixed) {
        auto* area = new QWidget(this);
        m_content = new QVBoxLayout(area);
        m_content->setContentsMargins(Theme::xl, Theme::lg, Theme::xl, 0);
        m_content->setSpacing(Theme::md);
        layout->addWidget(area, 1);
        setMinimumSize(640, 480);
        return;
    }
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* outer = new QHBoxLayout(inner);
    outer->setContentsMargins(Theme::xl, Theme::xl, Theme::xl, Theme::xl);
    auto* column = new QWidget(inner);
    column->setMaximumWidth(760);
    m_content = new QVBoxLayout(column);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(Theme::md);
    // Stretches of 1 on both sides against the column's 20 centre it. Once the column reaches its
    // 760-pixel maximum, the stretches take all the extra width.
    outer->addStretch(1);
    outer->addWidget(column, 20);
    outer->addStretch(1);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);
    setMinimumSize(640, 480);
}

void SubPage::addAction(QWidget* action) { m_actions->addWidget(action); }
