/*
 * Loads libmpv's functions by name at run time, and wraps one mpv handle as MpvPlayer and one
 * render context as MpvRenderer. mpvApi() resolves every function once and returns null unless all
 * of them were found. MpvPlayer::create() checks it, and every later member dereferences it
 * without checking, since no player exists otherwise. The player observes five properties;
 * libmpv's wake-up callback posts a single drainEvents() to the player's thread, which reads
 * events without waiting and turns them into signals. A renderer is made on a player's handle and
 * forwards libmpv's update callback to onUpdate in the same coalesced way.
 */
#include "media/mpv_player.h"

#include "core/thread_handover.h"
#include "platform/platform.h"

#include <QPointer>

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <QSysInfo>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <vector>

// Every function the player uses, resolved by name from the library; the headers give only
// the types and constants.
struct MpvApi {
    decltype(&mpv_create) create = nullptr;
    decltype(&mpv_initialize) initialize = nullptr;
    decltype(&mpv_terminate_destroy) terminateDestroy = nullptr;
    decltype(&mpv_set_option_string) setOptionString = nullptr;
    decltype(&mpv_set_property_string) setPropertyString = nullptr;
    decltype(&mpv_set_property) setProperty = nullptr;
    decltype(&mpv_command) command = nullptr;
    decltype(&mpv_command_async) commandAsync = nullptr;
    decltype(&mpv_observe_property) observeProperty = nullptr;
    decltype(&mpv_wait_event) waitEvent = nullptr;
    decltype(&mpv_set_wakeup_callback) setWakeupCallback = nullptr;
    decltype(&mpv_error_string) errorString = nullptr;
    decltype(&mpv_render_context_create) renderCreate = nullptr;
    decltype(&mpv_render_context_set_update_callback) renderSetUpdateCallback = nullptr;
    decltype(&mpv_render_context_update) renderUpdate = nullptr;
    decltype(&mpv_render_context_render) renderRender = nullptr;
    decltype(&mpv_render_context_free) renderFree = nullptr;
};

namespace {
template <typename F>
bool resolve(F& slot, const char* name) {
    // A symbol the library lacks leaves the slot null.
    slot = reinterpret_cast<F>(Platform::playerLibrarySymbol(name));
    return slot != nullptr;
}

MpvApi loadApi(bool* complete) {
    MpvApi a;
    bool ok = true;
    // "&=" does not stop at a miss, so every slot is still attempted.
    ok &= resolve(a.create, "mpv_create");
    ok &= resolve(a.initialize, "mpv_initialize");
    ok &= resolve(a.terminateDestroy, "mpv_terminate_destroy");
    ok &= resolve(a.setOptionString, "mpv_set_option_string");
    ok &= resolve(a.setPropertyString, "mpv_set_property_string");
    ok &= resolve(a.setProperty, "mpv_set_property");
    ok &= resolve(a.command, "mpv_command");
    ok &= resolve(a.commandAsync, "mpv_command_async");
    ok &= resolve(a.observeProperty, "mpv_observe_property");
    ok &= resolve(a.waitEvent, "mpv_wait_event");
    ok &= resolve(a.setWakeupCallback, "mpv_set_wakeup_callback");
    ok &= resolve(a.errorString, "mpv_error_string");
    ok &= resolve(a.renderCreate, "mpv_render_context_create");
    ok &= resolve(a.renderSetUpdateCallback, "mpv_render_context_set_update_callback");
    ok &= resolve(a.renderUpdate, "mpv_render_context_update");
    ok &= resolve(a.renderRender, "mpv_render_context_render");
    ok &= resolve(a.renderFree, "mpv_render_context_free");
    *complete = ok;
    return a;
}

QString errorText(const MpvApi& api, int code) {
    // The text may be null, for example for a code libmpv does not know; the number is shown
    // instead.
    const char* text = api.errorString(code);
    return text ? QString::fromUtf8(text) : QStringLiteral("error %1").arg(code);
}

// These values come back as reply_userdata in property-change events and tell the five properties
// apart. They start at 1.
enum Observed : uint64_t { kPause = 1, kTimePos, kDuration, kEof, kIdle };
} // namespace

