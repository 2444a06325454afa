// `pageloom wire`: the command line that talks to the wire hub of the one
// site serving a file. It finds the site's port in config.json (or takes
// --port), subscribes to the file's frames (where, listen, serve) or posts
// one frame (send). It keeps no state between runs and touches nothing but
// config.json and 127.0.0.1.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wirecli/env.h"

namespace pageloom::wirecli {

// SIGINT and SIGTERM cancel `ctx` instead of ending the process, while this
// lives. Construct before any other thread starts: it blocks both signals.
class wireSignal {
 public:
  explicit wireSignal(Cancel* ctx);
  ~wireSignal();
  wireSignal(const wireSignal&) = delete;
  wireSignal& operator=(const wireSignal&) = delete;

 private:
  struct impl;
  impl* impl_;
};

// Handles `pageloom wire ...`: (exit code, true) when the first argument
// after the program name is "wire", else (0, false) and nothing happens.
std::pair<int, bool> wireDispatch(const std::vector<std::string>& args);
// The commands after "wire" (serve is in wirecli/serve.h).
int runWire(const wireEnv& env, const std::vector<std::string>& args);
int wireWhereCmd(const wireEnv& env, const std::vector<std::string>& args);
int wireListenCmd(const wireEnv& env, const std::vector<std::string>& args);
int wireSendCmd(const wireEnv& env, const std::vector<std::string>& args);

// A version-4 UUID from the secure random source.
std::string newWireID();
// The frame on one line: unchanged without CR or LF, else compacted.
std::string wireOneLine(const std::string& raw);

}  // namespace pageloom::wirecli
