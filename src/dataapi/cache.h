// Parsed documents kept by the digest of the bytes they came from, so that
// repeated queries of an unchanged page skip parsing. Bounded by the total
// footprint of the documents held; the least recently used go first. A
// document larger than the whole budget is never kept.
//
// Thread-safety: every operation takes the cache's own mutex; documents are
// immutable and shared, so a caller may keep using one after its eviction.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dataapi/tree.h"

namespace pageloom::dataapi {

class DocumentCache {
 public:
  explicit DocumentCache(size_t budgetBytes) : budget_(budgetBytes) {}

  // The document for these bytes: from the cache, or parsed and kept.
  Result<std::shared_ptr<const Document>> Parse(std::string_view bytes);

  std::shared_ptr<const Document> Get(const std::string& digest);
  void Put(const std::string& digest, std::shared_ptr<const Document> doc);
  size_t bytesHeld() const;
  size_t size() const;

 private:
  struct entry {
    std::string digest;
    std::shared_ptr<const Document> doc;
  };
  mutable std::mutex mu_;  // guards everything below
  const size_t budget_;
  size_t held_ = 0;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> byDigest_;
};

}  // namespace pageloom::dataapi
