/*
 * Reading a request buffer: the split at NUL bytes, the token name and the
 * Request document (see request.h). The split works on the buffer's length,
 * never past it, so a buffer without its terminating NUL is read safely.
 */
#include "request.h"

#include <apr_errno.h>
#include <apr_xml.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kitbag/cxx/xml_read.h"
#include "stowage/persist_wire.h"
#include "switchyard/tokens.h"

namespace scullery {
namespace {

// The value of the element's first attribute called `name` in any case.
// APR lists the attributes in reverse document order, so the last match of
// its list is the document's first.
const char* name_attribute(const apr_xml_elem* element) {
  const char* value = nullptr;
  for (const apr_xml_attr* a = element->attr; a; a = a->next) {
    if (kitbag::xml_name_is(a->name, persist::kProcParamName, kitbag::XmlNames::any_case)) value = a->value;
  }
  return value;
}

void read_elements(const apr_xml_elem* root, ReadRequest& out) {
  struct Single {
    std::string_view name;
    std::optional<std::string>* field;
    bool seen = false;
  };
  std::array<Single, 4> singles{{{persist::kConnId, &out.connid},
                                 {persist::kTimeout, &out.timeout},
                                 {persist::kComponent, &out.component},
                                 {persist::kProcName, &out.procname}}};
  for (const apr_xml_elem* e : kitbag::xml_children(root)) {
    const std::string_view name = e->name;
    if (name == persist::kStmt) {
      std::string text = kitbag::xml_text(e);
      if (!text.empty()) out.statements.push_back(std::move(text));
      continue;
    }
    if (name == persist::kProcParam) {
      const char* param = name_attribute(e);
      std::string text = kitbag::xml_text(e);
      if (param && *param && !text.empty()) out.params[param] = std::move(text);
      continue;
    }
    for (Single& single : singles) {
      if (single.seen || name != single.name) continue;
      single.seen = true;  // only the first child of the name counts, text or not
      std::string text = kitbag::xml_text(e);
      if (!text.empty()) *single.field = std::move(text);
    }
  }
}

}  // namespace

ReadResult read_request_buffer(apr_pool_t* pool, std::span<const char> buffer, ReadRequest& out) {
  out = ReadRequest{};
  const std::vector<std::string_view> texts =
      persist::agent_texts(std::string_view(buffer.data(), buffer.size()), kMaxBufferTexts);
  out.texts = static_cast<int>(texts.size());
  if (out.texts < kRequestTexts) return ReadResult::too_few_texts;
  out.id = texts[persist::kAgentId];
  out.token_name = texts[persist::kAgentToken];
  out.seconds = texts[persist::kAgentSeconds];
  out.milliseconds = texts[persist::kAgentMilliseconds];
  out.document = texts[persist::kAgentDocument];
  if (texts.size() > persist::kAgentRequesterHost) out.requester_host = texts[persist::kAgentRequesterHost];
  out.token = MB_GetTokenByName(std::string(out.token_name).c_str());

  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, out.document);
  if (parsed.status == APR_ENOMEM) {
    out.parse_status = ENOMEM;
    return ReadResult::bad_document;
  }
  if (!parsed.ok()) {
    out.parse_status = parsed.status;
    out.parse_error.assign(parsed.error, strnlen(parsed.error, kParserErrorMax));
    return ReadResult::bad_document;
  }
  read_elements(parsed.root(), out);
  return ReadResult::ok;
}

}  // namespace scullery
