/*
 * Forwards each dialog, notification, login-item and URL call to one backend, picked when the
 * program is built: macos if PAGELOOM_DARWIN is defined, desktop otherwise. Answers and errors
 * come back unchanged, so the backend alone decides what an exit status or a time-out means.
 */
#include "platform/dialogs.h"

namespace pageloom::platform {

std::string toString(ConfirmChoice c) {
  switch (c) {
    case ConfirmChoice::ConfirmAllowOnce:
      return "allow once";
    case ConfirmChoice::ConfirmTrustFolder:
      return "trust folder";
    // Leaves the switch for the shared return, so a value outside the enum also reads "deny"
    // instead of running off the function's end.
    case ConfirmChoice::ConfirmDeny:
      break;
  }
  return "deny";
}

#if defined(PAGELOOM_DARWIN)
namespace backend = macos;
#else
namespace backend = desktop;
#endif

util::Result<ConfirmChoice> Confirm(const std::string& title, const std::string& message, bool offerTrust) {
  return backend::Confirm(title, message, offerTrust);
}
util::Result<bool> ConfirmWithButtons(const std::string& title, const std::string& message,
                                      const std::string& button) {
  return backend::ConfirmWithButtons(title, message, button);
}
util::Status Notify(const std::string& title, const std::string& message) { return backend::Notify(title, message); }
util::Result<FolderChoice> SelectFolder(const std::string& prompt) { return backend::SelectFolder(prompt); }
util::Result<FolderChoice> SelectFile(const std::string& prompt) { return backend::SelectFile(prompt); }
util::Status SetLoginItem(bool enabled, const std::string& executable) {
  return backend::SetLoginItem(enabled, executable);
}
util::Status OpenURL(const std::string& target) { return backend::OpenURL(target); }

}  // namespace pageloom::platform
