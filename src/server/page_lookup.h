// How a request names a registered page: by its token, by the page's own
// URL (live sync and wire), or by a URL path that may continue past the
// page's name; and the checks every route makes of what it found.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"
#include "session/manager.h"

namespace pageloom::server {

// The page for the request's {token}, or nullptr after answering 401
// "invalid token".
std::shared_ptr<session::File> lookupToken(net::ResponseWriter& w, const net::Request& r,
                                           const session::Manager& sessions);

// The page's folder was untrusted and the page was only ever reached by
// link: its token no longer writes.
bool trustedWriteRevoked(const session::Manager& sessions, const session::File& f);

// The page a tab names by its own URL: an http URL of this very host whose
// path leads to a registered page; nullptr otherwise.
std::shared_ptr<session::File> resolvePageURL(const session::Manager& sessions, const net::Request& r,
                                              const std::string& pageURL);

// The file part of a URL path that may continue past the file name
// ("notes.pageloom/items/3" gives "notes.pageloom").
std::string extractFilePath(const std::string& path);

// Sec-Fetch-Dest absent or "document": a top-level page load.
bool isDocumentLoad(const net::Request& r);

}  // namespace pageloom::server
