/*
 * Finds a content type in two independent ways: from a file name's last extension, looked up in a
 * fixed table, or from the leading bytes of the data, compared with known signatures. The sniffer
 * tries HTML and XML first, then binary signatures from the first byte or at a fixed offset, and
 * last looks for control bytes to tell text from binary. The first hit decides, so the order of
 * the tests is part of the result. Nothing is kept between calls.
 */
#include "net/sniff.h"

#include <array>
#include <cstring>

namespace pageloom::net {
namespace {

struct ExtType {
  const char* ext;
  const char* type;
};

// Keys carry the dot and are in lower case, because TypeByExtension lowers the name's extension
// and then compares exactly; an entry with a capital would never be found.
constexpr ExtType kTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: case-insensitive, after leading white space, followed by
// a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the terminator tested at the end, so data that stops right after the tag
  // name does not match.
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    char b = data[i + k];
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the signature has
    // a letter, so "<" and "!" must match exactly.
    if (sig[k] >= 'A' && sig[k] <= 'Z') b = static_cast<char>(b & 0xDF);
    if (b != sig[k]) return false;
  }
  return isTT(static_cast<unsigned char>(data[i + sig.size()]));
}

bool prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// Compares the data with `pat` after masking the data alone. Where the mask is 0 the pattern byte
// must be 0 as well, or nothing can match, and the mask must be at least as long as the pattern.
bool masked(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
  size_t i = 0;
  if (skipWS) {
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pat[k])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension. "a.tar.gz"
  // is looked up as ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const auto& t : kTypes) {
    if (ext == t.ext) return t.type;
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  static constexpr const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                          "<!--"};
  // The terminator keeps short tags from claiming longer ones: "<br>" fails "<B", since "r" is
  // neither a space nor ">", and is matched by "<BR".
  for (const char* sig : kHtml) {
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  if (masked(data, "\xFF\xFF\xFF\xFF\xFF", "<?xml", true)) return "text/xml; charset=utf-8";
  if (prefix(data, "%PDF-")) return "application/pdf";
  if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
  if (prefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (prefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (prefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (prefix(data, std::string_view("\x00\x00\x01\x00", 4)) || prefix(data, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (prefix(data, "BM")) return "image/bmp";
  if (prefix(data, "GIF87a") || prefix(data, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk's size, which differs from file to file, so they are masked
  // out. The explicit length 14 is needed because a plain literal would end at its first zero
  // byte.
  if (masked(data, std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
             std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14), false)) {
    return "image/webp";
  }
  if (prefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (prefix(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (masked(data, std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12),
             std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), false)) {
    return "audio/wave";
  }
  if (prefix(data, "ID3")) return "audio/mpeg";
  if (prefix(data, "OggS\x00")) return "application/ogg";
  if (prefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  // The first four bytes vary and are not compared; the marker stands at offset 4.
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";
  if (prefix(data, "wOFF")) return "font/woff";
  if (prefix(data, "wOF2")) return "font/woff2";
  if (prefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (prefix(data, "PK\x03\x04")) return "application/zip";
  if (prefix(data, "Rar!\x1A\x07\x00") || prefix(data, "Rar!\x1A\x07\x01\x00")) return "application/x-rar-compressed";
  if (prefix(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, so UTF-8 is not taken for binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data ends here too, since it matches no signature and has no control byte.
  return "text/plain; charset=utf-8";
}

}  // namespace pageloom::net
