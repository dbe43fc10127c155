#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class HostController;
struct TransferItem;

// What a host without a window tells its terminal (and its log): the pairing code, the boot code with QR codes a
// phone can scan from an SSH session, the phone page's address, and one line for each phone that comes or goes,
// each transfer that starts or ends and each administrator request. It follows the host's changes; nothing here
// steers the host.
class HeadlessView : public QObject {
    Q_OBJECT
public:
    using Output = std::function<void(const QString& text)>;
    HeadlessView(HostController& controller, Output out, QObject* parent = nullptr);

    // The codes as `mirohost ctl codes` shows them: the pairing code, and while the host has no administrator the
    // boot code with its QR codes and the phone page's link.
    QString codesText() const;

    void onChanged();
    // The transfer records whose status may have moved on; none: the list itself changed.
    void onTransfers(const QStringList& ids);

private:
    void say(const QString& line);
    void _readTransferList(bool speak);
    // Says when a transfer started or ended; gives its status.
    QString _sayTransfer(const TransferItem& t);

    HostController& m_controller;
    Output m_out;
    QString m_shownPair;
    QString m_shownBoot;
    QString m_shownAdmin;
    QString m_shownRequest;
    QSet<QString> m_online;  // client ids
    QHash<QString, QString> m_transferStatus;  // transfer id → status
    QHash<QString, std::weak_ptr<TransferItem>> m_transfers;
};
