// The HTML5 parser adapter: MyHTML builds the tree, which is copied into our
// own arena so that the parser's memory is returned at once and the
// document can be cached and shared. MyHTML is run with the scripting flag
// set, so that noscript content is raw text as in a browser.
#include <dlfcn.h>
#include <myhtml/myhtml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "dataapi/tree.h"

// MyHTML drops the first bytes of a text (leading white space before the
// body, the newline after <pre>, white space split off in the head) by moving
// the string's start forward and shortening its length, but leaves its
// capacity as it was. An append to that text, which happens whenever the next
// text is merged into it, then believes it has room it does not own and
// writes past the string's end, over the strings that follow it in MyHTML's
// arena or past the arena block itself. Every such cut goes through this one
// exported helper, and the library calls it through its symbol table, so the
// definition here takes its place: the remaining bytes move to the front
// instead and the string keeps the start its capacity belongs to.
// `data - sizeof(size_t)` holds the size of the string's block, as MyHTML
// stores it in front of every string it hands out.
extern "C" __attribute__((visibility("default"))) char* mchar_async_crop_first_chars_without_cache(char* data,
                                                                                                   size_t crop_len) {
  if (data == nullptr) return nullptr;
  size_t capacity = 0;
  std::memcpy(&capacity, data - sizeof(size_t), sizeof capacity);
  if (crop_len > 0 && crop_len < capacity) std::memmove(data, data + crop_len, capacity - crop_len);
  return data;
}

// In raw text (style, xmp, iframe, noembed, noframes, and noscript with
// scripting on) MyHTML switches to the tokenizer state of escapable raw text
// (title, textarea) at the first end tag that closes nothing ("</p>" in
// "<noscript><p>x &amp; y</p></noscript>"): the text then ends as escapable
// raw text and has its character references decoded, "x & y". Every end tag
// in raw and escapable raw text goes through this exported helper, which the
// library calls through its symbol table, so the definition here takes its
// place: it runs the library's own and, when that went on reading raw text,
// puts the raw-text state back, and forgets the name of the end tag read
// (the library's own state of escapable raw text ignores it, but its end of
// raw text at the end of the input keeps the text only while no tag name is
// set). The helper returns false exactly when the text goes on.
extern "C" __attribute__((visibility("default"))) bool _myhtml_tokenizer_state_andata_end_tag_name(
    myhtml_tree_t* tree, myhtml_token_node_t* token_node, const char* html, size_t* html_offset, size_t tmp_begin,
    enum myhtml_token_type type) {
  using Helper = bool (*)(myhtml_tree_t*, myhtml_token_node_t*, const char*, size_t*, size_t, enum myhtml_token_type);
  static const Helper library =
      reinterpret_cast<Helper>(::dlsym(RTLD_NEXT, "_myhtml_tokenizer_state_andata_end_tag_name"));
  if (library == nullptr) {
    std::fputs("pageloom: MyHTML's end tag helper is missing from the library\n", stderr);
    std::abort();
  }
  const bool closed = library(tree, token_node, html, html_offset, tmp_begin, type);
  if (!closed && type == MyHTML_TOKEN_TYPE_RAWTEXT) {
    myhtml_tokenizer_state_set(tree) = MyHTML_TOKENIZER_STATE_RAWTEXT;
    token_node->tag_id = MyHTML_TAG__UNDEF;
  }
  return closed;
}

namespace pageloom::dataapi {
namespace {

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kMaxDepth = 10000;

// MyHTML instances are costly to set up and not shareable between parses
// running at once; finished ones wait here for the next parse.
class instancePool {
 public:
  ~instancePool() {
    for (auto* m : free_) myhtml_destroy(m);
  }
  myhtml_t* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        myhtml_t* m = free_.back();
        free_.pop_back();
        return m;
      }
    }
    myhtml_t* m = myhtml_create();
    if (m == nullptr) return nullptr;
    if (myhtml_init(m, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) {
      myhtml_destroy(m);
      return nullptr;
    }
    return m;
  }
  void give(myhtml_t* m) {
    std::lock_guard lock(mu_);
    if (free_.size() < 8) {
      free_.push_back(m);
    } else {
      myhtml_destroy(m);
    }
  }

