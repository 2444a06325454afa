// The callbacks through which a site's server consults the application.
// Every one may be absent; the comment says what absence means.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/dialogs.h"
#include "util/error.h"

namespace pageloom::server {

using ConfirmFunc =
    std::function<util::Result<platform::ConfirmChoice>(const std::string& title, const std::string& message,
                                                        bool offerTrust)>;

struct Hooks {
  // The read-permission prompt. Absent: the platform's Confirm.
  ConfirmFunc Confirm;
  // Is the path equal to or under a configured trusted folder? Absent: no auto-registration.
  std::function<bool(const std::string& path)> TrustedCovers;
  // Is the path inside a trusted folder that is present and still the same folder? Absent: false.
  std::function<bool(const std::string& path)> TrustedLive;
  // Registers the file with its trusted folder's site: (URL, ok). Absent: no auto-registration.
  std::function<std::pair<std::string, bool>(const std::string& path)> Route;
  // May the prompt for this folder offer "Trust this folder"? Absent: never offered.
  std::function<bool(const std::string& folder)> MayTrustFolder;
  // The user chose "Trust this folder". Absent: never offered.
  std::function<util::Status(const std::string& folder)> TrustFolder;
  // A page asks to trust its file's folder: (URL, ok). Absent: every such request is refused.
  std::function<std::pair<std::string, bool>(const std::string& path, bool userOpened)> TrustRequest;
  // A desktop notification for something a page cannot show its user. Must
  // not wait for the notification. Absent: nothing is shown.
  std::function<void(const std::string& title, const std::string& message)> Notify;
};

}  // namespace pageloom::server
