/*
 * Configuration files of the tests.
 */
#include "support/config_text.h"

#include <sstream>

namespace quenzo_test {

namespace {

// Writes one group as XML into the stream that config_text hands down, its keys first and then its
// subgroups by recursion, so nesting in the text follows nesting in the structs.
void write_group(std::ostringstream& out, const Group& group) {
  out << "<group name=\"" << group.name << "\">";
  for (const Key& key : group.keys) {
    out << "<key name=\"" << key.name << "\">";
    // The flag is looked at before the values: an array without values still gets an empty array
    // element, while a plain key writes its first value and ignores the rest.
    if (key.array) {
      out << "<array>";
      for (const std::string& v : key.values) out << "<string>" << v << "</string>";
      out << "</array>";
    } else if (!key.values.empty()) {
      out << "<string>" << key.values.front() << "</string>";
    }
    out << "</key>";
  }
  for (const Group& child : group.groups) write_group(out, child);
  out << "</group>";
}

}  // namespace

std::string config_text(const std::vector<Group>& groups) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n<config version=\"1.0\">";
  for (const Group& group : groups) write_group(out, group);
  out << "</config>\n";
  return out.str();
}

}  // namespace quenzo_test