 private:
  std::mutex mu_;
  std::vector<myhtml_t*> free_;
};

instancePool& pool() {
  static instancePool p;
  return p;
}

std::string_view elementNamespace(myhtml_namespace_t ns) {
  switch (ns) {
    case MyHTML_NAMESPACE_SVG:
      return "svg";
    case MyHTML_NAMESPACE_MATHML:
      return "math";
    default:
      return "";
  }
}

std::string_view attrNamespace(myhtml_namespace_t ns) {
  switch (ns) {
    case MyHTML_NAMESPACE_XLINK:
      return "xlink";
    case MyHTML_NAMESPACE_XML:
      return "xml";
    case MyHTML_NAMESPACE_XMLNS:
      return "xmlns";
    default:
      return "";
  }
}

void append(Node* parent, Node* child) {
  child->parent = parent;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
}

// Copies MyHTML's tree below `mdoc` into `doc`, walking it without recursion.
void copyTree(myhtml_tree_t* tree, myhtml_tree_node_t* mdoc, Document& doc) {
  struct container {
    Node* node;
    std::vector<Node*>* detached;  // the template content list, or nullptr
    Node* lastDetached;
  };
  std::vector<container> stack;
  stack.push_back({doc.Root, nullptr, nullptr});
  myhtml_tree_node_t* cur = myhtml_node_child(mdoc);
  while (cur != nullptr) {
    const myhtml_tag_id_t tag = myhtml_node_tag_id(cur);
    container& into = stack.back();
    Node* made = nullptr;
    if (tag == MyHTML_TAG__TEXT || tag == MyHTML_TAG__COMMENT) {
      size_t len = 0;
      const char* text = myhtml_node_text(cur, &len);
      const std::string_view data(text != nullptr ? text : "", text != nullptr ? len : 0);
      // Adjacent text arrives in one node in an HTML5 tree.
      Node* lastSibling = into.detached != nullptr ? into.lastDetached : into.node->last;
      if (tag == MyHTML_TAG__TEXT && lastSibling != nullptr && lastSibling->kind == NodeKind::Text) {
        lastSibling->data.append(data);
        doc.addFootprint(data.size());
      } else {
        made = doc.newNode(tag == MyHTML_TAG__TEXT ? NodeKind::Text : NodeKind::Comment);
        made->data.assign(data);
      }
    } else if (tag == MyHTML_TAG__DOCTYPE) {
      made = doc.newNode(NodeKind::Doctype);
      myhtml_tree_attr_t* a = myhtml_node_attribute_first(cur);
      size_t len = 0;
      const char* name = a != nullptr ? myhtml_attribute_key(a, &len) : nullptr;
      if (name != nullptr) made->data.assign(name, len);
      for (auto& c : made->data) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else if (tag != MyHTML_TAG__UNDEF && tag != MyHTML_TAG__END_OF_FILE) {
      made = doc.newNode(NodeKind::Element);
      size_t len = 0;
      const char* name = myhtml_tag_name_by_id(tree, tag, &len);
      made->data.assign(name != nullptr ? name : "", name != nullptr ? len : 0);
      made->ns = elementNamespace(myhtml_node_namespace(cur));
      for (myhtml_tree_attr_t* a = myhtml_node_attribute_first(cur); a != nullptr; a = myhtml_attribute_next(a)) {
        size_t klen = 0, vlen = 0;
        const char* k = myhtml_attribute_key(a, &klen);
        const char* v = myhtml_attribute_value(a, &vlen);
        Attr attr;
        attr.ns = attrNamespace(myhtml_attribute_namespace(a));
        attr.key.assign(k != nullptr ? k : "", k != nullptr ? klen : 0);
        attr.val.assign(v != nullptr ? v : "", v != nullptr ? vlen : 0);
        // MyHTML keeps a repeated attribute; an HTML5 tree keeps the first only.
        bool repeated = false;
        for (const auto& seen : made->attrs) repeated = repeated || (seen.key == attr.key && seen.ns == attr.ns);
        if (repeated) continue;
        doc.addFootprint(sizeof(Attr) + attr.key.size() + attr.val.size());
        made->attrs.push_back(std::move(attr));
      }
    }
    if (made != nullptr) {
      doc.addFootprint(made->data.size());
      made->inCmsTemplate = into.node->inCmsTemplate || (made->isElement() && made->attr("cms-template") != nullptr);
      if (into.detached != nullptr) {
        made->prev = into.lastDetached;
        if (into.lastDetached != nullptr) into.lastDetached->next = made;
        into.lastDetached = made;
        into.detached->push_back(made);
      } else {
        append(into.node, made);
      }
    }
    myhtml_tree_node_t* child = myhtml_node_child(cur);
    if (child != nullptr && made != nullptr) {
      if (made->is("template")) {
        stack.push_back({made, &doc.templateContent[made], nullptr});
      } else {
        stack.push_back({made, nullptr, nullptr});
      }
      cur = child;
      continue;
    }
    // Climb until a node with a following sibling.
    while (cur != nullptr && myhtml_node_next(cur) == nullptr) {
      cur = myhtml_node_parent(cur);
      if (cur == nullptr || cur == mdoc) {
        cur = nullptr;
        break;
      }
      stack.pop_back();
    }
    if (cur != nullptr) cur = myhtml_node_next(cur);
  }
  // A template without content keeps no entry.
  for (auto it = doc.templateContent.begin(); it != doc.templateContent.end();) {
    it = it->second.empty() ? doc.templateContent.erase(it) : std::next(it);
  }
}

}  // namespace

