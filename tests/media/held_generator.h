#pragma once

#include "media/thumb_service.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A generation step that waits on its worker until the test lets its path through (or ten
// seconds passed), then makes the real thumbnail — or returns `fixed` bytes when set. Lets
// a test hold generations in their slots and end them in any order. Declare it after the
// service: it lets everything through when it goes, so the service's workers can end.
class HeldGenerator {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        QSet<QString> released;
        bool all = false;
        QStringList started;  // paths in the order their generation began
    };

public:
    explicit HeldGenerator(std::optional<QByteArray> fixed = std::nullopt) : m_fixed(std::move(fixed)) {}
    ~HeldGenerator() { releaseAll(); }
    HeldGenerator(const HeldGenerator&) = delete;
    HeldGenerator& operator=(const HeldGenerator&) = delete;

    ThumbService::Generator function() const {
        return [state = m_state, fixed = m_fixed](const ThumbArgs& args) -> std::optional<QByteArray> {
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->started << args.path;
                state->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return state->all || state->released.contains(args.path); });
            }
            if (fixed) return fixed;
            return generateThumb(args);
        };
    }

    void release(const QString& path) {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released.insert(path);
        m_state->changed.notify_all();
    }
    void releaseAll() {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->all = true;
        m_state->changed.notify_all();
    }
    QStringList started() const {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->started;
    }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::optional<QByteArray> m_fixed;
};
