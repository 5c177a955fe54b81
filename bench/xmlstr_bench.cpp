// Building a 1,000-element document with attributes through the XML text
// builder, against plain std::string appends of the same text (escaping and
// indentation written out by hand). Both produce identical bytes; the
// program checks that once before timing.
//
// The heap is told to keep freed memory (no trimming, no mmap for large
// blocks), so that both sides measure their own work and not the kernel
// handing the same pages back and forth, which on virtual machines costs
// more than writing the document.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kitbag/xmlstr.h"

namespace {

constexpr int kElements = 1000;

std::string build_with_xmlstr() {
  xmlstr* b = xmlstr_new("UTF-8", __FILE__, __LINE__);
  xmlstr_addTag(b, "Order");
  xmlstr_addAttributeInt(b, "id", 123456);
  xmlstr_addAttribute(b, "state", "IN_PROGRESS");
  for (int i = 0; i < kElements; ++i) {
    xmlstr_addTag(b, "SaleLine");
    xmlstr_addAttributeInt(b, "lineNumber", i);
    xmlstr_addAttributeInt(b, "itemCode", 6000 + i);
    xmlstr_addAttribute(b, "description", "Fish & Chips <large>");
    xmlstr_addAttribute(b, "unitPrice", "12.50");
    xmlstr_addAttributeInt64(b, "quantity", 2);
    xmlstr_closeTag(b);
  }
  char* text = nullptr;
  uint32_t length = 0;
  xmlstr_getBuffer(b, &text, &length);
  std::string out(text, length);
  xmlstr_destroy(b);
  return out;
}

void append_int(std::string& s, int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  s.append(digits, static_cast<size_t>(end - digits));
}

std::string build_with_string() {
  std::string s;
  s.reserve(2048);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<Order id=\"";
  append_int(s, 123456);
  s += "\" state=\"IN_PROGRESS\">\n";
  for (int i = 0; i < kElements; ++i) {
    s += "\t<SaleLine lineNumber=\"";
    append_int(s, i);
    s += "\" itemCode=\"";
    append_int(s, 6000 + i);
    s += "\" description=\"Fish &amp; Chips &lt;large&gt;\" unitPrice=\"12.50\" quantity=\"";
    append_int(s, 2);
    s += "\"/>\n";
  }
  s += "</Order>\n";
  return s;
}

void BM_XmlStrDocument(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = build_with_xmlstr();
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_StringAppendDocument(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = build_with_string();
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

const bool heap_kept = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

// Checked once at start: the two ways must write the same bytes.
const bool same_text = [] {
  if (build_with_xmlstr() != build_with_string()) {
    std::fprintf(stderr, "xmlstr_bench: the builder and the plain appends differ\n");
    std::exit(1);
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_XmlStrDocument);
BENCHMARK(BM_StringAppendDocument);
