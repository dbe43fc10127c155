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
