/*
 * Plays one video file with libmpv inside a page that has fading top and bottom control bars, and
 * shows an error panel when the player cannot start. The constructor creates the player, then a
 * video view (OpenGL or software, chosen by VideoView::create), then the controls. It connects the
 * player's signals to the sync methods that keep the buttons, slider and time text up to date. It
 * opens the file at once or, for the OpenGL view, only after the view reports its GL context is
 * ready. The flag m_syncing separates slider changes made by code from changes made by the user.
 * The view is always released before the player, whether on a failed start or in the destructor.
 */
#include "ui/wall_player_page.h"

#include "core/app_log.h"
#include "platform/display_awake.h"

#include "core/clock.h"
#include "media/mpv_player.h"
#include "ui/theme.h"
#include "ui/ui_kit.h"

#include <QDebug>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

// Every debug message of the page carries the same prefix, so its lines can be told apart in mixed
// output.
void debugLine(const QString& text) { qDebug().noquote() << QStringLiteral("[wall-player] ") + text; }

// The OpenGL view: libmpv draws straight into the widget's framebuffer.
class GlVideoView final : public QOpenGLWidget, public VideoView {
public:
    // Only the player reference is kept here; the renderer is made later in initializeGL, once a
    // GL context exists.
    GlVideoView(MpvPlayer& player, QWidget* parent) : QOpenGLWidget(parent), m_player(player) {}
    ~GlVideoView() override {
        // The render context goes with the GL context it was made in, before the player.
        makeCurrent();
        m_renderer.reset();
        doneCurrent();
    }
    QWidget* widget() override { return this; }
    int framesDrawn() const override { return m_frames; }
    std::optional<QString> failure() const override { return m_failure; }
    bool ready() const override { return m_ready; }
    void setOnReady(std::function<void()> onReady) override { m_onReady = std::move(onReady); }

protected:
    void initializeGL() override {
        bindRenderer();
        // The GL context exists only once the widget is first shown, so the player waits for this.
        m_ready = true;
        // The callback is taken out before it runs, so a later initializeGL (for example on a new
        // context) does not fire it a second time.
        if (std::function<void()> onReady = std::exchange(m_onReady, {})) onReady();
    }
    void paintGL() override {
        if (!m_renderer) return;
        const qreal dpr = devicePixelRatioF();
        // libmpv renders into the framebuffer Qt gives the widget, sized in device pixels: an
        // 800x450 widget at a ratio of 1.5 gives 1200x675.
        m_renderer->renderGl(int(defaultFramebufferObject()), int(width() * dpr), int(height() * dpr));
        ++m_frames;
    }

private:
    void bindRenderer() {
        QString error;
        m_renderer = MpvRenderer::openGl(
            m_player,
            [](void*, const char* name) -> void* {
                QOpenGLContext* context = QOpenGLContext::currentContext();
                return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
            },
            nullptr, &error);
        // With no renderer, paintGL returns at once and draws nothing; the error stays available
        // through failure().
        if (!m_renderer) {
            m_failure = error;
            return;
        }
        // With advanced control libmpv does part of its work inside the update call and waits for it: every
        // update callback must ask it (or the picture stops after its first frames), and only a new frame repaints.
        m_renderer->setOnUpdate([this] {
            if (m_renderer->frameWaiting()) update();
        });
    }

    MpvPlayer& m_player;
    std::unique_ptr<MpvRenderer> m_renderer;
    std::optional<QString> m_failure;
    bool m_ready = false;
    std::function<void()> m_onReady;
    int m_frames = 0;
};

// The software view: libmpv scales each new frame into an image of the widget's size.
class SoftwareVideoView final : public QWidget, public VideoView {
public:
    // The renderer is made in the constructor, so a failure is known as soon as the view exists.
    SoftwareVideoView(MpvPlayer& player, QWidget* parent) : QWidget(parent) {
        // paintEvent fills the whole rectangle itself, so Qt need not clear the background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        QString error;
        m_renderer = MpvRenderer::software(player, &error);
        if (!m_renderer) {
            m_failure = error;
            return;
        }
        m_renderer->setOnUpdate([this] {
            if (m_renderer->frameWaiting()) redraw();
        });
    }
    QWidget* widget() override { return this; }
    int framesDrawn() const override { return m_frames; }
    std::optional<QString> failure() const override { return m_failure; }
    // The software render context needs no window: it is made with the view.
    bool ready() const override { return true; }
    void setOnReady(std::function<void()>) override {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::kPlayerBackground);
        // The image is rendered in device pixels and drawn into the logical rectangle, which maps
        // it one to one on high-density screens.
        if (!m_frame.isNull()) p.drawImage(rect(), m_frame);
    }
    void resizeEvent(QResizeEvent*) override {
        // A resize renders the current frame again at the new size, but only once a first frame
        // exists and only when the renderer was made.
        if (m_renderer && m_frames > 0) redraw();
    }

