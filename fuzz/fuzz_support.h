// Shared by the fuzz targets: a property check that aborts with a message
// (so libFuzzer keeps the input), and a temporary folder for the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace pageloom::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY VIOLATED: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Bytes as C-escaped text, for messages.
inline std::string escaped(std::string_view s, size_t limit = 400) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

#define FUZZ_CHECK(cond, what, detail) \
  do {                                 \
    if (!(cond)) ::pageloom::fuzz::fail(what, detail); \
  } while (0)

// A folder under TMPDIR (or /tmp) created once and removed at exit.
inline const std::string& tempFolder() {
  static const std::string* path = new std::string([] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pageloom-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create a temporary folder", tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tempFolder(), ec);
    });
    return tmpl;
  }());
  return *path;
}

}  // namespace pageloom::fuzz
