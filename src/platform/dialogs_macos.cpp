// The macOS backend: AppleScript run by osascript, the "open" command and a
// per-user launch agent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dialogs.h"
#include "platform/process.h"
#include "util/fs.h"

namespace pageloom::platform::macos {
namespace {

// Title and message are quoted here, but `buttons` goes in as it stands: callers pass a
// comma-separated list of finished AppleScript literals. The list must hold "Deny", since the
// script names it as the default button and AppleScript fails on a default that is not among the
// buttons.
std::string dialogLine(const std::string& title, const std::string& message, const std::string& buttons) {
  return "display dialog " + appleScriptString(message) + " with title " + appleScriptString(title) + " buttons {" +
         buttons + "} default button \"Deny\" with icon caution giving up after " +
         std::to_string(kDialogTimeoutSeconds);
}

// Runs osascript with the lines, output and error collected together.
util::Result<RunResult> osascript(const std::vector<std::string>& lines) {
  std::vector<std::string> args{"osascript"};
  // Each line gets its own -e, and osascript joins them into one script, so "activate me" runs
  // before the dialog on the line after it.
  for (const auto& line : lines) {
    args.push_back("-e");
    args.push_back(line);
  }
  RunOptions opts;
  // Error text then lands in r.out, where the pickers look for the cancel code.
  opts.mergeStderr = true;
  opts.cancellable = true;
  return Run(args, opts);
}

// Makes text fit for a plist element: an executable under "A&B <x>.app" is written as "A&amp;B
// &lt;x&gt;.app".
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      // XML cannot carry a NUL, not even as a character reference, so U+FFFD (EF BF BD in UTF-8)
      // takes its place.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Only the backslash and the double quote need escaping; a newline may stand as it is inside an
// AppleScript literal. Without the escape, a quote in page text would end the string and the rest
// would be read as script.
std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

util::Result<ConfirmChoice> Confirm(const std::string& title, const std::string& message, bool offerTrust) {
  if (!offerTrust) {
    // The two-button form can only give allow once or deny, never trust.
    auto allowed = ConfirmWithButtons(title, message, "Allow");
    if (!allowed.ok()) return std::move(allowed).error();
    return *allowed ? ConfirmChoice::ConfirmAllowOnce : ConfirmChoice::ConfirmDeny;
  }
  ASSIGN_OR_RETURN(const RunResult r,
                   osascript({"activate me", dialogLine(title, message,
                                                        "\"Deny\", \"Allow Once\", \"Trust this folder\"")}));
  // To AppleScript "Deny" is an ordinary button, not its cancel button, so a refusal and a dialog
  // that gave up both exit with 0. Any other status is a failure and is reported as an error, not
  // as an answer.
  if (r.exitStatus != 0) return exitError("osascript", r);
  if (r.out.find("Trust this folder") != std::string::npos) return ConfirmChoice::ConfirmTrustFolder;
  if (r.out.find("Allow Once") != std::string::npos) return ConfirmChoice::ConfirmAllowOnce;
  // Reached for "Deny" and for the empty button name that a dialog prints after giving up.
  return ConfirmChoice::ConfirmDeny;
}

util::Result<bool> ConfirmWithButtons(const std::string& title, const std::string& message,
                                      const std::string& button) {
  ASSIGN_OR_RETURN(const RunResult r,
                   osascript({"activate me", dialogLine(title, message, "\"Deny\", " + appleScriptString(button))}));
  if (r.exitStatus != 0) return exitError("osascript", r);
  // The output shows the label without AppleScript escapes, so it is compared with the raw
  // `button`, not with the quoted form used in the script.
  return r.out.find("button returned:" + button) != std::string::npos;
}

util::Status Notify(const std::string& title, const std::string& message) {
  ASSIGN_OR_RETURN(const RunResult r, osascript({"display notification " + appleScriptString(message) +
                                                 " with title " + appleScriptString(title)}));
  if (r.exitStatus != 0) return exitError("osascript", r);
  return util::okStatus();
}

util::Result<FolderChoice> SelectFolder(const std::string& prompt) {
  ASSIGN_OR_RETURN(const RunResult r, osascript({"activate me", "POSIX path of (choose folder with prompt " +
                                                                    appleScriptString(prompt) + ")"}));
  if (r.exitStatus != 0) {
    // -128 is AppleScript's "User canceled" error. It makes osascript exit with a failure status,
    // yet here it is a normal outcome: ok, with `chosen` false.
    if (r.out.find("-128") != std::string::npos) return FolderChoice{};
    return exitError("osascript", r);
  }
  // Only newlines are cut from the ends; spaces and the slash that ends a folder's path stay, so
  // "/Users/al/Site/\n" gives "/Users/al/Site/".
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  size_t start = 0;
  while (start < path.size() && path[start] == '\n') ++start;
  return FolderChoice{path.substr(start), true};
}

util::Result<FolderChoice> SelectFile(const std::string& prompt) {
  // The type list mixes a uniform type identifier (public.html) with a file name extension
  // (pageloom); AppleScript takes both.
  ASSIGN_OR_RETURN(const RunResult r,
                   osascript({"activate me", "POSIX path of (choose file with prompt " + appleScriptString(prompt) +
                                                 " of type {\"public.html\", \"pageloom\"})"}));
  if (r.exitStatus != 0) {
    if (r.out.find("-128") != std::string::npos) return FolderChoice{};
    return exitError("osascript", r);
  }
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return FolderChoice{path, true};
}

util::Result<std::string> launchAgentPath() {
  auto home = util::homeDir();
  if (!home.ok()) return util::Error::wrap("cannot determine home directory", std::move(home).error());
  return util::joinPath(*home, "Library/LaunchAgents/com.pageloom.plist");
}

// The path is a single ProgramArguments element, which launchd passes on without a shell, so
// spaces need no quoting, only the XML escapes. RunAtLoad starts the program when the agent is
// loaded, which happens at login.
std::string launchAgentPlist(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>" + xmlEscape("com.pageloom") + "</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" + xmlEscape(executable) + "</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "</dict>\n"
         "</plist>";
}

// Only the plist file is written or removed; launchctl is not called, so a change counts from the
// next login and a running instance is not touched.
util::Status SetLoginItem(bool enabled, const std::string& executable) {
  ASSIGN_OR_RETURN(const std::string path, launchAgentPath());
  if (!enabled) {
    // A missing file is already the wanted state, so switching off twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Error::fromErrno("remove " + path);
    return util::okStatus();
  }
  if (auto st = util::makeDirAll(util::dirName(path), 0755); !st.ok()) {
    return util::Error::wrap("cannot create LaunchAgents dir", std::move(st).error());
  }
  // The mode matters only when the file is created, and the umask narrows it; an existing plist is
  // emptied and keeps its own mode.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return util::Error::fromErrno("open " + path);
  return util::writeAll(fd.get(), launchAgentPlist(executable));
}

util::Status OpenURL(const std::string& target) {
  RunOptions opts;
  opts.timeout = kLaunchPatience;
  opts.launcher = true;
  opts.cancellable = true;
  ASSIGN_OR_RETURN(const RunResult r, Run({"open", target}, opts));
  // Tested before the exit status, because a launcher that is still running has not given one.
  if (r.leftRunning) return util::okStatus();
  if (r.exitStatus != 0) return exitError("open", r);
  return util::okStatus();
}

}  // namespace pageloom::platform::macos