private:
    void redraw() {
        const qreal dpr = devicePixelRatioF();
        const QImage frame = m_renderer->renderImage(QSize(int(width() * dpr), int(height() * dpr)));
        // A null image leaves the last good frame on screen and does not count as a drawn frame.
        if (frame.isNull()) return;
        m_frame = frame;
        ++m_frames;
        update();
    }
    std::unique_ptr<MpvRenderer> m_renderer;
    std::optional<QString> m_failure;
    QImage m_frame;
    int m_frames = 0;
};

// The object name ties these buttons to the playerButton rules in barStyle; their radius of 19px
// is half of 38, which makes the buttons round.
QPushButton* barButton(Theme::Glyph glyph, const QString& tip, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QStringLiteral("playerButton"));
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(QIcon(Theme::glyph(glyph, 22, Theme::kOnPlayer)));
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tip);
    b->setFixedSize(38, 38);
    return b;
}

// Every rule is scoped to widgets named playerBar, so the bar colours reach nothing else; the
// handle's -5px margin is (14 - 4) / 2, which centres the 14px handle on the 4px groove.
QString barStyle() {
    return QStringLiteral(
               "QWidget#playerBar { background: %1; }"
               "QWidget#playerBar QLabel { color: %2; background: transparent; }"
               "QWidget#playerBar QPushButton#playerButton, QWidget#playerBar QPushButton#rateButton { background: transparent; border: none; "
               "border-radius: 19px; color: %2; padding: 0; }"
               "QWidget#playerBar QPushButton#playerButton:hover, QWidget#playerBar QPushButton#rateButton:hover { background: %3; }"
               "QWidget#playerBar QSlider::groove:horizontal { height: 4px; background: %4; border-radius: 2px; }"
               "QWidget#playerBar QSlider::sub-page:horizontal { background: %5; border-radius: 2px; }"
               "QWidget#playerBar QSlider::handle:horizontal { background: %2; width: 14px; height: 14px; margin: -5px 0; border-radius: 7px; }")
        .arg(Theme::css(Theme::kPlayerBar), Theme::css(Theme::kOnPlayer), Theme::css(Theme::kPlayerButtonHover),
             Theme::css(Theme::kPlayerGroove), Theme::css(Theme::kPlayerProgress));
}

} // namespace

namespace {
// Qt says, when an OpenGL widget is made, whether the window system can compose one (an X
// server without the needed GL integration cannot, and would fail when the widget is drawn).
QtMessageHandler g_previousHandler = nullptr;
// Set by probeHandler while openGlAvailable builds its test widget, and read right after.
bool g_glWidgetRefused = false;
// The refusal message is swallowed and recorded; any other message goes on to the handler that was
// installed before, if there was one.
void probeHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("QOpenGLWidget is not supported"))) g_glWidgetRefused = true;
    else if (g_previousHandler) g_previousHandler(type, context, text);
}
} // namespace

bool VideoView::openGlAvailable() {
    // The probe runs once per process and its answer is kept in a function-local static. A context
    // is created and made current on an offscreen surface, and then a test widget is built; a
    // failure at any step gives false.
    static const bool available = [] {
        QOpenGLContext context;
        if (!context.create()) return false;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        const bool current = surface.isValid() && context.makeCurrent(&surface);
        if (!current) return false;
        context.doneCurrent();
        g_glWidgetRefused = false;
        g_previousHandler = qInstallMessageHandler(probeHandler);
        // Building and deleting a throwaway widget is enough for Qt to print its refusal; the
        // previous handler is restored straight away.
        delete new QOpenGLWidget;
        qInstallMessageHandler(g_previousHandler);
        return !g_glWidgetRefused;
    }();
    return available;
}

