/*
 * Linear lookups over the host model's vectors, each returning a pointer into `users` or
 * `actCodes`, or a shared pointer from `shares`, or null when nothing matches. Empty client ids,
 * tokens and codes match nothing. A raw pointer stays valid only until its vector changes.
 * `admissibleCode` builds on `actCodeOf`: it checks the code's lifetime first, then whether it is
 * used, with a grace window after the server reports it used.
 */
#include "host/host_model.h"

#include <algorithm>

HostUser* HostModel::userOfDevice(const QString& deviceId) {
    // The first matching user wins, and there is no empty-id guard here, so an empty device id can
    // match a user whose device id is empty.
    const auto it = std::find_if(users.begin(), users.end(), [&](const HostUser& u) { return u.deviceId == deviceId; });
    return it == users.end() ? nullptr : &*it;
}

HostUser* HostModel::userOfClient(const QString& clientId) {
    if (clientId.isEmpty()) return nullptr;
    const auto it = std::find_if(users.begin(), users.end(), [&](const HostUser& u) { return u.clientId == clientId; });
    return it == users.end() ? nullptr : &*it;
}

SharePtr HostModel::shareOf(const QString& token) const {
    if (token.isEmpty()) return nullptr;
    const auto it = std::find_if(shares.begin(), shares.end(), [&](const SharePtr& s) { return s->token == token; });
    return it == shares.end() ? nullptr : *it;
}

ActCodeEntry* HostModel::actCodeOf(const QString& code) {
    if (code.isEmpty()) return nullptr;
    const auto it = std::find_if(actCodes.begin(), actCodes.end(), [&](const ActCodeEntry& e) { return e.code == code; });
    return it == actCodes.end() ? nullptr : &*it;
}

int HostModel::onlineCount() const {
    return int(std::count_if(users.begin(), users.end(), [](const HostUser& u) { return u.online(); }));
}

const ActCodeEntry* HostModel::admissibleCode(const QString& code, qint64 nowMs) {
    const ActCodeEntry* entry = actCodeOf(code);
    // Age past the lifetime refuses the code whether it is used or not; a code exactly kLifetimeMs
    // old still passes.
    if (!entry || nowMs - entry->createdAt > ActCodeEntry::kLifetimeMs) return nullptr;
    if (!entry->used) return entry;
    const auto reported = codeUsedReportedAt.constFind(code);
    // Example: with the 300000 ms grace, a used code reported at 1000 is admitted up to now =
    // 301000 and refused at 301001. A used code never reported is refused.
    return reported != codeUsedReportedAt.constEnd() && nowMs - *reported <= kReportedUsedGraceMs ? entry : nullptr;
}
