/*
 * Test support for the almanac unit tests: the fixture file and a text dump
 * of a whole tree (to compare trees). Scratch folders, file helpers, log
 * capture and tracked bytes come from the shared test support.
 */
#ifndef ALMANAC_TEST_SUPPORT_H
#define ALMANAC_TEST_SUPPORT_H

#include <sstream>
#include <string>

#include "almanac/almanac.h"

namespace almanac_test {

inline std::string fixture_path() { return std::string(ALMANAC_TESTDATA) + "/fixture.cfg"; }

// One line per node: groups and keys in list order with their depth, name,
// description, type and stored values. With `drop_empty_items`, empty
// values of array keys are left out (the writer drops them).
inline void dump_group(std::ostringstream& out, almanac_group* group, int depth, bool drop_empty_items) {
  for (; group != nullptr; group = almanac_GetNextGroup(group)) {
    const char* descr = almanac_GetGroupDescr(group);
    out << std::string(depth * 2, ' ') << "group " << almanac_GetGroupName(group) << " ["
        << (descr && *descr ? descr : "") << "]\n";
    dump_group(out, almanac_GetFirstChildGroup(group), depth + 1, drop_empty_items);
    for (almanac_key* key = almanac_GetFirstKey(group); key != nullptr; key = almanac_GetNextKey(key)) {
      const char* kdescr = almanac_GetKeyDescr(key);
      out << std::string(depth * 2 + 2, ' ') << "key " << almanac_GetKeyName(key) << " ["
          << (kdescr && *kdescr ? kdescr : "") << "] type " << almanac_GetKeyType(key) << ":";
      const int n = almanac_GetKeyValues(key, 0, nullptr);
      for (int i = 0; i < n; ++i) {
        const char* v = APR_ARRAY_IDX(key->values, i, const char*);
        if (drop_empty_items && almanac_GetKeyType(key) == ALMANAC_TYPE_ARRAY && *v == '\0') continue;
        out << " <" << v << ">";
      }
      out << "\n";
    }
  }
}

inline std::string dump(almanac_config* config, bool drop_empty_items = false) {
  std::ostringstream out;
  dump_group(out, almanac_GetFirstGroup(config), 0, drop_empty_items);
  return out.str();
}

}  // namespace almanac_test

#endif
