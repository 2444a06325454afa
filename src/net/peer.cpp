/*
 * Finds the user id owning the far end of an IPv4 TCP connection within one machine. Both public
 * functions read the descriptor's two addresses, then look for the socket that has them swapped,
 * since the client's local end is this side's peer. No state is kept between calls, and a caller
 * sees nullopt whether the addresses could not be read or no lookup gave an answer.
 */
#include "net/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/fs.h"

namespace pageloom::net {
namespace {

// Asks the kernel for the socket whose local end is `peer` and whose remote
// end is `local`: the client's socket of this connection.
std::optional<uid_t> askSockDiag(const sockaddr_in& local, const sockaddr_in& peer) {
  util::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  // Ports and addresses stay in network byte order, as the request expects, so nothing is
  // converted here.
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known for the socket, so the kernel is told to match on addresses and ports
  // alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  // A failed lookup is answered with an NLMSG_ERROR message, which the type check turns into
  // nullopt.
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return static_cast<uid_t>(d->idiag_uid);
}

// The same answer from /proc/net/tcp, for kernels without socket
// diagnostics: the line whose local address is the peer and whose remote
// address is this end.
std::optional<uid_t> askProcNetTCP(const sockaddr_in& local, const sockaddr_in& peer) {
  auto table = util::readFile("/proc/net/tcp");
  if (!table.ok()) return std::nullopt;
  char want[64];
  std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                local.sin_addr.s_addr, ntohs(local.sin_port));
  size_t at = 0;
  while ((at = table->find(want, at)) != std::string::npos) {
    // "local rem st tx:rx tr:when retrnsmt uid ..."
    const size_t eol = table->find('\n', at);
    const std::string line = table->substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    char skip[6][40];
    unsigned long uid = 0;
    // Six fields are skipped and the seventh is the uid; a line yielding fewer is passed over.
    if (std::sscanf(line.c_str(), "%39s %39s %39s %39s %39s %39s %lu", skip[0], skip[1], skip[2], skip[3], skip[4],
                    skip[5], &uid) == 7) {
      return static_cast<uid_t>(uid);
    }
    // Step past this match, or find would return it forever.
    at += 1;
  }
  return std::nullopt;
}

bool endpoints(int fd, sockaddr_in& local, sockaddr_in& peer) {
  socklen_t ll = sizeof local, pl = sizeof peer;
  // Both lookups handle IPv4 only, so a socket of another family is refused here.
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && local.sin_family == AF_INET &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && peer.sin_family == AF_INET;
}

}  // namespace

std::optional<uid_t> loopbackPeerUID(int fd) {
  sockaddr_in local{}, peer{};
  if (!endpoints(fd, local, peer)) return std::nullopt;
  // This tests whether there is an answer, not its value: uid 0 is returned without trying the
  // table.
  if (auto uid = askSockDiag(local, peer)) return uid;
  return askProcNetTCP(local, peer);
}

std::optional<uid_t> loopbackPeerUIDFromProc(int fd) {
  sockaddr_in local{}, peer{};
  if (!endpoints(fd, local, peer)) return std::nullopt;
  return askProcNetTCP(local, peer);
}

}  // namespace pageloom::net