std::unique_ptr<VideoView> VideoView::create(MpvPlayer& player, bool preferOpenGl, QWidget* parent) {
    // The OpenGL view is used only when asked for and when the probe passed; in every other case
    // the software view is used.
    if (preferOpenGl && openGlAvailable()) return std::make_unique<GlVideoView>(player, parent);
    return std::make_unique<SoftwareVideoView>(player, parent);
}

WallPlayerPage::WallPlayerPage(const QString& path, const QString& title, Options options, QWidget* parent)
    : QWidget(parent), m_clock(options.clock ? *options.clock : Clock::system()), m_hider(m_clock) {
    setObjectName(QStringLiteral("playerPage"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#playerPage { background: %1; }").arg(Theme::css(Theme::kPlayerBackground)));
    setMinimumSize(640, 480);

    MpvPlayer::Created created = MpvPlayer::create(MpvPlayer::Options{options.audio});
    // With no player, only the error panel is built; the view, bars and failure text are never
    // made.
    if (!created.player) {
        failStart(created.error);
        return;
    }
    m_player = std::move(created.player);
    m_view = VideoView::create(*m_player, options.preferOpenGl, this);
    if (const std::optional<QString> failure = m_view->failure()) {
        // The view goes before the player, the same order the destructor keeps.
        m_view.reset();
        m_player.reset();
        failStart(*failure);
        return;
    }
    // The page filters the view's mouse events, so a left-button release on the video toggles the
    // bars (see eventFilter).
    m_view->widget()->installEventFilter(this);
    m_view->widget()->setCursor(Qt::PointingHandCursor);

    // This in-play error text stays hidden until the player reports an error.
    m_failedText = new QLabel(QStringLiteral("视频播放失败，文件可能已损坏或格式不支持"), this);
    m_failedText->setAlignment(Qt::AlignCenter);
    m_failedText->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; background: transparent;").arg(Theme::css(Theme::kPlayerError)));
    m_failedText->hide();
    buildControls(title);

    // A film watched on this PC must not be interrupted by the screensaver; a paused one lets it sleep.
    m_awake = new DisplayAwake(QStringLiteral("正在播放视频"), options.awakeBus, this);
    // A failed screen hold is only logged; playback goes on.
    connect(m_awake, &DisplayAwake::failed, this, [](const QString& error) {
        AppLog::w(QStringLiteral("wall"), QStringLiteral("阻止屏幕休眠失败"), error);
    });
    connect(m_player.get(), &MpvPlayer::playingChanged, this, &WallPlayerPage::syncPlayState);
    connect(m_player.get(), &MpvPlayer::positionChanged, this, &WallPlayerPage::syncPosition);
    // Duration changes also resync the position, because the slider's range comes from the
    // duration.
    connect(m_player.get(), &MpvPlayer::durationChanged, this, &WallPlayerPage::syncPosition);
    connect(m_player.get(), &MpvPlayer::errorOccurred, this, [this](const QString& error) {
        // Errors that come while the page is not visible are ignored.
        if (!isVisible()) return;
        m_playbackFailed = true;
        m_failedText->show();
        m_failedText->raise();
        debugLine(QStringLiteral("播放失败: ") + error);
    });
    connect(&m_hider, &ControlsHider::visibleChanged, this, &WallPlayerPage::showBars);

    // The page's volume and rate are pushed to the player before any file is opened.
    m_player->setVolume(m_volume);
    m_player->setRate(m_rate);
    layoutChildren();
    // The bars start fully shown and the hider is asked to hide them later.
    m_hider.scheduleHide();
    // A file loaded before the view has its render context would play without a picture.
    if (m_view->ready()) {
        startPlayback(path);
    } else {
        // Readiness may come from inside the view's painting, where the view must not be torn
        // down by a failed start: the load goes through the event loop.
        m_view->setOnReady([this, path] { QMetaObject::invokeMethod(this, [this, path] { startPlayback(path); }, Qt::QueuedConnection); });
    }
}

void WallPlayerPage::startPlayback(const QString& path) {
    // The player may already be gone after a failed start.
    if (!m_player) return;
    const std::optional<QString> error = m_player->open(path);
    if (!error) return;
    debugLine(QStringLiteral("打开失败: ") + *error);
    // Only the bars and the failure text are deleted; the buttons, slider and fades inside the
    // bars go with them as children. The pointers are cleared so layoutChildren and showBars skip
    // them.
    for (QWidget* w : {m_topBar, m_bottomBar, static_cast<QWidget*>(m_failedText)}) delete w;
    m_topBar = m_bottomBar = nullptr;
    m_failedText = nullptr;
    m_view.reset();
    m_player.reset();
    failStart(*error);
}

WallPlayerPage::~WallPlayerPage() {
    // The hider is stopped first so no visibility change arrives while the page is being torn
    // down, and the screen hold is released.
    m_hider.stop();
    if (m_awake) m_awake->setHeld(false);
    // The view's render context first, then the player it draws.
    m_view.reset();
    m_player.reset();
}

void WallPlayerPage::failStart(const QString& error) {
    // The error is stored before the panel is built, because buildStartFailure reads m_errorText
    // for its label.
    m_startFailed = true;
    m_errorText = error;
    debugLine(QStringLiteral("播放器初始化失败: ") + error);
    buildStartFailure();
}

void WallPlayerPage::buildStartFailure() {
    // Widgets of a half-built player view are gone already; the panel is all there is.
    m_startPanel = new QWidget(this);
    auto* v = new QVBoxLayout(m_startPanel);
    v->setSpacing(Theme::md);
    v->addStretch();
    v->addWidget(Ui::icon(int(Theme::Glyph::errorMark), 56, Theme::kRed, m_startPanel), 0, Qt::AlignHCenter);
    QLabel* title = new QLabel(QStringLiteral("影视库播放组件异常，无法播放视频"), m_startPanel);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 600; background: transparent;").arg(Theme::css(Theme::kOnPlayer)));
    v->addWidget(title);
    QLabel* error = new QLabel(m_errorText, m_startPanel);
    error->setObjectName(QStringLiteral("startError"));
    error->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    error->setWordWrap(true);
    error->setMaximumWidth(520);
    // At most three lines of it.
    error->setMaximumHeight(error->fontMetrics().lineSpacing() * 3 + 2);
    error->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(Theme::css(Theme::kGrey)));
    v->addWidget(error, 0, Qt::AlignHCenter);
    QPushButton* back = Ui::button(QStringLiteral("返回影视库"), QStringLiteral("primary"), m_startPanel);
    connect(back, &QPushButton::clicked, this, &WallPlayerPage::back);
    v->addSpacing(Theme::sm);
    v->addWidget(back, 0, Qt::AlignHCenter);
    v->addStretch();
    // A start that fails after the page is up needs its panel shown; before, it shows with the page.
    m_startPanel->show();
    // layoutChildren stretches the panel over the whole page.
    layoutChildren();
}

void WallPlayerPage::buildControls(const QString& title) {
    m_topBar = new QWidget(this);
    m_topBar->setObjectName(QStringLiteral("playerBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground);
    m_topBar->setStyleSheet(barStyle());
    auto* th = new QHBoxLayout(m_topBar);
    th->setContentsMargins(Theme::sm, Theme::sm, Theme::lg, Theme::sm);
    th->setSpacing(Theme::sm);
    QPushButton* back = barButton(Theme::Glyph::back, QStringLiteral("返回"), m_topBar);
    connect(back, &QPushButton::clicked, this, &WallPlayerPage::back);
    th->addWidget(back);
    QLabel* heading = new QLabel(m_topBar);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    // Long titles are cut to 900px with an ellipsis, and the full title stays in the tooltip.
    heading->setText(heading->fontMetrics().elidedText(title, Qt::ElideRight, 900));
    heading->setToolTip(title);
    th->addWidget(heading, 1);

    m_bottomBar = new QWidget(this);
    m_bottomBar->setObjectName(QStringLiteral("playerBar"));
    m_bottomBar->setAttribute(Qt::WA_StyledBackground);
    m_bottomBar->setStyleSheet(barStyle());
    auto* bv = new QVBoxLayout(m_bottomBar);
    bv->setContentsMargins(Theme::md, Theme::xs, Theme::md, Theme::sm);
    bv->setSpacing(0);
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(Theme::sm);
    m_play = barButton(Theme::Glyph::play, QStringLiteral("播放"), m_bottomBar);
    connect(m_play, &QPushButton::clicked, this, [this] {
        if (m_player) m_player->playPause();
    });
    row1->addWidget(m_play);
    m_position = new QSlider(Qt::Horizontal, m_bottomBar);
    // The range is replaced by syncPosition, called at the end of this method.
    m_position->setRange(0, 1);
    connect(m_position, &QSlider::valueChanged, this, [this](int value) {
        // Only a move by the user seeks; the value set by syncPosition is guarded by m_syncing.
        if (!m_syncing) seekTo(value);
    });
    row1->addWidget(m_position, 1);
    m_time = new QLabel(m_bottomBar);
    m_time->setStyleSheet(QStringLiteral("font-size: 13px;"));
    row1->addWidget(m_time);
    bv->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    row2->setSpacing(Theme::sm);
    m_volumeButton = barButton(Theme::Glyph::volume, QStringLiteral("音量"), m_bottomBar);
    connect(m_volumeButton, &QPushButton::clicked, this, &WallPlayerPage::pressVolume);
    row2->addWidget(m_volumeButton);
    m_volumeSlider = new QSlider(Qt::Horizontal, m_bottomBar);
    m_volumeSlider->setRange(0, 100);
    m_volumeSlider->setFixedWidth(120);
    connect(m_volumeSlider, &QSlider::valueChanged, this, [this](int value) {
        // With the same guard, a user change stores the volume, sends it to the player and
        // refreshes the icon.
        if (m_syncing) return;
        m_volume = value;
        if (m_player) m_player->setVolume(value);
        syncVolume();
    });
    row2->addWidget(m_volumeSlider);
    m_rateButton = new QPushButton(m_bottomBar);
    m_rateButton->setObjectName(QStringLiteral("rateButton"));
    m_rateButton->setCursor(Qt::PointingHandCursor);
    // The rate button is wider than the glyph buttons to fit its text label.
    m_rateButton->setFixedSize(56, 38);
    connect(m_rateButton, &QPushButton::clicked, this, &WallPlayerPage::pressRate);
    row2->addWidget(m_rateButton);
    row2->addStretch();
    m_fullscreen = barButton(Theme::Glyph::fullscreen, QStringLiteral("全屏"), m_bottomBar);
    connect(m_fullscreen, &QPushButton::clicked, this, [this] {
        // Full screen toggles the top-level window, not the page.
        QWidget* w = window();
        if (w->isFullScreen()) w->showNormal();
        else w->showFullScreen();
    });
    row2->addWidget(m_fullscreen);
    bv->addLayout(row2);

    // The opacity effects are what showBars animates; being children of the bars, they are deleted
    // with them.
    m_topFade = new QGraphicsOpacityEffect(m_topBar);
    m_topFade->setOpacity(1.0);
    m_topBar->setGraphicsEffect(m_topFade);
    m_bottomFade = new QGraphicsOpacityEffect(m_bottomBar);
    m_bottomFade->setOpacity(1.0);
    m_bottomBar->setGraphicsEffect(m_bottomFade);

    // The controls get their first state before the player has reported anything.
    syncPlayState();
    syncPosition();
    syncVolume();
    m_rateButton->setText(PlayerRules::rateLabel(m_rate));
}

void WallPlayerPage::syncPlayState() {
    const bool playing = m_player && m_player->playing();
    // The display is held awake only while playing and released on pause or when there is no
    // player.
    if (m_awake) m_awake->setHeld(playing);
    m_play->setIcon(QIcon(Theme::glyph(playing ? Theme::Glyph::pause : Theme::Glyph::play, 22, Theme::kOnPlayer)));
    m_play->setToolTip(playing ? QStringLiteral("暂停") : QStringLiteral("播放"));
}

void WallPlayerPage::syncPosition() {
    const std::optional<qint64> position = m_player ? m_player->positionMs() : std::nullopt;
    const std::optional<qint64> duration = m_player ? m_player->durationMs() : std::nullopt;
    // The time text updates even during a drag; only the handle is left alone below.
    m_time->setText(PlayerRules::timeText(position, duration));
    // A drag in progress keeps its handle where the hand holds it.
    if (m_position->isSliderDown()) return;
    const PlayerRules::SliderState s = PlayerRules::slider(position, duration);
    // Both setRange and setValue can emit valueChanged, since a new range clamps the value, so the
    // guard spans both calls and neither one seeks.
    m_syncing = true;
    m_position->setRange(0, s.maximum);
    m_position->setValue(s.value);
    m_syncing = false;
}

void WallPlayerPage::syncVolume() {
    // A volume of zero shows the volume-off glyph.
    m_volumeButton->setIcon(QIcon(Theme::glyph(m_volume > 0 ? Theme::Glyph::volume : Theme::Glyph::volumeOff, 22, Theme::kOnPlayer)));
    m_syncing = true;
    // The guard stops the slider's handler from echoing this value back.
    m_volumeSlider->setValue(m_volume);
    m_syncing = false;
}

void WallPlayerPage::seekTo(int ms) {
    if (m_player) m_player->seek(ms);
}

void WallPlayerPage::pressVolume() {
    // PlayerRules decides the new volume; the player, icon and slider all follow it.
    m_volume = PlayerRules::volumeAfterButton(m_volume);
    if (m_player) m_player->setVolume(m_volume);
    syncVolume();
}

void WallPlayerPage::pressRate() {
    // The rate moves to the next step given by PlayerRules, and the button shows its label.
    m_rate = PlayerRules::nextRate(m_rate);
    if (m_player) m_player->setRate(m_rate);
    m_rateButton->setText(PlayerRules::rateLabel(m_rate));
}

// The hider toggles its state and emits visibleChanged, which leads to showBars.
void WallPlayerPage::tapVideo() { m_hider.toggle(); }

void WallPlayerPage::showBars(bool visible) {
    for (auto [bar, fade] : {std::pair{m_topBar, m_topFade}, std::pair{m_bottomBar, m_bottomFade}}) {
        // After a failed start the bars are null and are skipped.
        if (!bar) continue;
        auto* anim = new QPropertyAnimation(fade, "opacity", bar);
        anim->setDuration(kFadeMs);
        // Each fade starts from the current opacity, so reversing a fade halfway does not make it
        // jump.
        anim->setStartValue(fade->opacity());
        anim->setEndValue(visible ? 1.0 : 0.0);
        // A bar is shown before it fades in, but it is hidden only by the timer below, after it
        // has faded out.
        if (visible) bar->show();
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        // The end state is set when the fade's time is up, whatever the animation's driver did;
        // hidden bars let taps through to the video.
        QTimer::singleShot(kFadeMs, bar, [this, bar, fade, visible] {
            // If the hider changed state during the fade, a newer call owns the end state and this
            // timer does nothing; the timer is parented to the bar, so it is dropped if the bar is
            // deleted.
            if (m_hider.visible() != visible) return;
            fade->setOpacity(visible ? 1.0 : 0.0);
            bar->setVisible(visible);
        });
    }
}

bool WallPlayerPage::eventFilter(QObject* watched, QEvent* event) {
    // Only a left-button release on the video widget counts as a tap, and it is consumed there.
    if (m_view && watched == m_view->widget() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        tapVideo();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void WallPlayerPage::resizeEvent(QResizeEvent*) { layoutChildren(); }

void WallPlayerPage::layoutChildren() {
    // The panel and the view fill the page; each widget is checked because a failed start removes
    // some of them.
    if (m_startPanel) m_startPanel->setGeometry(rect());
    if (m_view) m_view->widget()->setGeometry(rect());
    // The failure text sits in a 60px band centred vertically: with a height of 480 it starts at y
    // = 210.
    if (m_failedText) m_failedText->setGeometry(0, height() / 2 - 30, width(), 60);
    if (m_topBar) {
        m_topBar->setGeometry(0, 0, width(), m_topBar->sizeHint().height());
        // The bars are raised above the view each time, so they stay on top of the video.
        m_topBar->raise();
    }
    if (m_bottomBar) {
        const int h = m_bottomBar->sizeHint().height();
        m_bottomBar->setGeometry(0, height() - h, width(), h);
        m_bottomBar->raise();
    }
}
