// Text content and HTML serialisation of the document tree, both without
// recursion on the tree's depth.
#include <vector>

#include "dataapi/tree.h"
#include "dataapi/value.h"

namespace pageloom::dataapi {
namespace {

// Copies unescaped stretches in one piece; from marks the first byte not yet written. For "a<b" in
// text, "a" and "&lt;" are appended at i = 1, from becomes 2, and the final append adds "b".
// Attribute mode escapes double quotes and leaves angle brackets; text mode does the reverse.
void escapeInto(std::string& out, std::string_view s, bool attribute) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* rep = nullptr;
    size_t skip = 1;
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '<' && !attribute) {
      rep = "&lt;";
    } else if (c == '>' && !attribute) {
      rep = "&gt;";
    } else if (c == '"' && attribute) {
      // Double quotes are the ones that matter, because emit encloses attribute values in them.
      rep = "&quot;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      rep = "&nbsp;";
      // The non-breaking space takes two bytes in UTF-8, so the second must be stepped over too or
      // it would be copied after the entity.
      skip = 2;
    }
    if (rep == nullptr) continue;
    out.append(s.substr(from, i - from));
    out += rep;
    i += skip - 1;
    from = i + 1;
  }
  out.append(s.substr(from));
}

// Whether text in `n` is written as it is: HTML's raw-text elements only,
// never an SVG or MathML element of the same name (an SVG style's text is
// escaped like any other).
bool holdsRawText(const Node* n) { return n->isElement() && n->ns.empty() && isRawTextElement(n->data); }

// Starts at the parent, so n itself is not tested. It lets a walk that begins deep in the tree use
// the same raw setting it would have inherited from above.
bool hasRawAncestor(const Node* n) {
  for (const Node* p = n->parent; p != nullptr; p = p->parent) {
    if (holdsRawText(p)) return true;
  }
  return false;
}

// Writes nodes with an explicit stack: an element's end tag is written when
// the walk leaves it.
class renderer {
 public:
  renderer(const Document& doc, std::string& out) : doc_(doc), out_(out) {}

  void node(const Node* n, bool raw) {
    emit(n, raw);
    drain();
  }

  void children(const Node* n, bool raw) {
    push(n, raw, false);
    drain();
  }

 private:
  // An open node whose children are still being written. Children come from content by index when
  // it is set, otherwise from the sibling chain at child; raw applies to those children.
  struct frame {
    const Node* owner;
    bool raw;
    bool closeTag;
    const std::vector<Node*>* content;
    size_t index;
    const Node* child;
  };

  // A node with an entry in templateContent is written from that list, and its ordinary children
  // are ignored even if the list is empty. The frame keeps a pointer into the map, so the document
  // must not change during rendering.
  void push(const Node* n, bool raw, bool closeTag) {
    frame f{n, raw, closeTag, nullptr, 0, nullptr};
    auto it = doc_.templateContent.find(n);
    if (it != doc_.templateContent.end()) {
      f.content = &it->second;
    } else {
      f.child = n->first;
    }
    stack_.push_back(f);
  }

  // Writes a node's opening part and leaves its children to drain through push, which is what
  // avoids recursion.
  void emit(const Node* n, bool raw) {
    switch (n->kind) {
      case NodeKind::Text:
        if (raw) {
          out_ += n->data;
        } else {
          escapeInto(out_, n->data, false);
        }
        return;
      case NodeKind::Document:
        push(n, raw, false);
        return;
      case NodeKind::Element: {
        out_ += '<';
        out_ += n->data;
        for (const auto& a : n->attrs) {
          out_ += ' ';
          if (!a.ns.empty()) {
            out_ += a.ns;
            out_ += ':';
          }
          out_ += a.key;
          out_ += "=\"";
          escapeInto(out_, a.val, true);
          out_ += '"';
        }
        out_ += '>';
        // Void elements get neither children nor an end tag. The namespace test keeps this to
        // HTML, so a namespaced element sharing such a name is still closed.
        if (n->ns.empty() && isVoidElement(n->data)) return;
        push(n, raw || holdsRawText(n), true);
        return;
      }
      case NodeKind::Comment:
        out_ += "<!--";
        out_ += n->data;
        out_ += "-->";
        return;
      case NodeKind::Doctype:
        out_ += "<!DOCTYPE ";
        out_ += n->data;
        out_ += '>';
        return;
      default:
        return;
    }
  }

  void drain() {
    while (!stack_.empty()) {
      frame& f = stack_.back();
      const Node* next = nullptr;
      if (f.content != nullptr) {
        if (f.index < f.content->size()) next = (*f.content)[f.index++];
      } else if (f.child != nullptr) {
        next = f.child;
        // The frame must be advanced before emit runs, because a push may reallocate the stack and
        // leave f dangling.
        f.child = f.child->next;
      }
      if (next == nullptr) {
        // False for documents and for the starting node of children(), whose own tags are not
        // wanted.
        if (f.closeTag) {
          out_ += "</";
          out_ += f.owner->data;
          out_ += '>';
        }
        stack_.pop_back();
        continue;
      }
      emit(next, f.raw);  // may push, invalidating f
    }
  }

  const Document& doc_;
  std::string& out_;
  std::vector<frame> stack_;
};

}  // namespace

// Compares exactly, so the tag must be lower case. Callers check the namespace themselves.
bool isRawTextElement(std::string_view tag) {
  for (std::string_view t : {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"}) {
    if (tag == t) return true;
  }
  return false;
}

bool isVoidElement(std::string_view tag) {
  for (std::string_view t : {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                             "keygen", "link", "meta", "param", "source", "track", "wbr"}) {
    if (tag == t) return true;
  }
  return false;
}

std::string textContent(const Node* n) {
  std::string out;
  if (n == nullptr) return out;
  for (const Node* d = nextInSubtree(n, n); d != nullptr; d = nextInSubtree(d, n)) {
    if (d->kind == NodeKind::Text) out += d->data;
  }
  return out;
}

// The copy is made while textContent's temporary string is still alive, so the result does not
// depend on it.
std::string trimmedText(const Node* n) { return std::string(trimJSSpace(textContent(n))); }

std::string innerHTML(const Document& doc, const Node* n) {
  std::string out;
  if (n == nullptr) return out;
  // Includes n itself because its start tag is not emitted here: the inner HTML of a script must
  // be left unescaped.
  const bool raw = holdsRawText(n) || hasRawAncestor(n);
  renderer(doc, out).children(n, raw);
  return out;
}

std::string outerHTML(const Document& doc, const Node* n) {
  std::string out;
  if (n == nullptr) return out;
  // Only ancestors are checked, since emit adds n's own raw state when it pushes the element.
  renderer(doc, out).node(n, hasRawAncestor(n));
  return out;
}

}  // namespace pageloom::dataapi
