/*
 * Numbers, retains and hands out frames per file and lane, and works out what a returning stream
 * has missed. A publication takes a number, stores the frame in its lane's bucket and offers it to
 * the subscribers of that lane, all under one lock. Attaching a stream probes the file's identity,
 * picks a resume position and collects the retained frames after it. Expiry trims frames first,
 * then cursors, then the per-file records that nothing refers to any more. Shutdown must come
 * before the janitor is joined, which the destructor sees to.
 */
#include "livesync/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "util/durable.h"
#include "util/fs.h"
#include "util/strings.h"

namespace pageloom::livesync {
namespace {

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- subscriber ---

subscriber::subscriber(std::string key_, std::string lane_, int64_t lastEventID_, std::string resumeID_)
    : FrameQueue(kQueueFrames),
      key(std::move(key_)),
      lane(std::move(lane_)),
      lastEventID(lastEventID_),
      resumeID(std::move(resumeID_)) {}

// --- free helpers ---

std::unique_ptr<platform::Anchor> probeIdentity(const std::string& path) {
  auto a = platform::Anchor::NewAnchor(path);
  if (!a.ok()) return nullptr;
  return std::move(*a);
}

namespace {

std::optional<int64_t> parseSeqHighWater(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be the number: "120\n" gives 120, while "12x", "+5", "0" and an
  // empty text give nothing. The emptiness test stands before the first character is looked at.
  if (ec != std::errc() || end != t.data() + t.size() || v <= 0 || t.empty() || t[0] == '+' || t[0] == '-') {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<int64_t> readSeqHighWater(const std::string& path) {
  auto text = util::readFile(path);
  if (!text.ok()) return std::nullopt;
  return parseSeqHighWater(*text);
}

// --- hub: sequence numbers ---

hub::hub(std::string seqPath, NowFunc now, SeqFolderFunc folder, SeqRefusedFunc refused)
    : seqName_(util::baseName(seqPath)),
      seqFolder_(folder ? std::move(folder)
                        : SeqFolderFunc([dir = util::dirName(seqPath)](bool create) -> util::Result<util::DirHandle> {
                            if (create) RETURN_IF_ERROR(util::makeDirAll(dir, 0700));
                            return util::DirHandle::open(dir);
                          })),
      seqRefused_(std::move(refused)),
      now_(std::move(now)) {
  const int64_t nowMs = unixMillis();
  const auto high = readSeqHighWaterInFolder();
  // seq_ holds the last number issued; after a restart every new number
  // lies above the stored mark, which lies above everything issued before.
  seq_ = high && *high >= nowMs ? *high + 1 : nowMs;
  // The starting number is at or above this mark in either case, so the first number issued writes
  // a new mark.
  persisted_ = high.value_or(0);
}

hub::~hub() {
  // The join would never return unless shutdown had first set the janitor's stop flag.
  shutdown();
  if (janitor_.joinable()) janitor_.join();
}

util::SysTime hub::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

int64_t hub::nextSeqLocked() {
  const int64_t nowMs = unixMillis();
  // Numbers follow the clock in milliseconds but always grow by at least one. With 1000 issued
  // last, a clock at 1500 gives 1500, and a clock still at 1000 or set back gives 1001.
  seq_ = seq_ < nowMs ? nowMs : seq_ + 1;
  // The mark is written before the number that reaches it is handed out. Number 1500 sets it to
  // 11500, and numbers up to 11499 then need no write. As numbers follow the clock, ten seconds
  // between publications also bring on a new write.
  if (seq_ >= persisted_) {
    persisted_ = seq_ + kHighWaterStep;
    writeSeqHighWater(persisted_);
  }
  return seq_;
}

util::Result<util::DirHandle> hub::seqFolder(bool create) {
  auto dir = seqFolder_(create);
  // A missing folder is normal when reading, since it is only created for a write; with create
  // set, the same error counts as a refusal.
  if (!dir.ok() && (create || dir.error().sysErrno() != ENOENT) && !seqRefusalTold_) {
    seqRefusalTold_ = true;
    if (seqRefused_) seqRefused_(dir.error());
  }
  return dir;
}

std::optional<int64_t> hub::readSeqHighWaterInFolder() {
  auto dir = seqFolder(false);
  if (!dir.ok()) return std::nullopt;
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, and the hub then starts
  // as if no mark were stored.
  auto fd = dir->openBeneath(seqName_, O_RDONLY | O_NOFOLLOW, 0, true);
  if (!fd.ok()) return std::nullopt;
  auto text = util::ReadAll(fd->get(), seqName_, 4096);  // no number is that long
  if (!text.ok()) return std::nullopt;
  return parseSeqHighWater(*text);
}

void hub::writeSeqHighWater(int64_t value) {
  // Any failure is ignored (only the first refusal of the folder is told):
  // numbers stay monotonic in this process, and the next crossing of the
  // mark tries again. The file is reached through the folder's handle
  // alone, so nothing is written where the folder refuses to lead.
  auto dir = seqFolder(true);
  if (!dir.ok()) return;
  (void)util::WriteFileAtomicallyAt(*dir, ".pageloom-seq-", seqName_, std::to_string(value), /*flushFolder=*/false);
}

int64_t hub::lastSeq() {
  std::lock_guard lock(mu_);
  return seq_;
}

// --- hub: retention ---

hub::incarnation& hub::ensureIncarnationLocked(const std::string& path) {
  auto [it, inserted] = incs_.try_emplace(path);
  if (inserted) it->second.lastTouch = now();
  return it->second;
}

hub::laneBucket& hub::bucketFor(incarnation& inc, std::string_view lane) {
  // Any lane name other than "saved" lands in the live bucket.
  return lane == kLaneSaved ? inc.saved : inc.live;
}

void hub::dropFrontLocked(laneBucket& b) {
  // The bucket must not be empty. The reference into the queue is used up to the last step, so the
  // pop has to come after the counters are adjusted.
  const retainedFrame& f = b.frames.front();
  b.bytes -= f.frame->size();
  replayBytes_ -= f.frame->size();
  --replayFrames_;
  // Remembers the highest number no longer available here, which add compares with a stream's
  // position to tell whether its replay has a gap.
  b.droppedThrough = std::max(b.droppedThrough, f.seq);
  b.frames.pop_front();
}

void hub::clearBucketsLocked(incarnation& inc) {
  for (laneBucket* b : {&inc.live, &inc.saved}) {
    // The hub-wide totals must be reduced before the bucket is reset, because the reset wipes the
    // counts they are reduced by.
    replayFrames_ -= b->frames.size();
    replayBytes_ -= b->bytes;
    *b = laneBucket{};
  }
}

void hub::retainLocked(const std::string& path, std::string_view lane, int64_t seq, const Frame& frame) {
  incarnation& inc = ensureIncarnationLocked(path);
  const util::SysTime t = now();
  inc.lastTouch = t;
  laneBucket& b = bucketFor(inc, lane);
  // An oversized frame still goes to connected subscribers but is not kept. Raising the dropped
  // mark makes a stream that resumes from before it resynchronise.
  if (frame->size() > kMaxRetainedFrame) {
    b.droppedThrough = std::max(b.droppedThrough, seq);
    return;
  }
  b.frames.push_back({seq, frame, t});
  b.bytes += frame->size();
  replayBytes_ += frame->size();
  ++replayFrames_;
  while (b.frames.size() > kLaneFrames || b.bytes > kLaneBytes) dropFrontLocked(b);
  // These limits span all files, so a publication for one file can push out the frames of another.
  // The loop ends if a pass removes nothing.
  while (replayFrames_ > kTotalFrames || replayBytes_ > kTotalBytes) {
    const size_t before = replayFrames_;
    dropGlobalOldestLocked();
    if (replayFrames_ == before) break;
  }
}

void hub::dropGlobalOldestLocked() {
  laneBucket* oldest = nullptr;
  for (auto& [path, inc] : incs_) {
    for (laneBucket* b : {&inc.live, &inc.saved}) {
      if (b->frames.empty()) continue;
      // Comparing the front frames is enough, because each lane appends at the back and its front
      // is the one it stored first.
      if (oldest == nullptr || b->frames.front().publishedAt < oldest->frames.front().publishedAt) oldest = b;
    }
  }
  if (oldest != nullptr) dropFrontLocked(*oldest);
}

hub::enqueued hub::enqueueLocked(const std::string& path, std::string_view lane, int64_t seq, const Frame& frame) {
  // Retained even when nobody is connected, so that a tab which reconnects later can still be
  // given the frame.
  retainLocked(path, lane, seq, frame);
  enqueued out;
  auto it = subs_.find(path);
  if (it == subs_.end()) return out;
  auto& set = it->second;
  for (auto s = set.begin(); s != set.end();) {
    if ((*s)->lane != lane) {
      ++s;
      continue;
    }
    switch ((*s)->offer(frame)) {
      case subscriber::Offer::Accepted:
        ++out.accepted;
        ++s;
        break;
      // A stopped subscriber stays registered here until remove is called for it.
      case subscriber::Offer::Stopped:
        ++s;
        break;
      // Its queue has no room, so the stream is cut off rather than waited for. Erasing it here
      // means later frames no longer reach it.
      case subscriber::Offer::Full:
        (*s)->stop();
        out.dropped.push_back(*s);
        s = set.erase(s);
        break;
    }
  }
  // No empty list may stay behind: the reaping code takes the mere presence of a path in the map
  // as a sign of open streams.
  if (set.empty()) subs_.erase(it);
  return out;
}

hub::Dropped hub::publish(const std::string& path, std::string_view lane, const payloadTemplate& payload) {
  // Numbering and queueing share one hold of the lock; otherwise two publishers could queue their
  // frames in the opposite order of their numbers.
  std::lock_guard lock(mu_);
  const int64_t seq = nextSeqLocked();
  return enqueueLocked(path, lane, seq, std::make_shared<const std::string>(frame(seq, payload))).dropped;
}

hub::Dropped hub::relay(const std::string& path, encodedHTML html, std::string_view sender,
                        std::string_view identityMap) {
  // Built before taking mu_: a large page must not hold up other files.
  return publish(path, kLaneLive, livePayload(html, sender, identityMap));
}

hub::Dropped hub::broadcastSaved(const std::string& path, std::string_view html, std::string_view sender) {
  return publish(path, kLaneSaved, livePayload(html, sender));
}

hub::Dropped hub::notifyWarning(const std::string& path, std::string_view message) {
  return publish(path, kLaneLive, notifyPayload(message));
}

hub::Published hub::publishExternalChange(const std::string& path, std::string_view message,
                                          std::string_view html) {
  // Opening the file and encoding the page both happen before the lock is taken, so other files
  // are not held up.
  Probe probe = probeIdentity(path);
  const payloadTemplate notice =
      notifyPayload(message, html.size() <= kMaxNotifiedHTML ? encodeExternalChangeData(html) : std::string());
  const payloadTemplate saved = livePayload(html, "file-system");
  std::lock_guard lock(mu_);
  Published out;
  if (closed_) return out;
  // Must come before the frames are retained: if the file was replaced, this clears the buckets,
  // and the two new frames would go with the old ones.
  observeIdentityLocked(path, std::move(probe));
  const int64_t first = nextSeqLocked();
  auto a = enqueueLocked(path, kLaneLive, first, std::make_shared<const std::string>(frame(first, notice)));
  const int64_t second = nextSeqLocked();
  auto b = enqueueLocked(path, kLaneSaved, second, std::make_shared<const std::string>(frame(second, saved)));
  out.delivered = a.accepted + b.accepted > 0;
  out.dropped = std::move(a.dropped);
  // A subscriber listens on one lane only, so the two lists name different subscribers.
  out.dropped.insert(out.dropped.end(), b.dropped.begin(), b.dropped.end());
  return out;
}

// --- hub: identity ---

void hub::observeIdentityLocked(const std::string& path, Probe probe) {
  incarnation& inc = ensureIncarnationLocked(path);
  if (inc.anchor && inc.anchor->Same(probe.get())) return;
  if (inc.anchor) {
    // Replaced or removed: what was retained belongs to another file.
    clearBucketsLocked(inc);
    deleteCursorsLocked(path);
    inc.anchor = std::move(probe);
    ++inc.generation;
    inc.lastTouch = now();
    return;
  }
  // With no identity remembered yet, the first successful probe is adopted without raising the
  // generation, and retained frames stay.
  if (probe) {
    inc.anchor = std::move(probe);
    inc.lastTouch = now();
  }
}

void hub::acceptServerReplacement(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // Untracked paths are sorted out first, which spares opening the file for them.
    if (incs_.find(path) == incs_.end()) return;
  }
  Probe probe = probeIdentity(path);
  std::lock_guard lock(mu_);
  // Looked up again because the lock was released for the probe, and the record may have been
  // reaped meanwhile. Frames, cursors and generation are left as they are.
  auto it = incs_.find(path);
  if (it == incs_.end()) return;
  it->second.anchor = std::move(probe);
  it->second.lastTouch = now();
}

void hub::markAbsent(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = incs_.find(path);
  if (it == incs_.end()) return;
  clearBucketsLocked(it->second);
  // With an identity at hand, the next observation can tell whether the file changed. Without one
  // there is nothing to compare, so the generation is raised at once.
  if (!it->second.anchor) {
    deleteCursorsLocked(path);
    ++it->second.generation;
  }
}

void hub::deleteCursorsLocked(const std::string& path) {
  std::erase_if(cursors_, [&](const auto& kv) { return kv.second.path == path; });
}

// --- hub: streams ---

std::string hub::cursorKey(const std::string& path, uint64_t generation, std::string_view lane,
                           const std::string& resumeID) {
  // The zero bytes keep neighbouring parts apart: path "/a1" with generation 1 and path "/a" with
  // generation 11 would otherwise begin alike.
  std::string k = path;
  k += '\0';
  k += std::to_string(generation);
  k += '\0';
  k += lane;
  k += '\0';
  k += resumeID;
  return k;
}

std::pair<int64_t, bool> hub::resumePointLocked(const subscriber& s, uint64_t generation) {
  const util::SysTime t = now();
  // A last event ID counts only if it lies within the numbers issued so far. With 500 issued last,
  // 480 resumes at 480, while 900 is treated as if none had been sent.
  if (s.lastEventID >= 1 && s.lastEventID <= seq_) {
    if (!s.resumeID.empty()) {
      // A cursor that already exists keeps its baseline; only its disconnect time is cleared,
      // which takes it out of expiry.
      auto [it, inserted] = cursors_.try_emplace(cursorKey(s.key, generation, s.lane, s.resumeID));
      if (inserted) {
        it->second = resumeCursor{s.key, generation, s.lane, s.resumeID, s.lastEventID, std::nullopt, t};
      }
      it->second.disconnectAt.reset();
      it->second.touched = t;
    }
    return {s.lastEventID, true};
  }
  if (!s.resumeID.empty()) {
    const std::string key = cursorKey(s.key, generation, s.lane, s.resumeID);
    auto it = cursors_.find(key);
    if (it != cursors_.end()) {
      it->second.disconnectAt.reset();
      it->second.touched = t;
      return {it->second.baseline, true};
    }
    // Stores the current number for a first connection, so a tab that comes back without an event
    // ID can resume from this point.
    cursors_[key] = resumeCursor{s.key, generation, s.lane, s.resumeID, seq_, std::nullopt, t};
  }
  return {seq_, false};
}

hub::Attached hub::add(const std::shared_ptr<subscriber>& s) {
  Probe probe = probeIdentity(s->key);
  std::lock_guard lock(mu_);
  expireLocked();
  Attached out;
  if (closed_) {
    s->stop();
    out.position = seq_;
    return out;
  }
  // Registering and collecting the replay happen under the same lock, so a frame arrives either
  // through the replay or through the queue, with none lost between them.
  subs_[s->key].push_back(s);
  auto found = incs_.find(s->key);
  // Read before the identity is observed, which may raise it. An untracked path counts as 0 while
  // new records start at 1, so a stream resuming on a forgotten file is told to resynchronise.
  const uint64_t before = found == incs_.end() ? 0 : found->second.generation;
  observeIdentityLocked(s->key, std::move(probe));
  incarnation& inc = incs_.at(s->key);
  const auto [n, resumes] = resumePointLocked(*s, inc.generation);
  const laneBucket& b = bucketFor(inc, s->lane);
  for (const auto& f : b.frames) {
    if (f.seq > n) out.replay.push_back(f.frame);
  }
  out.position = n;
  // With frames dropped through 120, a stream resuming at 100 has a gap, while one at 120 misses
  // nothing. A stream that is not resuming never gets this flag.
  out.resync = resumes && (inc.generation != before || n < b.droppedThrough);
  return out;
}

void hub::remove(const std::shared_ptr<subscriber>& s) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(s->key);
  if (it == subs_.end()) return;
  auto pos = std::find(it->second.begin(), it->second.end(), s);
  if (pos == it->second.end()) return;
  it->second.erase(pos);
  if (it->second.empty()) subs_.erase(it);
  if (s->resumeID.empty()) return;
  const util::SysTime t = now();
  // The generation is not compared, since the subscriber does not carry it. A disconnect time
  // already set is kept, so the cursor's remaining life is not extended.
  for (auto& [k, c] : cursors_) {
    if (c.path == s->key && c.lane == s->lane && c.resumeID == s->resumeID && !c.disconnectAt) c.disconnectAt = t;
  }
}

void hub::dropSubscribers(const std::string& path) {
  std::vector<std::shared_ptr<subscriber>> stopping;
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(path);
    if (it != subs_.end()) stopping = it->second;
  }
  // The streams stay registered after this; remove takes them out.
  for (auto& s : stopping) s->stop();
}

// --- hub: expiry and shutdown ---

void hub::expireLocked() {
  const util::SysTime t = now();
  for (auto& [path, inc] : incs_) {
    for (laneBucket* b : {&inc.live, &inc.saved}) {
      while (!b->frames.empty() && t - b->frames.front().publishedAt > kFrameAge) dropFrontLocked(*b);
    }
  }
  // Cursors of connected streams have no disconnect time and are therefore kept, however old they
  // are.
  std::erase_if(cursors_, [&](const auto& kv) { return kv.second.disconnectAt && t - *kv.second.disconnectAt > kCursorLife; });
  // Runs after frames and cursors have expired, because a record can go only when it has neither
  // left.
  reapIncarnationsLocked();
  capDisconnectedCursorsLocked();
}

void hub::reapIncarnationsLocked() {
  std::unordered_map<std::string, bool> hasCursor;
  for (const auto& [k, c] : cursors_) hasCursor[c.path] = true;
  std::erase_if(incs_, [&](const auto& kv) {
    const incarnation& inc = kv.second;
    return subs_.count(kv.first) == 0 && inc.live.frames.empty() && inc.saved.frames.empty() &&
           hasCursor.count(kv.first) == 0;
  });
  size_t idle = 0;
  for (const auto& [path, inc] : incs_) idle += subs_.count(path) == 0 ? 1 : 0;
  while (idle > kIdleIncarnations) {
    auto oldest = incs_.end();
    for (auto it = incs_.begin(); it != incs_.end(); ++it) {
      if (subs_.count(it->first) != 0) continue;
      if (oldest == incs_.end() || it->second.lastTouch < oldest->second.lastTouch) oldest = it;
    }
    if (oldest == incs_.end()) break;
    // Erasing the record alone would leave its frames counted in the hub-wide totals.
    clearBucketsLocked(oldest->second);
    deleteCursorsLocked(oldest->first);
    incs_.erase(oldest);
    --idle;
  }
}

void hub::capDisconnectedCursorsLocked() {
  size_t disconnected = 0;
  for (const auto& [k, c] : cursors_) disconnected += c.disconnectAt ? 1 : 0;
  while (disconnected > kDisconnectedCursors) {
    auto oldest = cursors_.end();
    for (auto it = cursors_.begin(); it != cursors_.end(); ++it) {
      if (!it->second.disconnectAt) continue;
      // The count above guarantees that at least one disconnected cursor exists, so the search
      // ends on a valid entry.
      if (oldest == cursors_.end() || *it->second.disconnectAt < *oldest->second.disconnectAt) oldest = it;
    }
    cursors_.erase(oldest);
    --disconnected;
  }
}

void hub::expireNow() {
  std::lock_guard lock(mu_);
  expireLocked();
}

void hub::startJanitor() {
  std::lock_guard lock(mu_);
  // A joinable thread means the janitor was already started, and after shutdown none may start.
  if (janitor_.joinable() || closed_) return;
  janitor_ = std::thread([this] { janitor(); });
}

void hub::janitor() {
  std::unique_lock lock(mu_);
  while (!janitorStop_) {
    // The wait releases the lock, so the hub stays usable between rounds. A true result means stop
    // was requested; a timeout leads to an expiry round.
    if (janitorCv_.wait_for(lock, kJanitorPeriod, [this] { return janitorStop_; })) break;
    expireLocked();
  }
}

void hub::shutdown() {
  std::vector<std::shared_ptr<subscriber>> stopping;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_.Notify();
    janitorStop_ = true;
    // The copied pointers keep the subscribers alive after the map is cleared, until they have
    // been stopped below.
    for (auto& [path, set] : subs_) stopping.insert(stopping.end(), set.begin(), set.end());
    subs_.clear();
    incs_.clear();
    cursors_.clear();
    replayFrames_ = 0;
    replayBytes_ = 0;
  }
  janitorCv_.notify_all();
  // Stopping takes only each subscriber's own lock; done outside mu_ like
  // every other call out of the hub.
  for (auto& s : stopping) s->stop();
}

// --- hub: inspection ---

size_t hub::retainedFrames() {
  std::lock_guard lock(mu_);
  return replayFrames_;
}

size_t hub::subscriberCount(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(path);
  return it == subs_.end() ? 0 : it->second.size();
}

uint64_t hub::generation(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = incs_.find(path);
  // Zero means the path is not tracked, as real generations start at 1.
  return it == incs_.end() ? 0 : it->second.generation;
}

}  // namespace pageloom::livesync
