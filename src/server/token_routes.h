// The endpoints a page reaches with its token: save, read and metadata
// (/_/save, /_/read, /_/meta) and its versions (/_/versions, /_/version,
// /_/restore). Each parses its request, calls the page writer or the
// version store, and answers in JSON.
//
// Thread-safety: any thread.
#pragma once

#include "logging/logger.h"
#include "net/http.h"
#include "pages/page_files.h"
#include "pages/page_writer.h"
#include "session/manager.h"
#include "versions/store.h"

namespace pageloom::server {

class TokenRoutes {
 public:
  TokenRoutes(session::Manager& sessions, pages::PageFiles& files, pages::PageWriter& writer,
              versions::Store* versions, logging::Logger& log);

  void save(net::ResponseWriter& w, net::Request& r);
  void read(net::ResponseWriter& w, net::Request& r);
  void meta(net::ResponseWriter& w, net::Request& r);
  void listVersions(net::ResponseWriter& w, net::Request& r);
  void readVersion(net::ResponseWriter& w, net::Request& r);
  void restore(net::ResponseWriter& w, net::Request& r);

 private:
  session::Manager& sessions_;
  pages::PageFiles& files_;
  pages::PageWriter& writer_;
  versions::Store* const versions_;
  logging::Logger& log_;
};

// The page a save posts: the body as it is, or (with `jsonEnvelope`) the
// "content" member of a JSON body, with the token attribute and any banner
// taken out. Errors
// carry the answer's text: kind Invalid ("empty body", "invalid json body",
// "empty content", "body is not an HTML document"), TooLarge ("body too
// large (max 50MB)").
util::Result<std::string> savedDocument(net::Request& r, bool jsonEnvelope = true);

}  // namespace pageloom::server
