/*
 * Publishes data from HTML pages as JSON, picked out by extraction rules. handleAPI uses the rules
 * tag inside the page and answerQuery the rules in the URL's data parameter; both check the file
 * type, then hand over to extract, which finds the file and gets its bytes. writeExtracted does
 * the rest: it looks for a cached result, parses the page, obtains the rules, runs them and stores
 * the outcome. The document cache and the parse slots are shared by the whole process, not held
 * per DataRoutes object.
 */
#include "server/data_routes.h"

#include <semaphore>

#include "dataapi/cache.h"
#include "dataapi/extract.h"
#include "htmlutil/markers.h"
#include "server/page_lookup.h"
#include "util/durable.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace pageloom::server {
namespace {

constexpr std::string_view kExample = "?data={title:\"h1\",items:\".item\"}";
constexpr size_t kCacheBudget = 64 << 20;
// A parsed page takes tens of times its size in memory: larger pages are
// refused, and at most two pages are parsed at once (other requests wait).
constexpr size_t kMaxPageBytes = 16 << 20;
std::counting_semaphore<2> parseSlots(2);

// Built on the first call; the language makes that initialisation safe when several request
// threads arrive together.
dataapi::DocumentCache& documents() {
  static dataapi::DocumentCache cache(kCacheBudget);
  return cache;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first malformed escape of `s` as Go's URL decoder names it.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end counts as malformed: in "a%4" the sign is at 1 and 1 + 2
    // reaches the size 3, so "%4" is reported. For "%zz1" it is "%zz".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return "invalid URL escape " + util::quote(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return "invalid URL escape";
}

// Looks at keys alone, because decodeQuery drops a pair whose value is malformed. For "data=%zz"
// it leaves no data pair, yet this still returns true, so answerQuery can report the fault instead
// of letting the request pass as an ordinary one.
bool rawQueryHasDataKey(std::string_view raw) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto key = net::unescape(piece.substr(0, piece.find('=')), true);
    if (key && *key == "data") return true;
  }
  return false;
}

void writeJSON(net::ResponseWriter& w, std::string_view body) {
  dataHeaders(w);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

void failExtraction(net::ResponseWriter& w) {
  writeDataError(w, 500, "Extraction failed", "Failed to extract data from the site", "", "");
}

// The same failure is worded for whoever can mend it: the page's tag in tag mode, the URL's rules
// in query mode. Codes without a branch of their own end as the general 500.
void mapDataError(net::ResponseWriter& w, DataMode mode, const dataapi::Error& e) {
  using dataapi::Code;
  if (mode == kTagMode) {
    if (e.code == Code::NoRulesTag) {
      writeDataError(w, 400, "No api rules tag", "This page has no rules tag with data-rules-name~=\"api\".", "", "");
    } else if (e.code == Code::UnknownRulesVersion) {
      writeDataError(w, 400, "Unsupported rules version", e.message, "", "");
    } else if (e.code == Code::RulesParse) {
      writeDataError(w, 400, "Malformed api rules tag", "The api rules tag body is not valid JSON.", e.message, "");
    } else if (e.selectorFailure()) {
      writeDataError(w, 400, "Invalid selector in api rules tag", e.message, "", "");
    } else {
      failExtraction(w);
    }
    return;
  }
  if (e.code == Code::RulesParse) {
    writeDataError(w, 400, "Invalid extraction rules", "Failed to parse extraction rules. Check your JSON syntax.",
                   e.message, kExample);
  } else if (e.selectorFailure()) {
    writeDataError(w, 400, "Invalid CSS selector", "One or more CSS selectors are invalid", e.message, "");
  } else {
    failExtraction(w);
  }
}

}  // namespace

// The dot must lie in the last path component: "v1.html/readme" is refused, while "notes.HTML"
// passes because the extension is lowercased first.
bool isExtractable(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return false;
  const std::string ext = util::toLower(path.substr(dot));
  return ext == ".html" || ext == ".pageloom";
}