const MpvApi* mpvApi() {
    // Function-local statics: the library is searched once, and an incomplete result gives null on
    // every call without being retried.
    static bool complete = false;
    static const MpvApi api = loadApi(&complete);
    return complete ? &api : nullptr;
}

// ---- MpvPlayer ----

MpvPlayer::Created MpvPlayer::create(Options options) {
    const MpvApi* api = mpvApi();
    if (!api) return {nullptr, QStringLiteral("libmpv not found or incomplete")};
    // libmpv refuses to start unless numbers are formatted the C way.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle* handle = api->create();
    if (!handle) return {nullptr, QStringLiteral("mpv_create failed")};
    // The page draws the video itself (render API); no window, input or on-screen controls of mpv's.
    api->setOptionString(handle, "vo", "libmpv");
    api->setOptionString(handle, "hwdec", "no");
    api->setOptionString(handle, "keep-open", "yes");
    api->setOptionString(handle, "idle", "yes");
    api->setOptionString(handle, "input-default-bindings", "no");
    api->setOptionString(handle, "terminal", "no");
    // Without audio, sound goes to the null output, so no device is opened.
    if (!options.audio) api->setOptionString(handle, "ao", "null");
    const int code = api->initialize(handle);
    if (code < 0) {
        const QString error = QStringLiteral("mpv_initialize: ") + errorText(*api, code);
        // The handle is destroyed when initialisation fails, so a failed create() leaves nothing
        // behind.
        api->terminateDestroy(handle);
        return {nullptr, error};
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<MpvPlayer> player(new MpvPlayer(handle));
    return {std::move(player), {}};
}

MpvPlayer::MpvPlayer(mpv_handle* handle) : m_handle(handle) {
    const MpvApi& api = *mpvApi();
    // Each change arrives as MPV_EVENT_PROPERTY_CHANGE, with the kind number as reply_userdata and
    // the value in the given format.
    api.observeProperty(m_handle, kPause, "pause", MPV_FORMAT_FLAG);
    api.observeProperty(m_handle, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    api.observeProperty(m_handle, kDuration, "duration", MPV_FORMAT_DOUBLE);
    api.observeProperty(m_handle, kEof, "eof-reached", MPV_FORMAT_FLAG);
    api.observeProperty(m_handle, kIdle, "idle-active", MPV_FORMAT_FLAG);
    // Called on one of libmpv's threads: only a queued call to read the events here, at most
    // one waiting at a time.
    api.setWakeupCallback(
        m_handle,
        [](void* self) {
            auto* player = static_cast<MpvPlayer*>(self);
            // exchange() returns the previous value; true means a drain is already queued, so no
            // second one is posted.
            if (player->m_wakeQueued.exchange(true)) return;
            Handover::postQueued(player, [player] { player->drainEvents(); });
        },
        this);
}

MpvPlayer::~MpvPlayer() {
    const MpvApi& api = *mpvApi();
    // No wake-up may reach this object once it is gone; queued ones die with it.
    api.setWakeupCallback(m_handle, nullptr, nullptr);
    api.terminateDestroy(m_handle);
}

std::optional<QString> MpvPlayer::open(const QString& path) {
    const MpvApi& api = *mpvApi();
    const QByteArray file = path.toUtf8();
    const char* args[] = {"loadfile", file.constData(), nullptr};
    const int code = api.command(m_handle, args);
    // The command returns at once; a negative code means libmpv refused the load, otherwise
    // playback is unpaused.
    if (code < 0) return errorText(api, code);
    setPaused(false);
    return std::nullopt;
}

// While playing this pauses. Otherwise it unpauses, which restarts from 0 when at end of file.
void MpvPlayer::playPause() { setPaused(m_playing); }

void MpvPlayer::setPaused(bool paused) {
    // At the end of the file, playing starts over from the beginning.
    if (!paused && m_eof) seek(0);
    int flag = paused ? 1 : 0;
    mpvApi()->setProperty(m_handle, "pause", MPV_FORMAT_FLAG, &flag);
}

void MpvPlayer::seek(qint64 ms) {
    // Negative times clamp to 0. The position is sent as seconds with three decimals: 1500 ms
    // gives "1.500" and -250 ms gives "0.000".
    const QByteArray seconds = QByteArray::number(double(std::max<qint64>(0, ms)) / 1000.0, 'f', 3);
    const char* args[] = {"seek", seconds.constData(), "absolute+exact", nullptr};
    // Asynchronous with reply id 0: the result is not waited for.
    mpvApi()->commandAsync(m_handle, 0, args);
}

void MpvPlayer::setVolume(int volume) {
    // Clamped to 0..100, then passed as a double: 150 becomes 100.0.
    double v = std::clamp(volume, 0, 100);
    mpvApi()->setProperty(m_handle, "volume", MPV_FORMAT_DOUBLE, &v);
}

void MpvPlayer::setRate(double rate) { mpvApi()->setProperty(m_handle, "speed", MPV_FORMAT_DOUBLE, &rate); }

void MpvPlayer::updatePlaying() {
    // Playing only while none of paused, end-of-file and idle holds. m_idle starts true, so
    // nothing counts as playing before a file loads.
    const bool playing = !m_paused && !m_eof && !m_idle;
    if (playing == m_playing) return;
    m_playing = playing;
    Q_EMIT playingChanged(playing);
}

void MpvPlayer::drainEvents() {
    // Cleared before reading, so a wake-up that arrives during the loop queues another drain
    // instead of being lost.
    m_wakeQueued = false;
    const MpvApi& api = *mpvApi();
    // A slot connected to a signal emitted below may delete this player; the guard stops the loop
    // when that happens.
    QPointer<MpvPlayer> self(this);
    // Bounded: events that arrive meanwhile bring another wake-up.
    for (int i = 0; i < 1000 && self; ++i) {
        // A timeout of 0 returns at once, with MPV_EVENT_NONE when no event waits.
        mpv_event* event = api.waitEvent(m_handle, 0);
        if (!event || event->event_id == MPV_EVENT_NONE) break;
        switch (event->event_id) {
        case MPV_EVENT_PROPERTY_CHANGE: {
            auto* p = static_cast<mpv_event_property*>(event->data);
            // A property can become unavailable (format NONE). Flags then read as false, while
            // position and duration keep their last value.
            const bool has = p->format != MPV_FORMAT_NONE && p->data;
            switch (event->reply_userdata) {
            case kPause:
                // MPV_FORMAT_FLAG values arrive as an int.
                m_paused = has && *static_cast<int*>(p->data);
                updatePlaying();
                break;
            case kEof:
                m_eof = has && *static_cast<int*>(p->data);
                updatePlaying();
                break;
            case kIdle:
                m_idle = has && *static_cast<int*>(p->data);
                updatePlaying();
                break;
            case kTimePos:
                if (has) {
                    // Seconds to rounded milliseconds: 12.3456 s becomes 12346 ms.
                    m_positionMs = qint64(std::llround(*static_cast<double*>(p->data) * 1000.0));
                    Q_EMIT positionChanged(*m_positionMs);
                }
                break;
            case kDuration:
                if (has) {
                    m_durationMs = qint64(std::llround(*static_cast<double*>(p->data) * 1000.0));
                    Q_EMIT durationChanged(*m_durationMs);
                }
                break;
            }
            break;
        }
        case MPV_EVENT_END_FILE: {
            auto* end = static_cast<mpv_event_end_file*>(event->data);
            // Only endings caused by an error are reported; end->error holds libmpv's error code.
            if (end && end->reason == MPV_END_FILE_REASON_ERROR) Q_EMIT errorOccurred(errorText(api, end->error));
            break;
        }
        default:
            break;
        }
    }
}

// ---- MpvRenderer ----

MpvRenderer::MpvRenderer(mpv_render_context* context) : m_context(context) {
    mpvApi()->renderSetUpdateCallback(m_context, &MpvRenderer::queueUpdate, this);
}

void MpvRenderer::queueUpdate(void* self) {
    // On libmpv's render thread: only a queued call back to the owner's thread, at most one
    // waiting at a time.
    auto* renderer = static_cast<MpvRenderer*>(self);
    // The same coalescing as the player's wake-up: at most one deliverUpdate() waits at a time.
    if (renderer->m_updateQueued.exchange(true)) return;
    Handover::postQueued(renderer, [renderer] { renderer->deliverUpdate(); });
}

std::unique_ptr<MpvRenderer> MpvRenderer::openGl(MpvPlayer& player, GetProcAddress getProc, void* procCtx, QString* error) {
    mpv_opengl_init_params gl{getProc, procCtx};
    int advanced = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    return create(player, params, error);
}

std::unique_ptr<MpvRenderer> MpvRenderer::create(MpvPlayer& player, mpv_render_param* params, QString* error) {
    const MpvApi& api = *mpvApi();
    mpv_render_context* context = nullptr;
    const int code = api.renderCreate(&context, player.handle(), params);
    if (code < 0) {
        if (error) *error = QStringLiteral("mpv_render_context_create: ") + errorText(api, code);
        return nullptr;
    }
    return std::unique_ptr<MpvRenderer>(new MpvRenderer(context));
}

std::unique_ptr<MpvRenderer> MpvRenderer::software(MpvPlayer& player, QString* error) {
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    return create(player, params, error);
}

MpvRenderer::~MpvRenderer() {
    const MpvApi& api = *mpvApi();
    // The callback is cleared before the context is freed, so libmpv cannot call back into a
    // destroyed renderer.
    api.renderSetUpdateCallback(m_context, nullptr, nullptr);
    api.renderFree(m_context);
}

void MpvRenderer::deliverUpdate() {
    // Cleared before onUpdate runs, so a request that arrives meanwhile queues another delivery.
    m_updateQueued = false;
    if (m_onUpdate) m_onUpdate();
}

// renderUpdate() returns flag bits; only the new-frame bit is tested.
bool MpvRenderer::frameWaiting() { return mpvApi()->renderUpdate(m_context) & MPV_RENDER_UPDATE_FRAME; }

void MpvRenderer::renderGl(int fbo, int width, int height) {
    // The internal format 0 leaves the framebuffer's format unspecified.
    mpv_opengl_fbo target{fbo, width, height, 0};
    int flip = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpvApi()->renderRender(m_context, params);
    // Counts render calls, whether or not libmpv succeeded.
    ++m_frames;
}

QImage MpvRenderer::renderImage(const QSize& size) {
    if (size.isEmpty()) return {};
    // Rows padded to 64 bytes, as libmpv's fast paths want.
    const size_t stride = (size_t(size.width()) * 4 + 63) / 64 * 64;
    QImage image(size, QImage::Format_RGB32);
    // The 64 extra bytes leave room to move the start to a 64-byte boundary.
    std::vector<uchar> buffer(stride * size_t(size.height()) + 64);
    // If data sits 10 bytes past a boundary, base moves 54 bytes on; if it already sits on one,
    // the offset is (64 - 0) % 64 = 0.
    uchar* base = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
    int dims[2] = {size.width(), size.height()};
    // Qt's RGB32 is B, G, R, X in memory on little-endian machines and X, R, G, B on big-endian ones.
    const char* format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "bgr0" : "0rgb";
    size_t strideParam = stride;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, dims},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>(format)},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &strideParam},
                                 {MPV_RENDER_PARAM_SW_POINTER, base},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpvApi()->renderRender(m_context, params) < 0) return {};
    // Rows are copied one by one because the QImage's own row length may differ from the padded
    // stride.
    for (int y = 0; y < size.height(); ++y) std::memcpy(image.scanLine(y), base + stride * size_t(y), size_t(size.width()) * 4);
    ++m_frames;
    return image;
}
