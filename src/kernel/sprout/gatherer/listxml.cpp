/*
 * parse_list (listxml.h) over expat. The callbacks run inside expat's C
 * frames, so they go through the C entry guard: an allocation that fails
 * there stops the parser instead of unwinding through it.
 */
#include "listxml.h"

#include <expat.h>

#include <memory>

#include "kitbag/cxx/c_entry.h"

namespace gatherer {

namespace {

// What the callbacks share through expat's user data; it borrows the parser and the caller's list
// for the one XML_Parse call in parse_list.
struct Reader {
  XML_Parser parser = nullptr;
  ParsedList* list = nullptr;
  int depth = 0;
  bool out_of_memory = false;
};

void stop(Reader* reader) {
  reader->out_of_memory = true;
  // XML_FALSE makes the stop final, so XML_Parse returns an error instead of a parser that could
  // be resumed.
  XML_StopParser(reader->parser, XML_FALSE);
}

void XMLCALL start_element(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* reader = static_cast<Reader*>(user);
  // Counted outside the guarded body, so end_element's decrement still matches when that body
  // fails. In <a><b><c/></b></a>, a is 1, b is 2 and c is 3, so only b becomes a child.
  ++reader->depth;
  kitbag::c_entry_void(
      [&] {
        if (reader->depth == 1) {
          reader->list->root = name;
          return;
        }
        if (reader->depth != 2) return;
        ListElement element;
        element.name = name;
        // Expat passes names and values alternately, ended by a NULL name.
        for (const XML_Char** a = attributes; a && a[0] && a[1]; a += 2) element.attributes[a[0]] = a[1];
        reader->list->children.push_back(std::move(element));
      },
      [&]() noexcept { stop(reader); });
}

void XMLCALL end_element(void* user, const XML_Char*) { --static_cast<Reader*>(user)->depth; }

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

int parse_list(std::string_view text, ParsedList* list, std::string* message) {
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return -1;
  Reader reader{parser.get(), list};
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), start_element, end_element);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK) return 0;
  // After stop() expat itself would report only an aborted parse, so the flag decides first.
  // Children read before an error stay in the list.
  const XML_Error code = reader.out_of_memory ? XML_ERROR_NO_MEMORY : XML_GetErrorCode(parser.get());
  *message = XML_ErrorString(code);
  return static_cast<int>(code);
}

}  // namespace gatherer
