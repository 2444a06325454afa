// The parsed document: nodes of an HTML5 tree in one arena, linked by
// parent, child and sibling pointers, each with its position in document
// order. Template contents are detached from the tree (selectors and text
// never see them) and kept by their template element for serialisation.
//
// A Document is immutable once built, so it may be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataapi/errors.h"

namespace pageloom::dataapi {

enum class NodeKind { Error, Text, Document, Element, Comment, Doctype, Raw };

struct Attr {
  std::string ns;  // "xlink", "xml", "xmlns" for adjusted foreign attributes, else empty
  std::string key;
  std::string val;
};

struct Node {
  NodeKind kind = NodeKind::Error;
  std::string data;  // tag name (lower-case for HTML elements), text, comment or doctype name
  std::string ns;    // "" for HTML elements, "svg" or "math" for foreign ones
  std::vector<Attr> attrs;
  Node* parent = nullptr;
  Node* first = nullptr;
  Node* last = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;
  uint32_t order = 0;  // position in document order
  bool inCmsTemplate = false;  // is or lies inside an element with a cms-template attribute

  bool isElement() const { return kind == NodeKind::Element; }
  bool is(std::string_view tag) const { return kind == NodeKind::Element && data == tag; }
  // The first attribute with this key, or nullptr.
  const Attr* attr(std::string_view key) const;
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Node* Root = nullptr;
  // The content of each template element, detached from the tree.
  std::unordered_map<const Node*, std::vector<Node*>> templateContent;

  Node* newNode(NodeKind kind);
  // A rough count of the bytes the document holds, for cache accounting.
  size_t footprint() const { return footprint_; }
  void addFootprint(size_t n) { footprint_ += n; }

 private:
  std::deque<Node> nodes_;
  size_t footprint_ = 0;
};

// Parses bytes as an HTML5 document with scripting enabled (noscript holds
// raw text), then detaches template contents. A document nested deeper than
// 10,000 open elements is refused.
Result<std::shared_ptr<Document>> ParseBytes(std::string_view bytes);

// The data of every text node below `n`, in document order (not n's own).
std::string textContent(const Node* n);
// textContent without script whitespace at both ends.
std::string trimmedText(const Node* n);

std::string innerHTML(const Document& doc, const Node* n);
std::string outerHTML(const Document& doc, const Node* n);

// The next node after `n` in document order within the subtree of `root`,
// or nullptr: the walk behind every traversal (no recursion on depth).
inline const Node* nextInSubtree(const Node* n, const Node* root) {
  if (n->first != nullptr) return n->first;
  while (n != root) {
    if (n->next != nullptr) return n->next;
    n = n->parent;
    if (n == nullptr) return nullptr;
  }
  return nullptr;
}

bool isRawTextElement(std::string_view tag);
bool isVoidElement(std::string_view tag);

}  // namespace pageloom::dataapi
