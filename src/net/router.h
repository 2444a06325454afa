// Method-and-path routing: "GET /_/read/{token}", "/x/{path...}", and
// prefix patterns ending in "/". The most specific matching pattern wins
// (literal segments over "{name}" over "{path...}" and prefixes, then a
// pattern with a method over one without); GET also answers HEAD. A path
// that matches only with another method gets 405 with "Allow"; a path with
// "." or ".." segments or doubled slashes is redirected (301) to its cleaned
// form; nothing matching gets "404 page not found".
#pragma once

#include <string>
#include <vector>

#include "net/http.h"

namespace pageloom::net {

class Router {
 public:
  // Registers `handler` for `pattern` ("[METHOD ]/path"). Patterns are fixed
  // at start-up; a malformed one is a programming error and aborts.
  void Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that calls ServeHTTP; the router must outlive it.
  Handler handler() const;

 private:
  struct Segment {
    enum Kind { Literal = 0, Wild = 1, Rest = 2 } kind;
    std::string text;  // literal text, or the wildcard's name
  };
  struct Route {
    std::string method;  // "" matches every method
    std::vector<Segment> segments;
    bool prefix = false;  // pattern ended in "/": matches everything below
    Handler handler;
  };
  // Whether `route` matches the path segments (each decoded, or nullopt
  // when its escapes are malformed); fills the values.
  static bool matchPath(const Route& route, const std::vector<std::optional<std::string>>& segments,
                        std::map<std::string, std::string>* values);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace pageloom::net
