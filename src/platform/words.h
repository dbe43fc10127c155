#pragma once

#include <QString>

// Texts that name the operating system's own places, tools and rights. A user reads only what is
// true of the system in front of them, so each system has its table here and nothing else in the
// program chooses between them. Both tables are built everywhere: the tests read them on any system.
struct PlatformWords {
    // The visible-scope button when the whole computer is visible.
    QString scopeAllDisks;
    // Automatic logon on the start page: the switch's two subtitles and the note shown without
    // administrator rights.
    QString autoLogonOn;
    QString autoLogonOff;
    QString elevationNote;
    // The dialog that switches automatic logon on. Without a password label the system needs none:
    // the dialog explains instead and "开启" goes on without one.
    QString autoLogonPasswordLabel;
    QString autoLogonPasswordHint;
    QString autoLogonExplanation;
    QString autoLogonDiskNote;
    QString autoLogonEnableFailed;
    QString autoLogonDisableFailed;
    // What a phone is told when it asks to change automatic logon remotely.
    QString remoteNotElevated;
    QString remoteEnableFailed;
    QString remoteDisableFailed;
    // The start page, when no service server answers: how to get one on this kind of system.
    QString serviceInstallHint;
};

namespace Platform {
const PlatformWords& windowsWords();
const PlatformWords& linuxWords();
// The table of the system this program runs on.
const PlatformWords& words();
} // namespace Platform
