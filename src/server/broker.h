// The read-permission broker of one site. A page's request for a file
// outside every read root parks here; requests arriving together are
// batched, grouped by their top folder under home, and the user is asked
// once per group (Deny, Allow Once and, where allowed, Trust this folder).
// Allowing installs a granted read root and releases every parked request it
// covers; denying suppresses the folder until the application quits. At most
// one of this site's prompts is on screen at a time; other dialogs of the
// site take turns through runPrompt.
//
// Thread-safety: mu_ guards every field below it. The prompt and the trust
// hook are called without mu_. mu_ may be held while calling the registry's
// read operations, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "net/http.h"
#include "server/hooks.h"
#include "session/manager.h"

namespace pageloom::server {

struct BrokerTimings {
  std::chrono::milliseconds batchDelay{250};
  std::chrono::milliseconds stretchWindow{750};
  std::chrono::milliseconds parkTimeout{130'000};
};

inline constexpr size_t kMaxParked = 64;

class broker {
 public:
  broker(session::Manager* sessions, logging::Logger* logger, ConfirmFunc confirm, BrokerTimings timings = {});
  ~broker();
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;

  void setLabel(std::string label);
  void setConfirm(ConfirmFunc confirm);
  void setTrust(std::function<util::Status(const std::string&)> trust,
                std::function<bool(const std::string&)> mayTrust);

  // Parks until the path is allowed (true) or refused, cancelled (the
  // request's client went away) or timed out (false).
  bool await(const net::Request& r, const std::string& path);
  // Runs a dialog-showing action while no other prompt of this broker is on
  // screen; false without running it once the broker is shut down.
  bool runPrompt(const std::function<void()>& action);
  // Refuses every parked and every later request.
  void shutdown();

  // The prompt's title and message for a folder.
  std::pair<std::string, std::string> dialogText(const std::string& folder, bool offer) const;

 private:
  struct parkWaiter {
    std::string path;
    std::string dir;
    std::optional<bool> answer;
  };
  using Waiter = std::shared_ptr<parkWaiter>;

  void armLocked();
  void rearmLocked();
  void timerLoop();
  void flush();
  void decide(const std::vector<Waiter>& group, const std::string& folder, const ConfirmFunc& confirm,
              const std::function<util::Status(const std::string&)>& trust,
              const std::function<bool(const std::string&)>& mayTrust);
  void answer(const std::vector<Waiter>& waiters, bool allowed);
  bool authorizedNow(const std::string& path, bool alsoResolved) const;
  bool isSuppressedLocked(const std::string& path) const;

  session::Manager* const sessions_;
  logging::Logger& log_;  // a discarding one when none was given
  const BrokerTimings timings_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // answers, timer changes, prompt end, shutdown
  ConfirmFunc confirm_;
  std::function<util::Status(const std::string&)> trust_;
  std::function<bool(const std::string&)> mayTrust_;
  std::string label_;
  std::vector<Waiter> waiters_;
  std::vector<std::string> suppressed_;
  std::optional<std::chrono::steady_clock::time_point> timer_;  // when the pending flush fires
  std::chrono::steady_clock::time_point batchAt_;
  bool prompting_ = false;
  bool closed_ = false;
  std::thread timerThread_;
};

// The first component of `path` relative to `home`; "" for home itself,
// paths outside it, and relative paths that climb.
std::string topSegment(const std::string& home, const std::string& path);
// The deepest common folder of absolute folders, spelled as the first; ""
// when only the root is shared.
std::string commonDir(const std::vector<std::string>& folders);

}  // namespace pageloom::server