// Decodes what it can and keeps only the first fault: "a=1&b=%zz&c=3" gives the pairs a and c,
// with a fault naming "%zz". Semicolons are looked for before unescaping, so a raw ";" is a fault
// and "%3B" is not. A key without "=" gets an empty value.
decodedQuery decodeQuery(std::string_view raw) {
  decodedQuery out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (out.fault.empty()) out.fault = "invalid semicolon separator in query";
      continue;
    }
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = net::unescape(k, true);
    if (!key) {
      if (out.fault.empty()) out.fault = badEscape(k);
      continue;
    }
    auto value = net::unescape(v, true);
    if (!value) {
      if (out.fault.empty()) out.fault = badEscape(v);
      continue;
    }
    out.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

void dataHeaders(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void writeDataError(net::ResponseWriter& w, int status, std::string_view error, std::string_view message,
                    std::string_view details, std::string_view example) {
  util::JsonWriter j(util::JsonWriter::Options{false, false});
  j.beginObject().key("error").string(error).key("message").string(message);
  if (!details.empty()) j.key("details").string(details);
  if (!example.empty()) j.key("example").string(example);
  j.endObject();
  dataHeaders(w);
  w.WriteHeader(status);
  w.Write(j.str());
}

DataRoutes::DataRoutes(SiteFiles& site, pages::PageFiles& pages, logging::Logger& log)
    : site_(site), pages_(pages), log_(log) {}

void DataRoutes::handleAPI(net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.PathValue("path");
  // Trimmed only to tell whether anything besides slashes was asked for; the later steps get the
  // path as it came.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    writeDataError(w, 400, "Missing path", "Request a file, for example /_/api/notes.pageloom.", "", "");
    return;
  }
  if (!isExtractable(extractFilePath(path))) {
    writeDataError(w, 404, "Unsupported file type", "Only .html and .pageloom files publish a data API.", "", "");
    return;
  }
  extract(w, r, path, kTagMode, "");
}

// False means nothing was written and the caller still has to answer the request; true means a
// response went out, be it data or an error.
bool DataRoutes::answerQuery(net::ResponseWriter& w, net::Request& r) {
  if (r.rawQuery.empty()) return false;
  const std::string path = r.PathValue("path");
  const decodedQuery q = decodeQuery(r.rawQuery);
  const std::pair<std::string, std::string>* data = nullptr;
  // The first data pair wins: "data=a&data=b" uses a.
  for (const auto& p : q.pairs) {
    if (p.first == "data") {
      data = &p;
      break;
    }
  }
  const bool asks = data != nullptr || (!q.fault.empty() && rawQueryHasDataKey(r.rawQuery));
  if (!asks || !isExtractable(extractFilePath(path))) return false;
  // Must be tested before the value: data is null when the faulty pair was the data one. A fault
  // elsewhere also refuses the request, so "data=x&b=%zz" is a 400 although its rules decoded.
  if (!q.fault.empty()) {
    writeDataError(w, 400, "Invalid extraction rules", "Failed to parse extraction rules. Check your JSON syntax.",
                   "the query string could not be decoded: " + q.fault, kExample);
  } else if (data->second.empty()) {
    writeDataError(w, 400, "Missing data parameter", "Please provide extraction rules via ?data= parameter", "",
                   kExample);
  } else {
    extract(w, r, path, kQueryMode, data->second);
  }
  return true;
}

