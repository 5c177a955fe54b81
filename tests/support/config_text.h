/*
 * Test support: configuration files as the configuration reader takes
 * them, written from groups of keys. Texts are written as given (a test
 * that needs markup characters escapes them itself).
 */
#ifndef QUENZO_TEST_SUPPORT_CONFIG_TEXT_H
#define QUENZO_TEST_SUPPORT_CONFIG_TEXT_H

#include <string>
#include <vector>

namespace quenzo_test {

// A key with one value, an array of values, or (no values, not an array)
// no value element at all.
struct Key {
  std::string name;
  std::vector<std::string> values;
  bool array = false;
};

struct Group {
  std::string name;
  std::vector<Key> keys;
  std::vector<Group> groups;
};

// The whole file: the XML declaration and <config version="1.0"> around
// the groups.
std::string config_text(const std::vector<Group>& groups);

}  // namespace quenzo_test

#endif
