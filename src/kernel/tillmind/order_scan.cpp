/*
 * find_order_data: the order id, POS id and state id of an order picture,
 * read from the attributes of its first Order element by a stream parse
 * that stops there, so the rest of a large picture is never read. What the
 * element lacks, or a text that is not well-formed before it, leaves the
 * caller's values.
 */
#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_log.h"
#include "tillmind.h"

namespace {

struct Scan {
  XML_Parser parser;
  int* posid;
  int64_t* order_id;
  int* state_id;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  kitbag::c_entry_void([&] {
    auto* scan = static_cast<Scan*>(user);
    if (std::strcmp(name, "Order") != 0) return;
    for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
      if (std::strcmp(a[0], "orderId") == 0) *scan->order_id = std::strtoll(a[1], nullptr, 10);
      else if (std::strcmp(a[0], "posId") == 0) *scan->posid = std::atoi(a[1]);
      else if (std::strcmp(a[0], "stateId") == 0) *scan->state_id = std::atoi(a[1]);
    }
    XML_StopParser(scan->parser, XML_FALSE);
  });
}

}  // namespace

void find_order_data(const char* xml, size_t length, int* posid, int64_t* order_id, int* state_id) {
  Scan scan{XML_ParserCreate(nullptr), posid, order_id, state_id};
  if (!scan.parser) {
    sys_log_fatal("Out of memory");
    return;
  }
  XML_SetUserData(scan.parser, &scan);
  XML_SetStartElementHandler(scan.parser, on_start);
  // Fed in pieces that fit expat's int length; the parse ends (stopped) at
  // the element, or with an error for text that is not well-formed.
  constexpr size_t kPiece = 1 << 30;
  for (size_t offset = 0;;) {
    const size_t n = std::min(kPiece, length - offset);
    const bool last = offset + n == length;
    if (XML_Parse(scan.parser, xml + offset, static_cast<int>(n), last) != XML_STATUS_OK || last) break;
    offset += n;
  }
  XML_ParserFree(scan.parser);
}
