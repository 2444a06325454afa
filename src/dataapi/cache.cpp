/*
 * Looks up parsed documents by digest, parses on a miss, and keeps computed answers beside their
 * document. The list in order of use and the map of iterators into it describe the same entries,
 * so both change together under the mutex. The held total is the sum of the entries' footprints,
 * answers included.
 */
#include "dataapi/cache.h"

#include "util/sha256.h"

namespace pageloom::dataapi {

Result<std::shared_ptr<const Document>> DocumentCache::Parse(std::string_view bytes) {
  return Parse(util::sha256Hex(bytes), bytes);
}

Result<std::shared_ptr<const Document>> DocumentCache::Parse(const std::string& digest, std::string_view bytes) {
  if (auto doc = Get(digest)) return doc;
  // Parsing runs without the lock, so two callers missing on one digest may both parse; a Put that
  // finds the digest held changes nothing, and its caller still gets its own document.
  auto parsed = ParseBytes(bytes);
  if (!parsed.ok()) return std::move(parsed).error();
  std::shared_ptr<const Document> doc = std::move(*parsed);
  Put(digest, doc);
  return doc;
}

std::shared_ptr<const Document> DocumentCache::Get(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->doc;
}

void DocumentCache::Put(const std::string& digest, std::shared_ptr<const Document> doc) {
  const size_t size = doc->footprint();
  std::lock_guard lock(mu_);
  if (size > budget_ || byDigest_.count(digest) != 0) return;
  lru_.push_front(entry{digest, std::move(doc), {}, size});
  byDigest_[digest] = lru_.begin();
  held_ += size;
  evictLocked();
}

std::optional<std::string> DocumentCache::GetResult(const std::string& digest, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return std::nullopt;
  auto r = it->second->results.find(key);
  if (r == it->second->results.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return r->second;
}

void DocumentCache::PutResult(const std::string& digest, const std::string& key, std::string answer) {
  const size_t size = key.size() + answer.size();
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end() || size > budget_) return;
  entry& e = *it->second;
  if (e.results.size() >= kMaxResultsPerDocument) {
    for (const auto& [k, v] : e.results) {
      e.footprint -= k.size() + v.size();
      held_ -= k.size() + v.size();
    }
    e.results.clear();
  }
  if (!e.results.emplace(key, std::move(answer)).second) return;
  e.footprint += size;
  held_ += size;
  // Moving the entry to the front makes it the last to go, but it can still go: with a budget of
  // 100, a document of 90 and an answer of 20 hold 110, so even this entry is evicted.
  lru_.splice(lru_.begin(), lru_, it->second);
  evictLocked();
}

void DocumentCache::evictLocked() {
  while (held_ > budget_ && !lru_.empty()) {
    held_ -= lru_.back().footprint;
    // The index entry goes first, because its key is read from the list entry that pop_back
    // destroys.
    byDigest_.erase(lru_.back().digest);
    lru_.pop_back();
  }
}

size_t DocumentCache::bytesHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t DocumentCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace pageloom::dataapi
