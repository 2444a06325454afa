// The data API over HTTP: /_/api and /_/api/{path...} answer with the data a
// page's own rules tag asks for, and a page request with ?data= with the
// data its rules ask for. The file is found and opened as page serving
// finds it (with the read prompt for an asset outside the site's folders);
// the answer is the extraction's JSON or a JSON error body.
//
// Thread-safety: any thread; parsed pages are shared through a cache.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "net/http.h"
#include "pages/page_files.h"
#include "server/site_files.h"

namespace pageloom::server {

// Where the rules come from: the request's query or the page's own tag.
enum DataMode { kQueryMode = 1, kTagMode = 2 };

class DataRoutes {
 public:
  DataRoutes(SiteFiles& site, pages::PageFiles& pages, logging::Logger& log);

  // GET /_/api/{path...}: the page's data by its own rules tag.
  void handleAPI(net::ResponseWriter& w, net::Request& r);
  // A page request that asks for data (?data=) is answered here: true.
  // False when it does not ask, and nothing was written.
  bool answerQuery(net::ResponseWriter& w, net::Request& r);

 private:
  void extract(net::ResponseWriter& w, net::Request& r, const std::string& path, DataMode mode,
               const std::string& rules);
  void writeExtracted(net::ResponseWriter& w, std::string_view content, DataMode mode, const std::string& rules);

  SiteFiles& site_;
  pages::PageFiles& pages_;
  logging::Logger& log_;
};

// A ".html" or ".pageloom" extension, in any case, on the last segment.
bool isExtractable(std::string_view path);

// The query's pairs, percent-decoded with "+" as space. A pair holding ";"
// or a bad escape is skipped and reported in `fault` (the first one).
struct decodedQuery {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string fault;
};
decodedQuery decodeQuery(std::string_view raw);

// Sets Content-Type to JSON, Cache-Control no-store and nosniff.
void dataHeaders(net::ResponseWriter& w);
// The dataError body: error, message, then details and example when set.
void writeDataError(net::ResponseWriter& w, int status, std::string_view error, std::string_view message,
                    std::string_view details, std::string_view example);

}  // namespace pageloom::server
