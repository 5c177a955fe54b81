/*
 * The monitor's reading of the hypervisor's component list
 * (lookout's read_component_list), as the component table reads a
 * TK_WARDEN_COMPLIST answer.
 *   - It never fails, whatever the bytes, and gives a row per element
 *     hook at most.
 *   - It reads as a stream: a list cut anywhere gives the first rows,
 *     names and elements of the whole list, in order, and nothing else.
 *   - For a document that expat reads whole (documents with a DOCTYPE or
 *     an encoding declaration are left out, as pugixml neither expands the
 *     one nor follows the other), the rows are, in document order, one per
 *     element "component" at any depth, each text its attribute of that
 *     name or empty; the names are the "name" attributes of the elements
 *     "service", as pugixml reads them.
 *
 * Input: the list, bytes as they are (NULs included); its last byte also
 * says where to cut it.
 */
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "table_model.h"

namespace {

struct Read {
  std::vector<lookout::TableModel::Row> rows;
  std::vector<std::string> services;
  size_t elements = 0;
};

Read read(std::string_view xml) {
  Read out;
  const lookout::ComponentListSink sink{
      [&](lookout::TableModel::Row row) { out.rows.push_back(std::move(row)); },
      [&](std::string name) { out.services.push_back(std::move(name)); },
      [&] { ++out.elements; }};
  FUZZ_CHECK(lookout::read_component_list(xml, sink), "no parser");
  return out;
}

void walk(pugi::xml_node node, Read* out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    ++out->elements;
    if (std::strcmp(child.name(), "component") == 0) {
      lookout::TableModel::Row row(lookout::kCompTexts);
      for (int i = 0; i < lookout::kCompTexts; ++i) row[i] = child.attribute(lookout::kCompAttributes[i]).value();
      out->rows.push_back(std::move(row));
    } else if (std::strcmp(child.name(), "service") == 0) {
      for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
        if (std::strcmp(a.name(), "name") == 0) out->services.emplace_back(a.value());
    }
    walk(child, out);
  }
}

template <typename T>
bool prefix_of(const std::vector<T>& part, const std::vector<T>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool expat_reads_whole(std::string_view xml) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const Read whole = read(xml);
  FUZZ_CHECK(whole.rows.size() <= whole.elements, "%zu rows from %zu elements", whole.rows.size(), whole.elements);

  if (size > 0) {
    const Read cut = read(xml.substr(0, data[size - 1] * size / 256));
    FUZZ_CHECK(prefix_of(cut.rows, whole.rows) && prefix_of(cut.services, whole.services) &&
                   cut.elements <= whole.elements,
               "a cut list gave %zu rows, %zu names and %zu elements for %zu, %zu and %zu", cut.rows.size(),
               cut.services.size(), cut.elements, whole.rows.size(), whole.services.size(), whole.elements);
  }

  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("encoding") != std::string_view::npos ||
      !expat_reads_whole(xml))
    return 0;
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8)) return 0;
  Read expected;
  walk(doc, &expected);
  FUZZ_CHECK(whole.elements == expected.elements, "%zu elements read of %zu", whole.elements, expected.elements);
  FUZZ_CHECK(whole.rows == expected.rows, "%zu rows for %zu components", whole.rows.size(), expected.rows.size());
  FUZZ_CHECK(whole.services == expected.services, "%zu names for %zu", whole.services.size(),
             expected.services.size());
  return 0;
}
