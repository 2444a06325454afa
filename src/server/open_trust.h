// The ways a page asks to have its folder trusted: the read-only banner a
// .pageloom file reached by a link is shown with (its "Trust this folder"
// button posts a single-use nonce to /_/open-request), and a registered
// page's own request (/_/workspace-request/{token}). Either way the user
// answers a native dialog, one per site at a time; a folder the user
// refused is not asked about again while Page Loom runs.
//
// Thread-safety: any thread; openMu_ guards the nonces and the refusals and
// is never held while a dialog shows.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/logger.h"
#include "net/http.h"
#include "server/broker.h"
#include "server/hooks.h"
#include "session/manager.h"

namespace pageloom::server {

class OpenTrust {
 public:
  OpenTrust(session::Manager& sessions, const Hooks& hooks, broker& prompts, logging::Logger& log);

  // Answers a user's own load of a .pageloom file (an asset of this site,
  // opened as `fd`) with the read-only banner that offers to trust its
  // folder; false when no offer is due and nothing was written.
  bool offerTrust(net::ResponseWriter& w, const net::Request& r, int fd, const std::string& realPath);
  void handleOpenRequest(net::ResponseWriter& w, net::Request& r);
  void handleTrustRequest(net::ResponseWriter& w, net::Request& r);

 private:
  bool shouldOfferOpen(const net::Request& r, const std::string& realPath);
  void serveReadOnlyWithBanner(net::ResponseWriter& w, int fd, const std::string& realPath);
  util::Result<std::string> mintOpenNonce(const std::string& realPath);
  std::optional<std::string> redeemOpenNonce(const std::string& nonce);
  bool deniedCovers(const std::vector<std::string>& list, const std::string& path);

  session::Manager& sessions_;
  const Hooks& hooks_;
  broker& prompts_;
  logging::Logger& log_;

  std::mutex openMu_;
  struct openNonce {
    std::string realPath;
    std::chrono::steady_clock::time_point expires;
  };
  std::unordered_map<std::string, openNonce> openNonces_;  // banner offers, single use
  std::vector<std::string> openDenied_;   // folders whose banner request the user denied
  std::vector<std::string> trustDenied_;  // folders whose trust request the user denied
};

// The bar a read-only page shows at the bottom of the window, offering to
// trust its folder with the single-use `nonce`.
std::string bannerBlock(const std::string& nonce);

}  // namespace pageloom::server
