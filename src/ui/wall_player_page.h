#pragma once

#include "ui/player_logic.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class MpvPlayer;
class MpvRenderer;
class QGraphicsOpacityEffect;
class DisplayAwake;
class QLabel;
class QPushButton;
class QSlider;

// The picture of a player through libmpv's render API: OpenGL where the window system offers
// it, else libmpv's software renderer into an image. Counts the frames it has drawn.
class VideoView {
public:
    virtual ~VideoView() = default;
    virtual QWidget* widget() = 0;
    virtual int framesDrawn() const = 0;
    // The failure's text when the view could not be bound to the player (reported once shown).
    virtual std::optional<QString> failure() const = 0;
    // Whether the view has made its render context or failed to. libmpv opens its video output
    // when a file starts and has none without a render context, so files are loaded only after.
    virtual bool ready() const = 0;
    // Called once, on the view's thread, when it becomes ready (maybe from inside its painting).
    virtual void setOnReady(std::function<void()> onReady) = 0;
    // Whether this machine's window system can give the video an OpenGL context.
    static bool openGlAvailable();
    static std::unique_ptr<VideoView> create(MpvPlayer& player, bool preferOpenGl, QWidget* parent);
};

// The local player for one wall video, full window on black: the video, and over it a top bar
// (back, title) and a bottom bar (play/pause, position, time, volume, rate, full screen) that
// fade out 3 seconds after the last tap and back in on the next. The player is created when
// the page opens and disposed when it closes. Notes go to the debug output ("[wall-player] "),
// not to the application log.
class WallPlayerPage : public QWidget {
    Q_OBJECT
public:
    struct Options {
        Clock* clock = nullptr;  // default: the system clock
        // Tests and the screenshot mode play silently.
        bool audio = true;
        // The software renderer even where OpenGL works.
        bool preferOpenGl = true;
        // The session bus whose screensaver service keeps the display on while playing; the user's own when empty.
        QString awakeBus;
    };
    static constexpr int kFadeMs = 200;
    WallPlayerPage(const QString& path, const QString& title, Options options, QWidget* parent = nullptr);
    WallPlayerPage(const QString& path, const QString& title, QWidget* parent = nullptr) : WallPlayerPage(path, title, Options{}, parent) {}
    ~WallPlayerPage() override;

    bool startFailed() const { return m_startFailed; }
    // Held while the video plays, released when paused, ended or closed.
    DisplayAwake* displayAwake() const { return m_awake; }
    QString errorText() const { return m_errorText; }
    bool playbackFailed() const { return m_playbackFailed; }
    bool controlsVisible() const { return m_hider.visible(); }
    double rate() const { return m_rate; }
    int volume() const { return m_volume; }
    MpvPlayer* player() const { return m_player.get(); }
    VideoView* view() const { return m_view.get(); }
    QWidget* topBar() const { return m_topBar; }
    QWidget* bottomBar() const { return m_bottomBar; }
    QPushButton* playButton() const { return m_play; }
    QPushButton* volumeButton() const { return m_volumeButton; }
    QPushButton* rateButton() const { return m_rateButton; }
    QPushButton* fullscreenButton() const { return m_fullscreen; }
    QSlider* positionSlider() const { return m_position; }
    QSlider* volumeSlider() const { return m_volumeSlider; }
    QLabel* timeLabel() const { return m_time; }
    QLabel* failureLabel() const { return m_failedText; }
    QWidget* startFailurePanel() const { return m_startPanel; }
    ControlsHider& hider() { return m_hider; }

    // A tap on the video.
    void tapVideo();
    void pressVolume();
    void pressRate();
    void seekTo(int ms);

Q_SIGNALS:
    void back();

protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls(const QString& title);
    void buildStartFailure();
    void failStart(const QString& error);
    void startPlayback(const QString& path);
    void syncPlayState();
    void syncPosition();
    void syncVolume();
    void showBars(bool visible);
    void layoutChildren();

    Clock& m_clock;
    std::unique_ptr<MpvPlayer> m_player;
    std::unique_ptr<VideoView> m_view;
    ControlsHider m_hider;
    double m_rate = 1.0;
    int m_volume = 100;
    bool m_playbackFailed = false;
    DisplayAwake* m_awake = nullptr;
    bool m_startFailed = false;
    QString m_errorText;
    bool m_syncing = false;
    QWidget* m_topBar = nullptr;
    QWidget* m_bottomBar = nullptr;
    QGraphicsOpacityEffect* m_topFade = nullptr;
    QGraphicsOpacityEffect* m_bottomFade = nullptr;
    QPushButton* m_play = nullptr;
    QSlider* m_position = nullptr;
    QLabel* m_time = nullptr;
    QPushButton* m_volumeButton = nullptr;
    QSlider* m_volumeSlider = nullptr;
    QPushButton* m_rateButton = nullptr;
    QPushButton* m_fullscreen = nullptr;
    QLabel* m_failedText = nullptr;
    QWidget* m_startPanel = nullptr;
};
