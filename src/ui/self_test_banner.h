#pragma once

#include "core/task_scope.h"

#include <QFrame>

#include <QCoroTask>

class QLabel;
class QPushButton;
class SelfTestView;

// The warning of the connection self-test, at the top of the start and home pages: hidden
// while there is none; "重新自检" tests again, "上传日志" sends the log and says how it went.
class SelfTestBanner : public QFrame {
    Q_OBJECT
public:
    explicit SelfTestBanner(SelfTestView* view, QWidget* parent = nullptr);

    QLabel* textLabel() const { return m_text; }
    QPushButton* rerunButton() const { return m_rerun; }
    QPushButton* uploadButton() const { return m_upload; }

private:
    void redraw();
    QCoro::Task<> uploadLog();

    SelfTestView* m_view;
    QLabel* m_text = nullptr;
    QPushButton* m_rerun = nullptr;
    QPushButton* m_upload = nullptr;
    TaskScope m_tasks;  // last
};
