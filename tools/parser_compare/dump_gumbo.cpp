// Prints gumbo's tree in the comparison's normalised form; with --text the
// document's text; with --bench N the parse speed. (Gumbo has no
// serialiser: the comparison of serialisations leaves it out.)
#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tree_dump.h"

using namespace pageloom::tools;

namespace {

// Known tags take gumbo's own name, except that SVG names with special casing, such as
// foreignObject, are looked up from the source text first; a null there means the ordinary name
// will do. Unknown tags have no name in gumbo, so theirs is cut from the source and lowercased:
// "<My-Tag a=1>" gives "my-tag".
std::string tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
      GumboStringPiece original = e.original_tag;
      // Trims the piece from the whole tag to its name. It changes its argument, hence the local
      // copy that leaves the node as it was.
      gumbo_tag_from_original_text(&original);
      if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;
    }
    return gumbo_normalized_tagname(e.tag);
  }
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data, original.length);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Writes a node before its children, with attributes and children one level deeper: `<p
// id="a">x</p>` at depth 2 puts the element at 2, then the attribute and the text at 3.
void dump(std::string& out, const GumboNode* n, int depth) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      line(out, depth, jsonQuote(n->v.text.text));
      return;
    case GUMBO_NODE_COMMENT:
      line(out, depth, std::string("<!-- ") + n->v.text.text + " -->");
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      const char* ns = e.tag_namespace == GUMBO_NAMESPACE_SVG ? "svg " : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math " : "";
      line(out, depth, std::string("<") + ns + tagName(e) + ">");
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const char* ans = a->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK ? "xlink "
                          : a->attr_namespace == GUMBO_ATTR_NAMESPACE_XML  ? "xml "
                          : a->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS ? "xmlns "
                                                                            : "";
        line(out, depth + 1, std::string(ans) + a->name + "=" + jsonQuote(a->value));
      }
      int childDepth = depth + 1;
      // The "content" line is written even for an empty template, as dump_ours does, and pushes
      // the children to depth + 2 so that both dumps line up.
      if (n->type == GUMBO_NODE_TEMPLATE) {
        line(out, depth + 1, "content");
        childDepth = depth + 2;
      }
      for (unsigned i = 0; i < e.children.length; ++i) dump(out, static_cast<const GumboNode*>(e.children.data[i]), childDepth);
      return;
    }
    default:
      return;
  }
}

// Every text node below `n` in document order, template contents aside.
void text(std::string& out, const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += n->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT: {
      const GumboVector& children = n->v.element.children;
      for (unsigned i = 0; i < children.length; ++i) text(out, static_cast<const GumboNode*>(children.data[i]));
      return;
    }
    // Template nodes end here, which is what leaves their contents out; comments add nothing
    // either.
    default:
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bench") == 0) {
    const std::string bytes = readWhole(argv[3]);
    bench("gumbo", bytes, std::atoi(argv[2]), [](const std::string& b) {
      // Each run frees its own tree, so repeated parses do not pile up memory.
      GumboOutput* o = gumbo_parse_with_options(&kGumboDefaultOptions, b.data(), b.size());
      gumbo_destroy_output(&kGumboDefaultOptions, o);
    });
    return 0;
  }
  const bool textOnly = argc == 3 && std::strcmp(argv[1], "--text") == 0;
  if (argc != 2 && !textOnly) {
    std::fprintf(stderr, "usage: dump_gumbo [--bench N | --text] FILE\n");
    return 2;
  }
  const std::string bytes = readWhole(argv[argc - 1]);
  // The tree's original_tag pieces point into `bytes`, which tagName reads, so the buffer must
  // stay alive and unchanged until the dump is done.
  GumboOutput* o = gumbo_parse_with_options(&kGumboDefaultOptions, bytes.data(), bytes.size());
  std::string out;
  const GumboDocument& d = o->document->v.document;
  if (textOnly) {
    for (unsigned i = 0; i < d.children.length; ++i) text(out, static_cast<const GumboNode*>(d.children.data[i]));
  } else {
    // Gumbo keeps the doctype as fields of the document, not as a child node, so it is printed
    // separately, ahead of the children.
    if (d.has_doctype) line(out, 0, std::string("<!DOCTYPE ") + d.name + ">");
    for (unsigned i = 0; i < d.children.length; ++i) dump(out, static_cast<const GumboNode*>(d.children.data[i]), 0);
  }
  // `out` holds copies of all it needs, so the tree can go before the output is written.
  gumbo_destroy_output(&kGumboDefaultOptions, o);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
