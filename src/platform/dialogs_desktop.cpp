// The desktop backend: zenity dialogs, notify-send, xdg-open and an XDG
// autostart entry. Every argument is passed on its own, never through a
// shell, and dialogs use --no-markup so that page-controlled text is shown
// literally.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dialogs.h"
#include "platform/process.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::platform::desktop {
namespace {

constexpr int kZenityTimedOut = 5;
// A dialog program that ignores its own time-out is stopped a little later.
constexpr auto kDialogHardLimit = std::chrono::seconds(kDialogTimeoutSeconds + 15);

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> questionArgs(const std::string& title, const std::string& message,
                                      const std::string& okLabel) {
  return {"zenity",
          "--question",
          "--no-markup",
          "--title=" + title,
          "--text=" + message,
          "--ok-label=" + okLabel,
          "--cancel-label=Deny",
          "--default-cancel",
          "--timeout=" + std::to_string(kDialogTimeoutSeconds)};
}

util::Result<RunResult> runDialog(std::vector<std::string> args) {
  RunOptions opts;
  opts.timeout = kDialogHardLimit;
  opts.cancellable = true;
  ASSIGN_OR_RETURN(RunResult r, Run(args, opts));
  return r;
}

}  // namespace

util::Result<ConfirmChoice> Confirm(const std::string& title, const std::string& message, bool offerTrust) {
  if (!offerTrust) {
    auto allowed = ConfirmWithButtons(title, message, "Allow");
    if (!allowed.ok()) return std::move(allowed).error();
    return *allowed ? ConfirmChoice::ConfirmAllowOnce : ConfirmChoice::ConfirmDeny;
  }
  auto args = questionArgs(title, message, "Allow Once");
  args.insert(args.begin() + 7, "--extra-button=Trust this folder");
  ASSIGN_OR_RETURN(const RunResult r, runDialog(args));
  if (r.exitStatus == 0 && !r.timedOut) return ConfirmChoice::ConfirmAllowOnce;
  if (r.exitStatus == 1 && !r.timedOut) {
    const std::string out = trimTrailingNewlines(r.out);
    if (out == "Trust this folder") return ConfirmChoice::ConfirmTrustFolder;
    if (out.empty()) return ConfirmChoice::ConfirmDeny;
  }
  if (r.exitStatus == kZenityTimedOut && !r.timedOut) return ConfirmChoice::ConfirmDeny;
  return exitError("zenity", r);
}

util::Result<bool> ConfirmWithButtons(const std::string& title, const std::string& message,
                                      const std::string& button) {
  ASSIGN_OR_RETURN(const RunResult r, runDialog(questionArgs(title, message, button)));
  if (r.timedOut) return exitError("zenity", r);
  if (r.exitStatus == 0) return true;
  if (r.exitStatus == 1 || r.exitStatus == kZenityTimedOut) return false;
  return exitError("zenity", r);
}

util::Status Notify(const std::string& title, const std::string& message) {
  RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.cancellable = true;
  ASSIGN_OR_RETURN(const RunResult r,
                   Run({"notify-send", "--app-name=Page Loom", title, escapeMarkup(message)}, opts));
  if (r.exitStatus != 0 || r.timedOut) return exitError("notify-send", r);
  return util::okStatus();
}

util::Result<FolderChoice> SelectFolder(const std::string& prompt) {
  RunOptions opts;
  opts.cancellable = true;
  ASSIGN_OR_RETURN(const RunResult r, Run({"zenity", "--file-selection", "--directory", "--title=" + prompt}, opts));
  if (r.exitStatus == 0) return FolderChoice{trimTrailingNewlines(r.out), true};
  if (r.exitStatus == 1) return FolderChoice{};
  return exitError("zenity", r);
}

util::Result<FolderChoice> SelectFile(const std::string& prompt) {
  RunOptions opts;
  opts.cancellable = true;
  ASSIGN_OR_RETURN(const RunResult r, Run({"zenity", "--file-selection", "--title=" + prompt,
                                           "--file-filter=Pages | *.html *.htm *.pageloom", "--file-filter=All files | *"},
                                          opts));
  if (r.exitStatus == 0) return FolderChoice{trimTrailingNewlines(r.out), true};
  if (r.exitStatus == 1) return FolderChoice{};
  return exitError("zenity", r);
}

util::Result<std::string> autostartPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return util::joinPath(xdg, "autostart/pageloom.desktop");
  auto home = util::homeDir();
  if (!home.ok()) return util::Error::wrap("cannot determine home directory", std::move(home).error());
  return util::joinPath(*home, ".config/autostart/pageloom.desktop");
}

std::string desktopExecArg(std::string_view arg) {
  // Quoted: inside double quotes, " ` $ and \ take a backslash; % is written
  // %% so it is never read as a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the value's own string escapes, which readers undo first.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostartEntry(const std::string& executable, std::string_view previous) {
  bool hidden = false, gnomeOff = false;
  bool inMainGroup = false;
  while (!previous.empty()) {
    const size_t nl = previous.find('\n');
    std::string_view line = previous.substr(0, nl);
    previous.remove_prefix(nl == std::string_view::npos ? previous.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inMainGroup || eq == std::string_view::npos) continue;
    const std::string_view key = util::trimSpace(line.substr(0, eq));
    const std::string_view value = util::trimSpace(line.substr(eq + 1));
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") gnomeOff = value == "false";
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Page Loom\n"
         "Exec=" + desktopExecArg(executable) + "\n" +
         (gnomeOff ? "X-GNOME-Autostart-enabled=false\n" : "X-GNOME-Autostart-enabled=true\n") +
         (hidden ? "Hidden=true\n" : "");
}

util::Status SetLoginItem(bool enabled, const std::string& executable) {
  ASSIGN_OR_RETURN(const std::string path, autostartPath());
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Error::fromErrno("remove " + path);
    return util::okStatus();
  }
  if (auto st = util::makeDirAll(util::dirName(path), 0755); !st.ok()) {
    return util::Error::wrap("cannot create autostart dir", std::move(st).error());
  }
  // A user's own switch-off in the entry survives a rewrite.
  auto previous = util::readFile(path);
  const std::string content = autostartEntry(executable, previous.ok() ? std::string_view(*previous) : "");
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  RETURN_IF_ERROR(util::writeAll(fd.get(), content));
  if (::fchmod(fd.get(), 0644) != 0) return util::Error::fromErrno("chmod " + path);
  return util::okStatus();
}

// xdg-open hands the target to the desktop's own opener, or runs the
// browser or file manager itself: in the background (which then outlives
// it), or in the foreground, so that xdg-open lives as long as the browser.
// Only its own exit status counts, and one that has not come within the
// time-out means it runs what it opened: it is left to run.
util::Status OpenURL(const std::string& target) {
  RunOptions opts;
  opts.timeout = kLaunchPatience;
  opts.launcher = true;
  opts.cancellable = true;
  ASSIGN_OR_RETURN(const RunResult r, Run({"xdg-open", target}, opts));
  if (r.leftRunning) return util::okStatus();
  if (r.exitStatus != 0) return exitError("xdg-open", r);
  return util::okStatus();
}

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pageloom::platform::desktop
