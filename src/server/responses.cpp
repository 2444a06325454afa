#include "server/responses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json_writer.h"
#include "util/random.h"
#include "util/strings.h"
#include "versions/key.h"

namespace pageloom::server {
namespace {

bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

}  // namespace

void writeError(net::ResponseWriter& w, int status, const std::string& message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  util::JsonWriter j;
  j.beginObject().key("error").string(message).key("ok").boolean(false).endObject();
  w.Write(j.take() + "\n");
}

void noStoreJSON(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
}

bool isJSONContentType(const std::string& value) {
  std::string_view v = util::trimSpace(value);
  if (v.empty()) return false;
  const size_t semi = v.find(';');
  const std::string_view type = util::trimSpace(v.substr(0, semi));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return false;
  }
  // Parameters must be well formed too: name=token or name="quoted".
  std::string_view params = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!util::trimSpace(params).empty()) {
    params = util::trimSpace(params);
    const size_t eq = params.find('=');
    if (eq == std::string_view::npos || !isToken(util::trimSpace(params.substr(0, eq)))) return false;
    params = util::trimSpace(params.substr(eq + 1));
    size_t end = 0;
    if (!params.empty() && params[0] == '"') {
      end = 1;
      while (end < params.size() && params[end] != '"') end += params[end] == '\\' ? 2 : 1;
      if (end >= params.size()) return false;
      ++end;
    } else {
      while (end < params.size() && params[end] != ';') ++end;
      if (!isToken(util::trimSpace(params.substr(0, end)))) return false;
    }
    params = util::trimSpace(params.substr(end));
    if (!params.empty()) {
      if (params[0] != ';') return false;
      params.remove_prefix(1);
    }
  }
  return util::toLower(type) == "application/json";
}

util::Status replaceFile(const std::string& from, const std::string& to) {
  static constexpr int kWaitMs[] = {0, 5, 15, 40, 100};
  util::Error last("rename failed");
  for (int wait : kWaitMs) {
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (::rename(from.c_str(), to.c_str()) == 0) return util::okStatus();
    last = util::Error::fromErrno("rename " + from + " " + to);
  }
  return last;
}

util::Status atomicWriteFile(const std::string& target, std::string_view content) {
  const std::string dir = util::dirName(target);
  std::string tmp;
  util::UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    auto r = util::randomUint32();
    if (!r.ok()) return util::Error::wrap("create temp file", std::move(r).error());
    tmp = util::joinPath(dir, fmt::format(".pageloom-save-{}", *r));
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno != EEXIST) return util::Error::wrap("create temp file", util::Error::fromErrno("open " + tmp));
  }
  if (!fd.valid()) return util::Error("create temp file: no free name in " + dir);
  bool renamed = false;
  struct RemoveTmp {
    const std::string& path;
    const bool& renamed;
    ~RemoveTmp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } removeTmp{tmp, renamed};

  if (auto st = util::writeAll(fd.get(), content); !st.ok()) {
    return util::Error::wrap("write temp file", std::move(st).error());
  }
  if (::fsync(fd.get()) != 0) return util::Error::wrap("sync temp file", util::Error::fromErrno("sync " + tmp));
  if (::close(fd.release()) != 0) return util::Error::wrap("close temp file", util::Error::fromErrno("close " + tmp));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) (void)::chmod(tmp.c_str(), st.st_mode & 07777);
  if (auto r = replaceFile(tmp, target); !r.ok()) return util::Error::wrap("rename to target", std::move(r).error());
  renamed = true;
  if (auto s = versions::SyncDir(dir); !s.ok()) return util::Error::wrap("sync directory", std::move(s).error());
  return util::okStatus();
}

bool writeEventFrame(net::ResponseWriter& w, std::string_view bytes) {
  constexpr auto kFrameWriteTimeout = std::chrono::seconds(2);
  w.SetWriteDeadline(net::Clock::now() + kFrameWriteTimeout);
  return w.Write(bytes) && w.Flush();
}

void pumpEventStream(net::ResponseWriter& w, net::Request& r, util::FrameQueue& queue, bool drainOnStop) {
  constexpr auto kKeepAlive = std::chrono::seconds(25);
  auto nextKeepAlive = net::Clock::now() + kKeepAlive;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - net::Clock::now());
    switch (r.WaitDoneOr(queue.wake().fd(), std::max(left, std::chrono::milliseconds(0)))) {
      case net::Request::Wake::Done:
        return;
      case net::Request::Wake::TimedOut:
        if (!writeEventFrame(w, kKeepAliveComment)) return;
        nextKeepAlive += kKeepAlive;
        break;
      case net::Request::Wake::Ready:
        queue.wake().Drain();
        if (!drainOnStop && queue.stopped()) return;
        while (auto frame = queue.next()) {
          if (!writeEventFrame(w, *frame)) return;
        }
        if (queue.stopped()) return;
        break;
    }
  }
}

}  // namespace pageloom::server
