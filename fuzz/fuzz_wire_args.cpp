// `pageloom wire` arguments (NUL-separated in the input) through the flag
// parsing the commands share, with the flags of `wire send`, and the file
// argument's resolution. Nothing is sent: no site is looked up.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/flags.h"
#include "wirecli/env.h"

using namespace pageloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos <= input.size();) {
    const size_t nul = std::min(input.find('\0', pos), input.size());
    args.emplace_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }
  int port = 0;
  bool verbose = false;
  std::string type, id, text;
  util::FlagSet flags("wire send");
  flags.intFlag("port", &port, "port");
  flags.stringFlag("type", &type, "type");
  flags.stringFlag("id", &id, "id");
  flags.stringFlag("text", &text, "text");
  flags.boolFlag("v", &verbose, "verbose");
  wirecli::wireEnv env;
  env.out = devNull;
  env.err = devNull;
  auto positional = wirecli::wireParse(env, flags, args);
  if (!positional) return 0;
  FUZZ_CHECK(positional->size() <= args.size(), "more positional arguments than arguments", fuzz::escaped(input));
  if (positional->size() == 1) (void)wirecli::wireTargetPath(positional->front());
  return 0;
}
