/*
 * The XML text builder (xmlstr) driven by a program of operations, its text
 * read back by expat. Beside the builder runs a model of the document the
 * operations describe; after the run:
 *   - every operation returned what the builder's contract says (2 for an
 *     operation that does not fit the state, 4 exactly for a text XML
 *     cannot carry, else 0), and xmlstr_getBuffer 4 exactly when a text
 *     was refused;
 *   - the text is well-formed, and holds the model's elements in order,
 *     each with its attributes and their values byte for byte, its text
 *     byte for byte (followed only by indentation when children follow),
 *     and its comments (escaped, "--" spaced out, nothing else changed).
 *
 * Input: records separated by 0x1E; each record's first byte chooses the
 * operation (tag, attribute, integer attribute, text, CDATA text, comment,
 * close), its second byte a name from a fixed list, the rest (up to a NUL)
 * is the text. A second root element is never opened (a document has one).
 */
#include <expat.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/xmlstr.h"

namespace {

constexpr const char* kNames[] = {"a", "Order", "SaleLine", "x-y", "_z", "n.1", "qty", "R", "C", "Event"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  bool has_children = false;
  // Child elements and comments in order; a comment has an empty name.
  std::vector<std::unique_ptr<Node>> items;
  bool comment = false;
};

bool fits(std::string_view text) { return kitbag::xml_unfit_at(text) == std::string_view::npos; }

// A comment's text as the builder's escape and dash spacing leave it, with
// the entities read back and the blanks taken out: what must match the
// original without its blanks.
std::string comment_core(const std::string& text, bool written) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#13;", '\r'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (written && text[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (std::string_view(text).substr(i, entity.size()) == entity) {
          out += character;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) {
      if (text[i] != ' ') out += text[i];
      ++i;
    }
  }
  return out;
}

// What expat reads, as the same tree.
struct Reader {
  Node top;  // holds the root element and top-level comments
  std::vector<Node*> open{&top};
  std::string* pending = nullptr;  // the text of the innermost element until its first child

  static void start(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<Reader*>(self);
    Node* parent = r->open.back();
    parent->has_children = true;
    auto node = std::make_unique<Node>();
    node->name = name;
    for (const XML_Char** a = attrs; *a; a += 2) node->attrs.emplace_back(a[0], a[1]);
    r->open.push_back(node.get());
    parent->items.push_back(std::move(node));
  }
  static void end(void* self, const XML_Char*) { static_cast<Reader*>(self)->open.pop_back(); }
  static void text(void* self, const XML_Char* s, int len) {
    Node* node = static_cast<Reader*>(self)->open.back();
    if (!node->has_children) node->text.append(s, static_cast<size_t>(len));
  }
  static void comment(void* self, const XML_Char* data) {
    auto* r = static_cast<Reader*>(self);
    Node* parent = r->open.back();
    parent->has_children = true;
    auto node = std::make_unique<Node>();
    node->comment = true;
    node->text = data;
    parent->items.push_back(std::move(node));
  }
};

bool only_blanks(std::string_view text) { return text.find_first_not_of(" \t\n") == std::string_view::npos; }

void compare(const Node& written, const Node& read, const std::string& where) {
  FUZZ_CHECK(written.comment == read.comment, "%s: a comment and an element swapped", where.c_str());
  if (written.comment) {
    FUZZ_CHECK(comment_core(read.text, true) == comment_core(written.text, false), "%s: comment changed",
               where.c_str());
    FUZZ_CHECK(read.text.find("--") == std::string::npos, "%s: comment holds --", where.c_str());
    return;
  }
  FUZZ_CHECK(written.name == read.name, "%s: element %s read as %s", where.c_str(), written.name.c_str(),
             read.name.c_str());
  FUZZ_CHECK(written.attrs == read.attrs, "%s: attributes of %s changed", where.c_str(), written.name.c_str());
  if (written.items.empty()) {
    FUZZ_CHECK(read.text == written.text, "%s: text of %s changed", where.c_str(), written.name.c_str());
  } else {
    FUZZ_CHECK(read.text.compare(0, written.text.size(), written.text) == 0 &&
                   only_blanks(std::string_view(read.text).substr(written.text.size())),
               "%s: text of %s before its children changed", where.c_str(), written.name.c_str());
  }
  FUZZ_CHECK(written.items.size() == read.items.size(), "%s: %zu children of %s read as %zu", where.c_str(),
             written.items.size(), written.name.c_str(), read.items.size());
  for (size_t i = 0; i < written.items.size(); ++i)
    compare(*written.items[i], *read.items[i], where + "/" + std::to_string(i));
}

