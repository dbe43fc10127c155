#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct mpv_handle;
struct mpv_render_context;
struct mpv_render_param;

// libmpv's client and render functions, taken from the player library at run time (through the
// platform's loader), so the program starts and runs where the library is missing.
struct MpvApi;
const MpvApi* mpvApi();

// One libmpv player for the local player page: created and initialised with the video output
// left to the page's view (render API), it opens one file and reports its state. libmpv's own
// threads only post a wake-up; the events are read on the thread that owns the player.
class MpvPlayer : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Tests and the screenshot mode play silently, without opening a sound device.
        bool audio = true;
    };
    // A started player, or the reason there is none (no library, creation or start failed).
    struct Created {
        std::unique_ptr<MpvPlayer> player;
        QString error;
    };
    static Created create(Options options);
    static Created create() { return create(Options{}); }
    ~MpvPlayer() override;

    // Opens the file and starts playing it; the failure's text when the player refused at once.
    std::optional<QString> open(const QString& path);
    void playPause();
    void setPaused(bool paused);
    // Exact seek to an absolute position in milliseconds.
    void seek(qint64 ms);
    void setVolume(int volume);
    void setRate(double rate);

    bool playing() const { return m_playing; }
    std::optional<qint64> positionMs() const { return m_positionMs; }
    std::optional<qint64> durationMs() const { return m_durationMs; }
    mpv_handle* handle() const { return m_handle; }

Q_SIGNALS:
    void playingChanged(bool playing);
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    // An error the player reported while playing (the file could not be read or decoded).
    void errorOccurred(const QString& error);

private:
    MpvPlayer(mpv_handle* handle);
    void drainEvents();
    void updatePlaying();
    mpv_handle* m_handle = nullptr;
    std::atomic<bool> m_wakeQueued{false};
    bool m_paused = false;
    bool m_eof = false;
    bool m_idle = true;
    bool m_playing = false;
    std::optional<qint64> m_positionMs;
    std::optional<qint64> m_durationMs;
};

// Draws a player's video through libmpv's render API. The OpenGL kind renders into the
// current framebuffer of a GL context; the software kind renders into an image. Either asks
// for a redraw through `onUpdate`, called on the owner's thread (queued from libmpv's).
class MpvRenderer : public QObject {
    Q_OBJECT
public:
    using GetProcAddress = void* (*)(void* ctx, const char* name);
    // None when the render context cannot be made; `error` then says why.
    static std::unique_ptr<MpvRenderer> openGl(MpvPlayer& player, GetProcAddress getProc, void* procCtx, QString* error = nullptr);
    static std::unique_ptr<MpvRenderer> software(MpvPlayer& player, QString* error = nullptr);
    ~MpvRenderer() override;

    // Called on this object's thread whenever libmpv has a new frame or needs a redraw.
    void setOnUpdate(std::function<void()> onUpdate) { m_onUpdate = std::move(onUpdate); }
    // OpenGL: draws into framebuffer `fbo` of `width` × `height` pixels, upside down as GL wants.
    void renderGl(int fbo, int width, int height);
    // Software: the current frame scaled into `size` (black bars kept), or a null image.
    QImage renderImage(const QSize& size);
    // Whether a new frame waits since the last render.
    bool frameWaiting();
    bool framesRendered() const { return m_frames > 0; }

private:
    explicit MpvRenderer(mpv_render_context* context);
    // A render context on `params`; none, with mpv's reason in `error`, when mpv refuses.
    static std::unique_ptr<MpvRenderer> create(MpvPlayer& player, mpv_render_param* params, QString* error);
    static void queueUpdate(void* self);
    void deliverUpdate();
    mpv_render_context* m_context = nullptr;
    std::function<void()> m_onUpdate;
    std::atomic<bool> m_updateQueued{false};
    int m_frames = 0;
};
