/*
 * Derives the key under which a file's history is kept, and the folder name for that key. Key
 * prefers the identity found in a .pageloom file's content and falls back to a digest of the path;
 * IDFromKey undoes the first form, and displayBase joins a readable stem with digits of the key's
 * digest.
 */
#include "versions/key.h"

#include <fcntl.h>
#include <unistd.h>

#include "htmlutil/markers.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace pageloom::versions {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes A to Z only, by their distance of 32, so bytes of UTF-8 text pass through untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool keepsInStem(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool isUUIDShape(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

std::string Key(std::string_view absPath, std::string_view content) {
  const std::string base = util::baseName(absPath);
  const size_t dot = base.rfind('.');
  // Content is looked at only for this extension. An identity without the UUID shape falls through
  // to the path form.
  if (dot != std::string::npos && asciiLower(std::string_view(base).substr(dot)) == ".pageloom") {
    const std::string id = htmlutil::ReadPageLoomID(content);
    if (isUUIDShape(id)) return "id:" + asciiLower(id);
  }
  // The path is hashed as given, so two spellings of one path yield different keys.
  return "path:" + util::sha256Hex(absPath);
}

std::pair<std::string, bool> IDFromKey(std::string_view key) {
  if (key.substr(0, 3) != "id:" || !isUUIDShape(key.substr(3))) return {"", false};
  return {asciiLower(key.substr(3)), true};
}

std::string displayBase(std::string_view absPath, std::string_view key) {
  std::string stem = util::baseName(absPath);
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  std::string cleaned;
  cleaned.reserve(stem.size());
  bool inRun = false;
  for (char c : stem) {
    if (keepsInStem(c)) {
      cleaned += c;
      inRun = false;
    } else if (!inRun) {
      cleaned += '_';
      inRun = true;
    }
  }
  const auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0, e = cleaned.size();
  while (b < e && trimmed(cleaned[b])) ++b;
  while (e > b && trimmed(cleaned[e - 1])) --e;
  // The cut comes after the trimming, so a stem of more than 40 bytes may still end in a dot, dash
  // or underscore.
  cleaned = cleaned.substr(b, std::min<size_t>(e - b, 40));
  if (cleaned.empty()) cleaned = "file";
  return cleaned + "-" + util::sha256Hex(key).substr(0, 8);
}


}  // namespace pageloom::versions