std::vector<std::string_view> records(std::string_view data) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = data.find('\x1E', start);
    out.push_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlstr* b = xmlstr_new(nullptr, __FILE__, __LINE__);
  FUZZ_CHECK(b, "builder");
  Node top;
  Node* current = nullptr;        // the element that takes attributes and text
  std::vector<Node*> enclosing;   // the elements around it, innermost last
  bool content = false;
  bool root_opened = false;
  bool refused = false;
  auto container = [&]() -> Node* { return enclosing.empty() ? &top : enclosing.back(); };

  for (const std::string_view record : records(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (record.empty()) continue;
    const char* name = kNames[record.size() > 1 ? static_cast<unsigned char>(record[1]) % kNameCount : 0];
    const std::string_view rest = record.size() > 2 ? record.substr(2) : std::string_view();
    const std::string text(rest.substr(0, rest.find('\0')));
    const bool full = current && enclosing.size() >= XMLSTR_MAX_DEPTH;
    switch (static_cast<unsigned char>(record[0]) % 7) {
      case 0: {  // tag
        if (!current && enclosing.empty() && root_opened) break;  // one root
        const int rc = xmlstr_addTag(b, name);
        FUZZ_CHECK(rc == (full ? 2 : 0), "addTag %d", rc);
        if (rc != 0) break;
        root_opened = true;
        if (current) enclosing.push_back(current);
        auto node = std::make_unique<Node>();
        node->name = name;
        current = node.get();
        container()->items.push_back(std::move(node));
        content = false;
        break;
      }
      case 1:
      case 2: {  // attribute, integer attribute
        if (current) {
          bool taken = false;
          for (const auto& attr : current->attrs) taken = taken || attr.first == name;
          if (taken) break;  // names are the caller's to keep apart
        }
        const bool integer = static_cast<unsigned char>(record[0]) % 7 == 2;
        uint64_t bits = 0;
        for (char c : text) bits = bits * 131 + static_cast<unsigned char>(c);
        const auto number = static_cast<int64_t>(bits);
        const int rc = integer ? xmlstr_addAttributeInt64(b, name, number) : xmlstr_addAttribute(b, name, text.c_str());
        const int expected = !current || content ? 2 : (!integer && !fits(text) ? 4 : 0);
        FUZZ_CHECK(rc == expected, "addAttribute %d, expected %d", rc, expected);
        refused = refused || rc == 4;
        if (rc == 0) current->attrs.emplace_back(name, integer ? std::to_string(number) : text);
        break;
      }
      case 3:
      case 4: {  // text, CDATA text
        const bool cdata = static_cast<unsigned char>(record[0]) % 7 == 4;
        const int rc = cdata ? xmlstr_addCdataValue(b, text.c_str()) : xmlstr_addValue(b, text.c_str());
        const int expected = !current ? 2 : (!fits(text) ? 4 : 0);
        FUZZ_CHECK(rc == expected, "add%sValue %d, expected %d", cdata ? "Cdata" : "", rc, expected);
        refused = refused || rc == 4;
        if (rc == 0) {
          current->text += text;
          content = true;
        }
        break;
      }
      case 5: {  // comment
        const int rc = xmlstr_addComment(b, text.c_str());
        const int expected = full ? 2 : (!fits(text) ? 4 : 0);
        FUZZ_CHECK(rc == expected, "addComment %d, expected %d", rc, expected);
        refused = refused || rc == 4;
        if (rc != 0) break;
        if (current) enclosing.push_back(current);
        current = nullptr;
        content = false;
        auto node = std::make_unique<Node>();
        node->comment = true;
        node->text = text;
        container()->items.push_back(std::move(node));
        break;
      }
      default:  // close
        FUZZ_CHECK(xmlstr_closeTag(b) == 0, "closeTag");
        if (current) {
          current = nullptr;
        } else if (!enclosing.empty()) {
          enclosing.pop_back();
        }
        content = false;
        break;
    }
  }

  char* text = nullptr;
  uint32_t length = 0;
  const int rc = xmlstr_getBuffer(b, &text, &length);
  FUZZ_CHECK(rc == (refused ? 4 : 0), "getBuffer %d after %s refusal", rc, refused ? "a" : "no");
  FUZZ_CHECK(text && std::strlen(text) == length, "length");
  if (root_opened) {
    Reader reader;
    XML_Parser parser = XML_ParserCreate(nullptr);
    FUZZ_CHECK(parser, "parser");
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, Reader::start, Reader::end);
    XML_SetCharacterDataHandler(parser, Reader::text);
    XML_SetCommentHandler(parser, Reader::comment);
    const bool parsed = XML_Parse(parser, text, static_cast<int>(length), 1) == XML_STATUS_OK;
    const std::string error = parsed ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    FUZZ_CHECK(parsed, "not well-formed: %s\n%s", error.c_str(), text);
    compare(top, reader.top, "");
  }
  xmlstr_destroy(b);
  return 0;
}
