/*
 * The audit event kinds: which subject gives which kind, which element of
 * the event data names the period, session and order, and which part of
 * the event text is stored.
 *
 * The element is read with expat, which stops at the end of the first
 * start tag of that name: what follows it (the rest of the order picture,
 * or text that is not well-formed) is never parsed.
 */
#include <expat.h>

#include <array>
#include <cstring>

#include "chronicler.h"

namespace chronicler {
namespace {

#define KIND_POS_PERIOD {"period", "businessPeriod"}
#define KIND_POS_SESSION {"sessionid", "sessionId"}
#define KIND_NONE {nullptr, nullptr}

constexpr std::array<AuditKind, 10> kKinds = {{
    {SALE, "SALE", "ORDER_MODIFIED", "Order", {"businessPeriod", nullptr}, {"sessionId", nullptr}, "orderId",
     "createdAtGMT"},
    {POSSTATE, "POSSTATE", "POS_STATECHANGED", "POSState", KIND_POS_PERIOD, KIND_POS_SESSION, nullptr, nullptr},
    {TRANSFER, "TRANSFER", "POS_ACCOUNT_TRANSFER", "POSTransfer", KIND_POS_PERIOD, KIND_POS_SESSION, nullptr, nullptr},
    {GCACTIVITY, "GCACTIVITY", "POS_GCACTIVITY", "GiftCardActivity", KIND_POS_PERIOD, KIND_POS_SESSION, nullptr,
     nullptr},
    {EFTACTIVITY, "EFTACTIVITY", "POS_EFTACTIVITY", "EFTActivity", KIND_POS_PERIOD, KIND_POS_SESSION, nullptr, nullptr},
    {TIMEPUNCH, "TIMEPUNCH", "USER_PUNCH", "TimePunch", KIND_POS_PERIOD, KIND_NONE, nullptr, nullptr},
    {CASHDRAWER, "CASHDRAWER", "POS_CASH_DRAWER", "POSCashDrawer", KIND_POS_PERIOD, KIND_NONE, nullptr, nullptr},
    {HYPERVISOR, "HYPERVISOR", "WARDENAUDIT", "Hypervisor", KIND_POS_PERIOD, KIND_NONE, nullptr, nullptr},
    {PRODUCTION, "PRODUCTION", "PRODUCTION_ORDER_EVENT", "ProductionOrderEvent", KIND_POS_PERIOD, KIND_NONE,
     "orderId", nullptr},
    {CUSTOM, "CUSTOM", "CUSTOM_EVENT", "CustomEvent", KIND_POS_PERIOD, KIND_NONE, "orderId", nullptr},
}};

#undef KIND_POS_PERIOD
#undef KIND_POS_SESSION
#undef KIND_NONE

static_assert(kKinds.front().id == SALE && kKinds.back().id == CUSTOM && kKinds.size() == CUSTOM,
              "one row per kind, in kind order");

bool named(const char* attribute, const char* const (&names)[2]) {
  for (const char* n : names)
    if (n && std::strcmp(attribute, n) == 0) return true;
  return false;
}

struct Reader {
  const AuditKind* kind;
  XML_Parser parser;
  EventAttributes found;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* reader = static_cast<Reader*>(user);
  if (std::strcmp(name, reader->kind->element) != 0) return;
  // Attributes come in document order, so a later one overwrites.
  for (const XML_Char** a = attributes; a[0] && a[1]; a += 2) {
    if (named(a[0], reader->kind->period)) reader->found.period = a[1];
    if (named(a[0], reader->kind->session)) reader->found.session_id = a[1];
    if (reader->kind->order && std::strcmp(a[0], reader->kind->order) == 0) reader->found.order_id = a[1];
    if (reader->kind->created && std::strcmp(a[0], reader->kind->created) == 0) reader->found.created_at = a[1];
  }
  XML_StopParser(reader->parser, XML_FALSE);
}

EventAttributes read_element(const AuditKind& kind, std::string_view data) {
  Reader reader{&kind, XML_ParserCreate(nullptr), {}};
  if (!reader.parser) return {};
  XML_SetUserData(reader.parser, &reader);
  XML_SetStartElementHandler(reader.parser, on_start);
  // Fed in pieces that fit expat's int length; the parse ends (aborted) at
  // the element, or with an error for text that is not well-formed.
  constexpr size_t kPiece = 1 << 30;
  for (size_t offset = 0;;) {
    const size_t n = std::min(kPiece, data.size() - offset);
    const bool last = offset + n == data.size();
    if (XML_Parse(reader.parser, data.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK || last) break;
    offset += n;
  }
  XML_ParserFree(reader.parser);
  return reader.found;
}

}  // namespace

std::span<const AuditKind> audit_kinds() { return kKinds; }

const AuditKind* audit_kind_of_subject(std::string_view subject) {
  for (const AuditKind& k : kKinds)
    if (subject == k.subject) return &k;
  return nullptr;
}

const char* audit_kind_name(int id) {
  if (id >= SALE && id <= CUSTOM) return kKinds[static_cast<size_t>(id - 1)].name;
  return "UNDEFINED";
}

EventAttributes get_orderevent_data(std::string_view data) { return read_element(kKinds[SALE - 1], data); }

EventAttributes get_posevent_data(const AuditKind& kind, std::string_view data) { return read_element(kind, data); }

std::string_view audit_fragment(const AuditKind& kind, std::string_view text) {
  const std::string start = std::string("<") + kind.element + " ";
  const size_t begin = text.find(start);
  if (begin == std::string_view::npos) return text;
  if (kind.id == SALE) {
    constexpr std::string_view kEnd = "</Order>";
    const size_t end = text.find(kEnd, begin);
    return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end + kEnd.size() - begin);
  }
  const size_t end = text.find("</Event>", begin);
  return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end - begin);
}

}  // namespace chronicler