void DataRoutes::extract(net::ResponseWriter& w, net::Request& r, const std::string& path, DataMode mode,
                         const std::string& rules) {
  FoundFile found;
  if (!site_.find(w, r, path, /*mayRegister=*/false, found)) return;
  // The bytes have three sources, tried in order: a page goes through pages_, a remembered file
  // may already hold its bytes, and otherwise the open descriptor is read.
  if (found.page) {
    auto content = pages_.Read(found.page->AbsPath);
    if (!content.ok()) {
      // A refused page gets the status of a missing one; only the log tells them apart.
      const bool refused = content.error().is(util::ErrorKind::Refused);
      log_.Printf("{} {}: {}", refused ? "Refusing to serve" : "Error reading", found.page->AbsPath,
                  content.error().message());
      net::Error(w, refused ? "Not Found" : "Internal Server Error", refused ? 404 : 500);
      return;
    }
    writeExtracted(w, *content, mode, rules);
    return;
  }
  if (found.remembered && found.remembered->bytes) {
    writeExtracted(w, *found.remembered->bytes, mode, rules);
    return;
  }
  auto content = util::ReadAll(found.fd(), found.resolved);
  if (!content.ok()) {
    log_.Printf("Error reading asset {} for extraction: {}", found.resolved, content.error().message());
    net::Error(w, "Not Found", 404);
    return;
  }
  writeExtracted(w, *content, mode, rules);
}

void DataRoutes::writeExtracted(net::ResponseWriter& w, std::string_view content, DataMode mode,
                                const std::string& rules) {
  // Stripped before hashing, so what StripToken removes affects neither the cache key nor the
  // document that the rules run on.
  const std::string page = htmlutil::StripToken(content);
  const std::string digest = util::sha256Hex(page);
  // Tag mode takes its rules from the page itself: its key needs no more.
  const std::string resultKey = mode == kQueryMode ? "q" + rules : "t";
  // The digest stands for the content, so an edited page misses the cache and nothing needs
  // invalidating. The leading letter keeps the modes apart: query rules "t" make the key "qt",
  // never the tag mode's "t".
  if (auto cached = documents().GetResult(digest, resultKey)) {
    writeJSON(w, *cached);
    return;
  }
  if (page.size() > kMaxPageBytes) {
    writeDataError(w, 413, "Page too large", "Pages larger than 16 MiB do not publish data.", "", "");
    return;
  }
  auto doc = [&]() -> dataapi::Result<std::shared_ptr<const dataapi::Document>> {
    // A document already held needs no slot, so it does not wait behind pages being parsed. The
    // slot is given back when the lambda returns, before the rules run.
    if (auto held = documents().Get(digest)) return held;
    parseSlots.acquire();
    struct release {
      ~release() { parseSlots.release(); }
    } slot;
    return documents().Parse(digest, page);
  }();
  if (!doc.ok()) {
    log_.Printf("Data extraction could not parse the document: {}", doc.error().message);
    failExtraction(w);
    return;
  }
  dataapi::Value parsedRules;
  if (mode == kQueryMode) {
    auto parsed = dataapi::ParseRelaxed(rules);
    if (!parsed.ok()) {
      mapDataError(w, mode, parsed.error());
      return;
    }
    parsedRules = std::move(*parsed);
  } else {
    auto tag = dataapi::FindRulesIn(**doc, "api");
    if (!tag.ok()) {
      mapDataError(w, mode, tag.error());
      return;
    }
    // A successful search may still find no tag; it is turned into the NoRulesTag error so that
    // mapDataError words both cases.
    if (!tag->has_value()) {
      mapDataError(w, mode,
                   dataapi::Error{dataapi::Code::NoRulesTag, "this page has no rules tag with data-rules-name~=\"api\"", ""});
      return;
    }
    parsedRules = std::move((*tag)->Rules);
  }
  auto result = dataapi::Extract(**doc, parsedRules);
  if (!result.ok()) {
    // Only this code is logged; failures in rules or selectors are explained to the client in the
    // response.
    if (result.error().code == dataapi::Code::Other) {
      log_.Printf("Data extraction failed: {}", result.error().message);
    }
    mapDataError(w, mode, result.error());
    return;
  }
  auto body = dataapi::Marshal(*result);
  if (!body.ok()) {
    log_.Printf("Data extraction could not marshal its result: {}", body.error().message);
    failExtraction(w);
    return;
  }
  writeJSON(w, *body);
  // Comes after the response because the move gives the body away. Errors return earlier and are
  // not stored, so a failing request is worked out again next time.
  documents().PutResult(digest, resultKey, std::move(*body));
}

}  // namespace pageloom::server
