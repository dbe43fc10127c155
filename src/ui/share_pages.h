#pragma once

#include <QDialog>
#include <QWidget>

#include "host/host_model.h"
#include "core/models.h"
#include "core/task_scope.h"
#include "ui/sub_page.h"

#include <QJsonObject>

#include <QCoroTask>

class HostController;
class PageDialog;
class QVBoxLayout;
struct UiEnv;

// "共享文件夹管理": the shares as cards with their chips and "操作" menu, and new shares.
class ShareManagePage : public SubPage {
    Q_OBJECT
public:
    ShareManagePage(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);

    QCoro::Task<> addShare();
    QCoro::Task<> editRemark(SharePtr share);
    QCoro::Task<> editPerms(SharePtr share);
    QCoro::Task<> confirmRemove(SharePtr share);
    // The entries of a share's "操作" menu, in order.
    static QStringList menuEntries(const ShareConfig& share);
    // The chips of a share's card, in order.
    static QStringList chips(const ShareConfig& share);

private:
    void redraw();
    QWidget* shareCard(const SharePtr& share);

    HostController& m_controller;
    const UiEnv& m_env;
    QWidget* m_list = nullptr;
    QString m_drawn;
    TaskScope m_tasks;  // last
};

// The QR code of a share's link, with the link to copy.
PageDialog* makeShareQrDialog(HostController& controller, const ShareConfig& share, QWidget* parent);

// "管理员设置": the administrator's card and the hand-over to another phone.
class AdminPage : public SubPage {
    Q_OBJECT
public:
    AdminPage(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);
    QCoro::Task<> handOver();

private:
    void redraw();

    HostController& m_controller;
    const UiEnv& m_env;
    QWidget* m_body = nullptr;
    QString m_drawn;
};

// Shows the transfer code's QR until the role moved or the code ended; closes itself once.
class TransferQrDialog;
PageDialog* makeTransferQrDialog(HostController& controller, const QString& code, const std::optional<QString>& previousAdmin,
                                 QWidget* parent);

// The confirmation a phone's administrator request waits for; closes itself when the request
// is withdrawn. Calls approve or reject once, on the first press.
PageDialog* makeAdminConfirmDialog(HostController& controller, const QJsonObject& request, QWidget* parent);
// Title and text of the confirmation for a request.
std::pair<QString, QString> adminConfirmTexts(const HostModel& model, const QJsonObject& request);
