// Parsed documents kept by the digest of the bytes they came from, so that
// repeated queries of an unchanged page skip parsing; with each document the
// answers already computed from it (by a key naming the rules), since an
// extraction is a pure function of the bytes and the rules. Bounded by the
// total footprint of what is held; the least recently used page goes first.
// A document larger than the whole budget is never kept.
//
// Thread-safety: every operation takes the cache's own mutex; documents are
// immutable and shared, so a caller may keep using one after its eviction.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dataapi/tree.h"

namespace pageloom::dataapi {

class DocumentCache {
 public:
  explicit DocumentCache(size_t budgetBytes) : budget_(budgetBytes) {}

  // The document for these bytes (whose digest is given): from the cache,
  // or parsed and kept.
  Result<std::shared_ptr<const Document>> Parse(const std::string& digest, std::string_view bytes);
  Result<std::shared_ptr<const Document>> Parse(std::string_view bytes);

  std::shared_ptr<const Document> Get(const std::string& digest);
  void Put(const std::string& digest, std::shared_ptr<const Document> doc);

  // An answer kept with the document of `digest` under `key`.
  std::optional<std::string> GetResult(const std::string& digest, const std::string& key);
  // Keeps an answer with the document of `digest`, when that is held.
  void PutResult(const std::string& digest, const std::string& key, std::string answer);

  size_t bytesHeld() const;
  size_t size() const;

 private:
  static constexpr size_t kMaxResultsPerDocument = 8;
  struct entry {
    std::string digest;
    std::shared_ptr<const Document> doc;
    std::unordered_map<std::string, std::string> results;
    size_t footprint = 0;
  };
  void evictLocked();

  mutable std::mutex mu_;  // guards everything below
  const size_t budget_;
  size_t held_ = 0;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> byDigest_;
};

}  // namespace pageloom::dataapi
