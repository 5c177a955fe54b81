/*
 * The update run's reading of a SproutFileList (internal): the root
 * element and, in document order, each child element of the root with its
 * attributes. Character data is ignored; deeper elements are read past.
 * Read with expat, whose errors come back as its code and text.
 */
#ifndef GATHERER_LISTXML_H
#define GATHERER_LISTXML_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace gatherer {

struct ListElement {
  std::string name;
  std::map<std::string, std::string> attributes;

  // The attribute's value, or NULL when the element has none.
  const std::string* attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
  }
};

struct ParsedList {
  std::string root;
  std::vector<ListElement> children;
};

// 0 with the list, -1 when no parser can be made, or expat's error code
// (positive) with its text in *message.
int parse_list(std::string_view text, ParsedList* list, std::string* message);

}  // namespace gatherer

#endif
