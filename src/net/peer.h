// Who is on the other end of a loopback TCP connection. Every local user can
// connect to 127.0.0.1, and request headers are whatever the client writes,
// so a site tells its owner's connections from other users' by the uid that
// owns the peer socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace pageloom::net {

// The uid owning the socket at the other end of the connected TCP socket
// `fd`, when the peer is on this machine and the kernel tells (through the
// socket-diagnostics interface, else /proc/net/tcp); nullopt otherwise.
std::optional<uid_t> loopbackPeerUID(int fd);
// The same, read from /proc/net/tcp only (the fallback, visible for tests).
std::optional<uid_t> loopbackPeerUIDFromProc(int fd);

}  // namespace pageloom::net
