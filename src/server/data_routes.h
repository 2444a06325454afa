// The data API's answers: which files publish data, the query decoding that
// decides whether a page request asks for extraction, and the JSON error
// body with the data headers. The handlers themselves are Server members
// (handleDataAPI, dataModeForQuery, writeExtracted).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace pageloom::server {

// The extraction mode handed along page serving: 0 serves the page.
enum DataMode { kNoExtraction = 0, kQueryMode = 1, kTagMode = 2 };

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
