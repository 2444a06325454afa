/*
 * Picks the handler for a request by comparing its path, segment by segment, with a list of
 * registered patterns. Handle parses a pattern once into typed segments and appends it to routes_;
 * ServeHTTP first redirects an unclean path, then decodes the segments, runs matchPath over the
 * routes and lets moreSpecific choose among the matches. The winner is matched a second time to
 * fill the path values, and then its handler runs. No lock guards routes_, so registration has to
 * be finished before requests are served.
 */
#include "net/router.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::net {
namespace {

// Takes the first character for the leading "/" without looking at it. "/a/b" gives "a" and "b";
// "/a/" gives "a" and "", because i equals the size after the last slash and the loop runs once
// more. An empty path gives nothing. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;  // skip the leading "/"
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The cleaned form of a request path, keeping a trailing slash.
std::string cleanRequestPath(const std::string& p) {
  std::string np = util::cleanPath(p.empty() || p[0] != '/' ? "/" + p : p);
  // The slash matters to matching: the pattern "/a/" takes "/a/" but not "/a". A result of "/"
  // already ends in one.
  if (p.size() > 1 && p.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace

void Router::Handle(const std::string& pattern, Handler handler) {
  Route route;
  std::string path = pattern;
  if (const size_t sp = pattern.find(' '); sp != std::string::npos) {
    route.method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
  }
  if (path.empty() || path[0] != '/') std::abort();
  route.prefix = path.size() > 1 && path.back() == '/';
  // Without this the split would add an empty last segment. "GET /x/" becomes the method "GET",
  // one literal "x" and the prefix flag.
  if (route.prefix) path.pop_back();
  if (path != "/") {
    for (const std::string_view seg : splitSegments(path)) {
      const std::string s(seg);
      // Tested before the plain wildcard, whose test would accept "{path...}" too and name it
      // "path...". Here nine characters less five leave "path".
      if (s.size() > 5 && s.front() == '{' && util::endsWith(s, "...}")) {
        route.segments.push_back({Segment::Rest, s.substr(1, s.size() - 5)});
      } else if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        route.segments.push_back({Segment::Wild, s.substr(1, s.size() - 2)});
      } else {
        route.segments.push_back({Segment::Literal, s});
      }
    }
  } else {
    route.prefix = false;
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matchPath(const Route& route, const std::vector<std::optional<std::string>>& segments,
                       std::map<std::string, std::string>* values) {
  // `segments` is the path split on "/" (a trailing slash gives a last empty
  // segment); decoding the joined rest is joining the decoded segments, as
  // "/" decodes to itself and no escape spans a "/".
  size_t i = 0;
  for (const auto& seg : route.segments) {
    if (seg.kind == Segment::Rest) {
      if (i >= segments.size()) return false;  // "/a/{p...}" needs at least "/a/"
      std::string rest;
      for (size_t k = i; k < segments.size(); ++k) {
        if (!segments[k]) return false;
        if (k > i) rest += '/';
        rest += *segments[k];
      }
      if (values != nullptr) (*values)[seg.text] = std::move(rest);
      return true;
    }
    if (i >= segments.size() || !segments[i]) return false;
    const std::string& v = *segments[i];
    if (seg.kind == Segment::Literal) {
      if (v != seg.text) return false;
    } else {
      if (v.empty()) return false;
      if (values != nullptr) (*values)[seg.text] = v;
    }
    ++i;
  }
  // For the pattern "/a/" i is 1 here: the path "/a" has one segment and fails, "/a/" has two and
  // matches. Segments from i on are not inspected, so a malformed escape among them does not stop
  // the match.
  if (route.prefix) return i < segments.size();  // something (maybe "") below the prefix
  return i == segments.size();
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  // The kinds of the segments in order, a prefix counting as a last "rest".
  const auto rankSize = [](const Route& r) { return r.segments.size() + (r.prefix ? 1 : 0); };
  const auto rankAt = [](const Route& r, size_t i) {
    return i < r.segments.size() ? static_cast<int>(r.segments[i].kind) : static_cast<int>(Segment::Rest);
  };
  const size_t na = rankSize(a), nb = rankSize(b);
  for (size_t i = 0; i < std::min(na, nb); ++i) {
    // The first differing kind decides, by the numeric order of Segment::Kind. For "/a/b", the
    // pattern "/a/{x}" ranks 0, 1 and "/a/" ranks 0, 2, so the wildcard wins.
    if (rankAt(a, i) != rankAt(b, i)) return rankAt(a, i) < rankAt(b, i);
  }
  if (na != nb) return na > nb;
  return !a.method.empty() && b.method.empty();
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // A clean path (the usual case) is not cleaned again.
  const bool clean = !r.path.empty() && r.path[0] == '/' && util::isCleanPath(r.path);
  if (!clean && r.method != "CONNECT") {
    const std::string cleaned = cleanRequestPath(r.path);
    // A path may fail the clean test and still come out unchanged; redirecting it would send the
    // client round in a loop, so it goes on to the routes.
    if (cleaned != r.path) {
      std::string location = escapePath(cleaned);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.Header().Set("Location", location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
      } else {
        w.WriteHeader(301);
      }
      return;
    }
  }

  // Each segment is decoded once, for every route to look at.
  std::vector<std::optional<std::string>> segments;
  segments.reserve(8);
  for (const std::string_view raw : splitSegments(r.rawPath)) segments.push_back(unescape(raw, false));
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool pathMatched = false;
  for (const auto& route : routes_) {
    if (!matchPath(route, segments, nullptr)) continue;
    pathMatched = true;
    const bool methodOK = route.method.empty() || route.method == r.method ||
                          (route.method == "GET" && r.method == "HEAD");
    // A route without a method never gets here, so no empty name enters the set, which also sorts
    // the names and drops duplicates for "Allow".
    if (!methodOK) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    // On a tie neither route is more specific, and the one registered first stays.
    if (best == nullptr || moreSpecific(route, *best)) best = &route;
  }
  if (best != nullptr) {
    // Only the chosen route fills the values, so a route that failed halfway or lost leaves no
    // names behind.
    r.pathValues.clear();
    matchPath(*best, segments, &r.pathValues);
    best->handler(w, r);
    return;
  }
  if (pathMatched) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace pageloom::net
