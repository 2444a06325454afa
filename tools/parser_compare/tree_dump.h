// The normalised tree form every parser of the comparison prints: one line
// per node, two spaces of indent per level, attributes in source order on
// the lines below their element, template contents under "content".
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace pageloom::tools {

inline std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline void line(std::string& out, int depth, const std::string& text) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += text;
  out += '\n';
}

inline std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `parse` on `bytes` `rounds` times and prints MB/s.
template <class Fn>
void bench(const std::string& name, const std::string& bytes, int rounds, Fn parse) {
  parse(bytes);  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) parse(bytes);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.1f MB/s\n", name.c_str(), static_cast<double>(bytes.size()) * rounds / secs / 1e6);
}

}  // namespace pageloom::tools
