/*
 * Keeps the in-memory transfer history and mirrors it to a JSON file. _addTransfer creates
 * records, and their holders change them in place through the shared pointers. _saveTransfers
 * writes the whole list after each add, removal or clear, handing the bytes to the FileQueue with
 * a callback that only logs failures. _loadTransfers merges the file once, drops old, duplicate
 * and id-less records, and saves again when it dropped any. Each save reuses the JSON text of
 * every record left unchanged since the previous save.
 */
#include "files/transfer_log.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

namespace {
const QString kTag = QStringLiteral("transfer");
}

TransferLog::TransferLog(Clock& clock, FileQueue& files, Hooks hooks, QObject* parent)
    : QObject(parent), m_clock(clock), m_files(files), m_hooks(std::move(hooks)) {}

QDateTime TransferLog::now() const { return QDateTime::fromMSecsSinceEpoch(m_clock.nowMs()); }

// The log folder is created before the path is returned, so both reading and writing can use the
// path at once.
QString TransferLog::_transfersFile() {
    QDir().mkpath(FileTable::logDir());
    return FileTable::transfersFile();
}

std::shared_ptr<TransferItem> TransferLog::_addTransfer(const QString& fileName, const QString& direction, qint64 total,
                                                        const QString& clientId, const std::optional<QString>& requestId) {
    const QDateTime current = now();
    const QDateTime cutoff = current.addMSecs(-kKeepMs);
    // Old records are pruned only here and at load; a host that adds nothing keeps them in memory.
    std::erase_if(m_transfers, [&](const auto& t) { return t->startTime < cutoff; });
    // A host that runs for days keeps no more than a restart would load: memory and the size of
    // every save stay bounded however many transfers a week brings.
    if (m_transfers.size() >= static_cast<size_t>(kMaxRecords))
        m_transfers.erase(m_transfers.begin(), m_transfers.end() - (kMaxRecords - 1));
    auto item = std::make_shared<TransferItem>();
    // The id is the start time in milliseconds since the epoch.
    item->id = QString::number(current.toMSecsSinceEpoch());
    item->fileName = fileName;
    item->direction = direction;
    item->total = total;
    item->startTime = current;
    const QString name = m_hooks.clientName ? m_hooks.clientName(clientId) : QString();
    // A peer with no known name is shown under the fixed default label.
    item->clientName = name.isEmpty() ? QStringLiteral("手机") : name;
    item->clientId = clientId;
    item->connType = m_hooks.connTypeRaw ? m_hooks.connTypeRaw() : QString();
    item->requestId = requestId;
    m_transfers.push_back(item);
    _saveTransfers();
    if (m_hooks.notify) m_hooks.notify();
    return item;
}

const QByteArray& TransferLog::_jsonTextOf(const std::shared_ptr<TransferItem>& item,
                                           std::unordered_map<const TransferItem*, SavedText>& next) {
    const auto saved = m_savedTexts.find(item.get());
    // Cached text is reused only while the same record still owns the address and its fields equal
    // the snapshot from that save; any change, such as new progress, rebuilds the text.
    if (saved != m_savedTexts.end() && saved->second.owner.lock() == item && saved->second.as == *item)
        return next.emplace(item.get(), std::move(saved->second)).first->second.text;
    return next.emplace(item.get(), SavedText{item, *item, item->toJsonText()}).first->second.text;
}

void TransferLog::_saveTransfers() {
    // Records that are gone leave the cache with this save.
    std::unordered_map<const TransferItem*, SavedText> next;
    next.reserve(m_transfers.size());
    QByteArray bytes;
    // Reserving the last size plus some slack usually avoids regrowing the buffer while records
    // are appended.
    bytes.reserve(m_lastSaveBytes + 4096);
    bytes += '[';
    for (const auto& t : m_transfers) {
        if (bytes.size() > 1) bytes += ',';
        bytes += _jsonTextOf(t, next);
    }
    bytes += ']';
    // Swapping in next drops the cache entries of records that are no longer in the list.
    m_savedTexts = std::move(next);
    m_lastSaveBytes = bytes.size();
    // The write is queued. A failure is only logged, and the in-memory list stays as it is.
    m_files.write(_transfersFile(), std::move(bytes), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kTag, QStringLiteral("保存传输记录失败"), *error);
    });
}

void TransferLog::_loadTransfers() {
    // This runs at most once; later calls return even if the first found no file.
    if (m_loaded) return;
    m_loaded = true;
    const QString path = _transfersFile();
    const QFileInfo info(path);
    if (!info.exists()) return;
    // A file above kMaxFileBytes is moved aside to .bak instead of parsed; the next save then
    // writes a fresh file at the same path.
    if (info.size() > kMaxFileBytes) {
        AppLog::w(kTag, QStringLiteral("传输记录文件异常膨胀(%1MB)，备份为 transfers.json.bak 并跳过加载").arg(info.size() / 1'048'576));
        const QString backup = path + QStringLiteral(".bak");
        // Any earlier backup is removed first, because QFile::rename does not replace an existing
        // target.
        QFile::remove(backup);
        QFile file(path);
        if (!file.rename(backup)) AppLog::w(kTag, QStringLiteral("备份膨胀文件失败（保留原文件，不解析）"), file.errorString());
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        AppLog::w(kTag, QStringLiteral("加载传输记录失败"), file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        AppLog::w(kTag, QStringLiteral("加载传输记录失败"), error.errorString());
        return;
    }
    if (!doc.isArray()) return;
    const QDateTime current = now();
    const QDateTime cutoff = current.addMSecs(-kKeepMs);
    QSet<QString> known;
    // Records already in memory, added before the load, win over file copies with the same id.
    for (const auto& t : m_transfers) known.insert(t->id);
    int taken = 0;
    int dropped = 0;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject()) continue;
        auto item = std::make_shared<TransferItem>(TransferItem::fromJson(v.toObject()));
        // Records with no id, repeated ids, or an age beyond kKeepMs are counted as dropped, so
        // the file is rewritten without them.
        if (item->id.isEmpty() || known.contains(item->id) || item->startTime < cutoff) {
            ++dropped;
            continue;
        }
        known.insert(item->id);
        if (item->status == QLatin1String("transferring")) {
            // The program stopped in the middle of it.
            item->status = QStringLiteral("error");
            if (!item->endTime) item->endTime = current;
        }
        m_transfers.push_back(std::move(item));
        ++taken;
    }
    // Merging appends file records after the in-memory ones; this sort restores oldest-first
    // order, and the stable sort keeps equal start times in merge order.
    std::stable_sort(m_transfers.begin(), m_transfers.end(), [](const auto& a, const auto& b) { return a->startTime < b->startTime; });
    if (m_transfers.size() > static_cast<size_t>(kMaxRecords)) {
        // Only the newest kMaxRecords remain; a single increment is enough to force the save.
        m_transfers.erase(m_transfers.begin(), m_transfers.end() - kMaxRecords);
        ++dropped;
    }
    AppLog::i(kTag, QStringLiteral("加载历史传输记录: 新增 %1 条（共 %2 条）").arg(taken).arg(m_transfers.size()));
    // The file is rewritten only when something was dropped; records turned from transferring to
    // error reach the file at the next save.
    if (dropped > 0) _saveTransfers();
}

void TransferLog::clearTransfers() {
    m_transfers.clear();
    if (m_hooks.notify) m_hooks.notify();
    _saveTransfers();
}

void TransferLog::removeTransfer(const QString& id) {
    std::erase_if(m_transfers, [&](const auto& t) { return t->id == id; });
    if (m_hooks.notify) m_hooks.notify();
    _saveTransfers();
}