const Attr* Node::attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

Node* Document::newNode(NodeKind kind) {
  Node& n = nodes_.emplace_back();
  n.kind = kind;
  n.order = static_cast<uint32_t>(nodes_.size() - 1);
  footprint_ += sizeof(Node);
  return &n;
}

Result<std::shared_ptr<Document>> ParseBytes(std::string_view bytes) {
  myhtml_t* m = pool().take();
  if (m == nullptr) return Error{Code::Other, "cannot set up the HTML parser", ""};
  myhtml_tree_t* tree = myhtml_tree_create();
  if (tree == nullptr || myhtml_tree_init(tree, m) != MyHTML_STATUS_OK) {
    if (tree != nullptr) myhtml_tree_destroy(tree);
    pool().give(m);
    return Error{Code::Other, "cannot set up the HTML parser tree", ""};
  }
  tree->flags = static_cast<myhtml_tree_flags>(tree->flags | MyHTML_TREE_FLAGS_SCRIPT);
  myhtml_encoding_set(tree, MyENCODING_UTF_8);
  // Every start tag makes the tree builder look down its stack of open
  // elements, so the cost grows with the square of the nesting depth. The
  // bytes go in by chunks, and a document nested deeper than any real page
  // is refused between two chunks.
  mystatus_t st = MyHTML_STATUS_OK;
  size_t depth = 0;
  // MyHTML must see one chunk before the end, even an empty one.
  if (bytes.empty()) st = myhtml_parse_chunk(tree, "", 0);
  for (size_t at = 0; at < bytes.size() && st == MyHTML_STATUS_OK; at += kChunk) {
    st = myhtml_parse_chunk(tree, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    depth = tree->open_elements != nullptr ? tree->open_elements->length : 0;
    if (depth > kMaxDepth) break;
  }
  if (st == MyHTML_STATUS_OK && depth <= kMaxDepth) st = myhtml_parse_chunk_end(tree);
  if (st != MyHTML_STATUS_OK || depth > kMaxDepth) {
    myhtml_tree_destroy(tree);
    pool().give(m);
    if (depth > kMaxDepth) return Error{Code::Other, fmt::format("document nested deeper than {} elements", kMaxDepth), ""};
    return Error{Code::Other, fmt::format("parse html: status {:#x}", static_cast<unsigned>(st)), ""};
  }
  auto doc = std::make_shared<Document>();
  doc->Root = doc->newNode(NodeKind::Document);
  copyTree(tree, myhtml_tree_get_document(tree), *doc);
  myhtml_tree_destroy(tree);
  pool().give(m);
  return doc;
}

}  // namespace pageloom::dataapi
