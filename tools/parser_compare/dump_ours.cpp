// Prints the tree our data API builds (MyHTML plus our thin layer) in the
// comparison's normalised form; with --html the document serialised as the
// data API's innerHTML and outerHTML write it, with --text the document's
// text; with --bench N the parse speed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dataapi/tree.h"
#include "tree_dump.h"

using namespace pageloom;
using namespace pageloom::tools;

namespace {

void dumpNodes(std::string& out, const dataapi::Document& doc, const dataapi::Node* first, int depth);

void dumpNode(std::string& out, const dataapi::Document& doc, const dataapi::Node* n, int depth) {
  switch (n->kind) {
    case dataapi::NodeKind::Text:
      line(out, depth, jsonQuote(n->data));
      return;
    case dataapi::NodeKind::Comment:
      line(out, depth, "<!-- " + n->data + " -->");
      return;
    case dataapi::NodeKind::Doctype:
      line(out, depth, "<!DOCTYPE " + n->data + ">");
      return;
    case dataapi::NodeKind::Element: {
      line(out, depth, "<" + (n->ns.empty() ? "" : n->ns + " ") + n->data + ">");
      for (const auto& a : n->attrs) line(out, depth + 1, (a.ns.empty() ? "" : a.ns + " ") + a.key + "=" + jsonQuote(a.val));
      auto it = doc.templateContent.find(n);
      if (n->is("template")) {
        line(out, depth + 1, "content");
        if (it != doc.templateContent.end()) {
          for (const auto* c : it->second) dumpNode(out, doc, c, depth + 2);
        }
        return;
      }
      dumpNodes(out, doc, n->first, depth + 1);
      return;
    }
    default:
      return;
  }
}

void dumpNodes(std::string& out, const dataapi::Document& doc, const dataapi::Node* first, int depth) {
  for (const auto* c = first; c != nullptr; c = c->next) dumpNode(out, doc, c, depth);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bench") == 0) {
    const std::string bytes = readWhole(argv[3]);
    bench("ours", bytes, std::atoi(argv[2]), [](const std::string& b) {
      auto d = dataapi::ParseBytes(b);
      if (!d.ok()) std::exit(1);
    });
    return 0;
  }
  const bool html = argc == 3 && std::strcmp(argv[1], "--html") == 0;
  const bool text = argc == 3 && std::strcmp(argv[1], "--text") == 0;
  if (argc != 2 && !html && !text) {
    std::fprintf(stderr, "usage: dump_ours [--bench N | --html | --text] FILE\n");
    return 2;
  }
  auto doc = dataapi::ParseBytes(readWhole(argv[argc - 1]));
  if (!doc.ok()) {
    std::printf("ERROR %s\n", doc.error().message.c_str());
    return 1;
  }
  std::string out;
  if (html) {
    out = dataapi::innerHTML(**doc, (*doc)->Root);  // the document as the data API writes it
  } else if (text) {
    out = dataapi::textContent((*doc)->Root);  // every text node, template contents aside
  } else {
    dumpNodes(out, **doc, (*doc)->Root->first, 0);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
