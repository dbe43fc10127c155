/*
 * Drives a QStackedWidget held through a QPointer, so each method does nothing, or returns null or
 * 0, once the stack is gone. The most recently constructed Navigator is published through a
 * file-level pointer for current(). The destructor clears that pointer only if it still names the
 * instance being destroyed.
 */
#include "ui/navigator.h"

#include <QStackedWidget>

namespace {
Navigator* g_current = nullptr;
}

Navigator::Navigator(QStackedWidget* stack, QObject* parent) : QObject(parent), m_stack(stack) { g_current = this; }

Navigator::~Navigator() {
    if (g_current == this) g_current = nullptr;
}

Navigator* Navigator::current() { return g_current; }

QWidget* Navigator::dialogParent() const { return m_stack ? m_stack->window() : nullptr; }

void Navigator::push(QWidget* page) {
    if (!m_stack) return;
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    Q_EMIT pageChanged();
}

void Navigator::back() {
    // The bottom page is never popped: with fewer than two pages back() does nothing.
    if (!m_stack || m_stack->count() < 2) return;
    QWidget* top = m_stack->widget(m_stack->count() - 1);
    m_stack->removeWidget(top);
    // Deleted later, so a page whose own back signal triggered this call survives until its
    // handler returns.
    top->deleteLater();
    // The new last page becomes current; e.g. with 3 pages the top is removed and index 1 is
    // shown.
    m_stack->setCurrentIndex(m_stack->count() - 1);
    Q_EMIT pageChanged();
}

void Navigator::replaceAll(QWidget* page) {
    if (!m_stack) return;
    // Always takes index 0 until the stack is empty, since each removal shifts the rest down.
    while (m_stack->count() > 0) {
        QWidget* old = m_stack->widget(0);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    Q_EMIT pageChanged();
}

QWidget* Navigator::top() const { return m_stack && m_stack->count() ? m_stack->currentWidget() : nullptr; }

int Navigator::depth() const { return m_stack ? m_stack->count() : 0; }
