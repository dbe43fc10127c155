#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QApplication;

// The window's one look: a light theme with one accent colour, a single spacing scale and
// icons drawn here (the program ships no image files).
namespace Theme {
// Spacing scale: every margin and gap of the pages is one of these.
inline constexpr int xs = 4, sm = 8, md = 12, lg = 16, xl = 24, xxl = 32;
// Widest column of the centred pages (start page, maintenance screen).
inline constexpr int kColumnWidth = 480;

inline const QColor kAccent{0x25, 0x63, 0xEB};
inline const QColor kBackground{0xF4, 0xF6, 0xFA};
inline const QColor kSurface{0xFF, 0xFF, 0xFF};
inline const QColor kBorder{0xE2, 0xE7, 0xEF};
inline const QColor kText{0x1F, 0x29, 0x37};
inline const QColor kMuted{0x6B, 0x72, 0x80};
inline const QColor kGreen{0x16, 0xA3, 0x4A};
inline const QColor kOrange{0xEA, 0x8C, 0x00};
inline const QColor kRed{0xDC, 0x26, 0x26};
inline const QColor kGrey{0x9C, 0xA3, 0xAF};
// A progress ring's track, on the page and on an accent-coloured button.
inline const QColor kRingTrack{0xDB, 0xE4, 0xF5};
inline const QColor kOnAccent{0xFF, 0xFF, 0xFF};
inline const QColor kOnAccentFaint{0xFF, 0xFF, 0xFF, 0x5A};

// Tints: pale fills behind a mark of the matching colour.
// Accent tint: icon tiles, chips, the chosen row or crumb, hover on icon buttons and menus.
inline const QColor kAccentTint{0xEE, 0xF2, 0xFF};
// The outline of an accent-tinted crumb, and of a chosen transfer.
inline const QColor kAccentTintBorder{0xC7, 0xD2, 0xFE};
inline const QColor kSelectedBorder{0xBF, 0xD0, 0xFB};
// Neutral tint: muted chips, a quoted path, hover on plain buttons.
inline const QColor kNeutralTint{0xF3, 0xF4, 0xF6};
inline const QColor kGreenTint{0xE8, 0xF7, 0xEE};
inline const QColor kOrangeTint{0xFF, 0xF4, 0xE5};
// A folder row under the pointer.
inline const QColor kRowHover{0xF5, 0xF7, 0xFB};
// Folders among files, wherever they are listed.
inline const QColor kFolder{0xF5, 0x9E, 0x0B};
// A switch that is off, an action that cannot be used now.
inline const QColor kInactive{0xD1, 0xD5, 0xDB};
inline const QColor kProgressTrack{0xE5, 0xE7, 0xEB};
// The track behind a segmented choice; its chosen segment is a surface.
inline const QColor kSegmentsTrack{0xE9, 0xED, 0xF5};
inline const QColor kButtonDisabled{0xF9, 0xFA, 0xFB};
inline const QColor kPrimaryDisabled{0x93, 0xB4, 0xF5};
inline const QColor kToast{0x1F, 0x29, 0x37, 230};
// The page dimmed under a dialog, when a dialog is pictured over it.
inline const QColor kVeil{0x11, 0x18, 0x27, 110};

// Banners: an error (the self-test) and a warning (the player component).
inline const QColor kBannerErrorBg{0xFE, 0xF2, 0xF2};
inline const QColor kBannerErrorBorder{0xFE, 0xCA, 0xCA};
inline const QColor kBannerErrorTitle{0xB9, 0x1C, 0x1C};
inline const QColor kBannerErrorText{0x7F, 0x1D, 0x1D};
inline const QColor kBannerWarningBg{0xFF, 0xF7, 0xED};
inline const QColor kBannerWarningBorder{0xFE, 0xD7, 0xAA};
inline const QColor kBannerWarningText{0x9A, 0x34, 0x12};

// Poster cards of the wall: the panel shown until a picture loads, the shade that keeps the
// caption readable, the play mark and the kind badges ("电影" is the accent).
inline const QColor kPosterPanel{0x1F, 0x29, 0x37};
inline const QColor kPosterShadeTop{0x00, 0x00, 0x00, 0};
inline const QColor kPosterShadeMiddle{0x00, 0x00, 0x00, 30};
inline const QColor kPosterShadeBottom{0x00, 0x00, 0x00, 150};
inline const QColor kPosterPlayMark{0xFF, 0xFF, 0xFF, 230};
inline const QColor kBadgeSeries{0x7C, 0x3A, 0xED};
inline const QColor kBadgeVideo{0x4B, 0x55, 0x63};

// The local player: black behind the picture, bars over it.
inline const QColor kPlayerBackground{0x00, 0x00, 0x00};
inline const QColor kOnPlayer{0xFF, 0xFF, 0xFF};
inline const QColor kPlayerBar{0x00, 0x00, 0x00, 150};
inline const QColor kPlayerButtonHover{0xFF, 0xFF, 0xFF, 40};
inline const QColor kPlayerGroove{0xFF, 0xFF, 0xFF, 70};
inline const QColor kPlayerProgress{0x60, 0xA5, 0xFA};
inline const QColor kPlayerError{0xF8, 0x71, 0x71};

// QR codes: dark modules on a light field, as every scanner expects, whatever the page colours.
inline const QColor kQrLight{0xFF, 0xFF, 0xFF};
inline const QColor kQrDark{0x00, 0x00, 0x00};

// The screenshot mode's made-up pictures: photos (sky over land, a sun) and found posters (a
// gradient from one hue to the other under light discs and a white title).
struct HuePair {
    QColor first, second;
};
inline const QColor kSampleSun{0xFF, 0xEC, 0xB3};
inline const QColor kSampleLight{0xFF, 0xFF, 0xFF};
inline const HuePair kSamplePhotos[] = {{{0x38, 0xBD, 0xF8}, {0x15, 0x80, 0x3D}},
                                        {{0xF9, 0x73, 0x16}, {0x7C, 0x2D, 0x12}},
                                        {{0x81, 0x8C, 0xF8}, {0x1E, 0x3A, 0x8A}},
                                        {{0x22, 0xD3, 0xEE}, {0x4D, 0x7C, 0x0F}}};
inline const HuePair kSamplePosters[] = {{{0x0F, 0x17, 0x2A}, {0xB4, 0x53, 0x09}}, {{0x1E, 0x3A, 0x8A}, {0x65, 0xA3, 0x0D}},
                                         {{0x7C, 0x2D, 0x12}, {0x11, 0x11, 0x11}}, {{0x02, 0x06, 0x17}, {0x0E, 0x74, 0x90}},
                                         {{0x92, 0x40, 0x0E}, {0xFD, 0xE6, 0x8A}}, {{0x36, 0x53, 0x14}, {0x1C, 0x19, 0x17}},
                                         {{0x99, 0x1B, 0x1B}, {0xF5, 0x9E, 0x0B}}, {{0x0E, 0x74, 0x90}, {0xFB, 0xCF, 0xE8}}};

// A colour as a style sheet writes it: "#rrggbb", or "rgba(r, g, b, a)" when not opaque.
QString css(const QColor& color);
// `c` with the alpha `alpha` (0-255).
QColor withAlpha(QColor c, int alpha);

// The application-wide style sheet and font.
void apply(QApplication& app);
QString styleSheet();

enum class Glyph {
    app, warning, shield, engineering, link, folder, transfer, film, share, admin, backup, phone, qr,
    // The transfers and local directory pages.
    upload, download, checkFilled, circle, errorMark, check, sync, hub, history, file,
    // The wall and its player.
    refresh, imageSearch, settings, videoLibrary, play, pause, playCircle, volume, volumeOff, fullscreen, back, remove
};
// A glyph drawn at `size` device-independent pixels in `color`.
QPixmap glyph(Glyph kind, int size, const QColor& color = kAccent);
// The program's own icon (window and tray).
QIcon appIcon();
} // namespace Theme
