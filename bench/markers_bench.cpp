// Injecting a token into, and stripping it from, a 5 MB page, against one
// memcpy of the same bytes into a new buffer.
#include <cstring>
#include <memory>
#include <string>

#include "bench_util.h"
#include "htmlutil/markers.h"

using namespace pageloom;

int main() {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\" pageloomid=\"0f8fad5b-d9cb-469f-a165-70867728950e\">\n"
                     "<head><title>Notes</title><style>body{font:16px sans-serif}</style></head><body>\n";
  // Each paragraph carries the page's length at that point, so no two are alike. The loop stops at
  // the first size of 5,000,000 bytes or more, and the closing tags come on top.
  while (page.size() < 5 * 1000 * 1000) {
    page += "<p class=\"note\">A paragraph of notes with <b>markup</b> &amp; entities, line ";
    page += std::to_string(page.size());
    page += ".</p>\n";
  }
  page += "</body></html>\n";

  const int runs = 30;
  std::string sink;
  const double copy = bench::bestOf(runs, [&] {
    std::unique_ptr<char[]> buf(new char[page.size()]);
    std::memcpy(buf.get(), page.data(), page.size());
    asm volatile("" : : "r"(buf.get()) : "memory");  // keep the copy
    sink.assign(buf.get(), 1);
  });
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  std::string injected;
  // The result is kept outside the lambda because the strip runs below take it as their input, so
  // injecting has to be measured first.
  const double inject = bench::bestOf(runs, [&] { injected = htmlutil::InjectToken(page, token); });
  std::string stripped;
  const double strip = bench::bestOf(runs, [&] { stripped = htmlutil::StripToken(injected); });
  // Compares the last strip result with the untouched page before anything is printed, so a pair
  // of functions that loses or alters bytes ends with status 1 and no figures.
  if (stripped != page) {
    std::fprintf(stderr, "round trip changed the page\n");
    return 1;
  }
  std::printf("page size %zu bytes, best of %d runs\n", page.size(), runs);
  bench::report("InjectToken (5 MB)", inject, copy, "memcpy to a new buffer", 3.0);
  bench::report("StripToken (5 MB)", strip, copy, "memcpy to a new buffer", 3.0);
  return 0;
}
