#pragma once

#include "files/transfer_item.h"

#include <QObject>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class Clock;
class FileQueue;

// The transfer history: records of every download and upload, oldest first, kept in
// transfers.json across restarts (7 days, at most 5,000 records).
class TransferLog : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kKeepMs = 7LL * 24 * 3600 * 1000;
    static constexpr int kMaxRecords = 5000;
    static constexpr qint64 kMaxFileBytes = 20'971'520;

    struct Hooks {
        std::function<QString(const QString& clientId)> clientName;  // "" when the peer has no user
        std::function<QString()> connTypeRaw;
        std::function<void()> notify;
    };
    TransferLog(Clock& clock, FileQueue& files, Hooks hooks, QObject* parent = nullptr);

    const std::vector<std::shared_ptr<TransferItem>>& transfers() const { return m_transfers; }

    std::shared_ptr<TransferItem> _addTransfer(const QString& fileName, const QString& direction, qint64 total,
                                               const QString& clientId, const std::optional<QString>& requestId = std::nullopt);
    void _loadTransfers();
    void _saveTransfers();
    void clearTransfers();
    void removeTransfer(const QString& id);
    static QString _transfersFile();

private:
    // A record's JSON text as last saved, reused while the record reads the same: a busy host saves
    // the history at every start and end of a transfer, and most of its records are long finished.
    struct SavedText {
        std::weak_ptr<TransferItem> owner;  // keeps the record's address from being reused while cached
        TransferItem as;
        QByteArray text;
    };
    QDateTime now() const;
    const QByteArray& _jsonTextOf(const std::shared_ptr<TransferItem>& item, std::unordered_map<const TransferItem*, SavedText>& next);
    Clock& m_clock;
    FileQueue& m_files;
    Hooks m_hooks;
    std::vector<std::shared_ptr<TransferItem>> m_transfers;
    std::unordered_map<const TransferItem*, SavedText> m_savedTexts;
    qsizetype m_lastSaveBytes = 0;
    bool m_loaded = false;
};
