// System dialogs, notifications, the folder picker, the login item and
// opening URLs. Each operation runs a system program and waits for it, so any
// thread may call them (never while holding a lock others need: a dialog can
// stay up for two minutes).
//
// Two backends: the desktop one (zenity, notify-send, xdg-open, an XDG
// autostart entry) and the macOS one (osascript, open, a launch agent). The
// public functions use the backend of the platform being built; both are
// compiled everywhere so each can be tested.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace pageloom::platform {

// The answer to the read-permission prompt.
enum class ConfirmChoice {
  ConfirmDeny = 0,         // Deny, gave up after the time-out, or not recognised
  ConfirmAllowOnce = 1,    // "Allow Once" (or "Allow" in the two-button form)
  ConfirmTrustFolder = 2,  // "Trust this folder"
};
std::string toString(ConfirmChoice c);

// Seconds a dialog waits for an answer before it gives up (as a Deny).
inline constexpr int kDialogTimeoutSeconds = 120;

// How long OpenURL waits for the launcher's exit status; one still running
// then is left to run, and the launch counts as done.
inline constexpr std::chrono::seconds kLaunchPatience{30};

struct Confirmed {
  ConfirmChoice choice = ConfirmChoice::ConfirmDeny;
};

struct FolderChoice {
  std::string path;
  bool chosen = false;
};

// The running platform's dialogs and launchers: those of desktop:: on Linux
// and the other freedesktop systems, those of macos:: on macOS.
#include "platform/dialog_calls.inc"  // IWYU pragma: export

namespace desktop {
#include "platform/dialog_calls.inc"

// $XDG_CONFIG_HOME/autostart/pageloom.desktop (else ~/.config/autostart/...).
util::Result<std::string> autostartPath();
// The autostart entry's content for `executable`. A user who switched the
// entry off in the desktop's settings (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false) in `previous`, the entry being replaced,
// keeps it switched off.
std::string autostartEntry(const std::string& executable, std::string_view previous = {});
// One argument of an Exec= value, quoted by the Desktop Entry rules.
std::string desktopExecArg(std::string_view arg);
// "&", "<", ">" as entities, for notification bodies that servers read as markup.
std::string escapeMarkup(std::string_view text);
}  // namespace desktop

namespace macos {
#include "platform/dialog_calls.inc"

// The text as an AppleScript string literal.
std::string appleScriptString(std::string_view text);
// HOME/Library/LaunchAgents/com.pageloom.plist
util::Result<std::string> launchAgentPath();
std::string launchAgentPlist(const std::string& executable);
}  // namespace macos

}  // namespace pageloom::platform
