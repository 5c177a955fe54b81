/*
 * Reading a request buffer: the split at NUL bytes, the token name and the
 * Request document (see request.h). The split works on the buffer's length,
 * never past it, so a buffer without its terminating NUL is read safely.
 */
#include "request.h"

#include <apr_errno.h>
#include <apr_xml.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <array>

#include "cupboard/agent_buffer.h"
#include "switchyard/tokens.h"

namespace scullery {
namespace {

// The text inside an element: its character pieces before any child.
std::string element_text(const apr_xml_elem* element) {
  std::string text;
  for (const apr_text* piece = element->first_cdata.first; piece; piece = piece->next) text += piece->text;
  return text;
}

// The value of the element's first attribute called `name` in any case.
// APR lists the attributes in reverse document order, so the last match of
// its list is the document's first.
const char* name_attribute(const apr_xml_elem* element) {
  const char* value = nullptr;
  for (const apr_xml_attr* a = element->attr; a; a = a->next) {
    if (strcasecmp(a->name, "name") == 0) value = a->value;
  }
  return value;
}

void read_elements(const apr_xml_elem* root, ReadRequest& out) {
  struct Single {
    std::string_view name;
    std::optional<std::string>* field;
    bool seen = false;
  };
  std::array<Single, 4> singles{{{"CONNID", &out.connid},
                                 {"TIMEOUT", &out.timeout},
                                 {"COMPONENT", &out.component},
                                 {"PROCNAME", &out.procname}}};
  for (const apr_xml_elem* e = root->first_child; e; e = e->next) {
    const std::string_view name = e->name;
    if (name == "STMT") {
      std::string text = element_text(e);
      if (!text.empty()) out.statements.push_back(std::move(text));
      continue;
    }
    if (name == "PROCPARAM") {
      const char* param = name_attribute(e);
      std::string text = element_text(e);
      if (param && *param && !text.empty()) out.params[param] = std::move(text);
      continue;
    }
    for (Single& single : singles) {
      if (single.seen || name != single.name) continue;
      single.seen = true;  // only the first child of the name counts, text or not
      std::string text = element_text(e);
      if (!text.empty()) *single.field = std::move(text);
    }
  }
}

}  // namespace

ReadResult read_request_buffer(apr_pool_t* pool, std::span<const char> buffer, ReadRequest& out) {
  out = ReadRequest{};
  std::array<std::string_view, kMaxBufferTexts> texts;
  size_t start = 0;
  while (!buffer.empty() && out.texts < kMaxBufferTexts && start < buffer.size()) {
    const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(start);
    const auto nul = std::find(from, buffer.end(), '\0');
    texts[static_cast<size_t>(out.texts++)] = std::string_view(&*from, static_cast<size_t>(nul - from));
    if (nul == buffer.end()) break;
    start = static_cast<size_t>(nul - buffer.begin()) + 1;
  }
  if (out.texts < kRequestTexts) return ReadResult::too_few_texts;
  out.id = texts[0];
  out.token_name = texts[1];
  out.seconds = texts[2];
  out.milliseconds = texts[3];
  out.document = texts[4];
  if (out.texts > cupboard::kAgentRequesterText) out.requester_host = texts[cupboard::kAgentRequesterText];
  out.token = MB_GetTokenByName(std::string(out.token_name).c_str());

  apr_xml_parser* parser = apr_xml_parser_create(pool);
  if (!parser) {
    out.parse_status = ENOMEM;
    return ReadResult::bad_document;
  }
  apr_xml_doc* doc = nullptr;
  apr_status_t status = apr_xml_parser_feed(parser, out.document.data(), out.document.size());
  if (status == APR_SUCCESS) status = apr_xml_parser_done(parser, &doc);
  if (status == APR_SUCCESS && (!doc || !doc->root)) status = APR_EGENERAL;
  if (status != APR_SUCCESS) {
    char text[kParserErrorMax + 1] = "";
    apr_xml_parser_geterror(parser, text, sizeof(text));
    out.parse_status = status;
    out.parse_error = text;
    return ReadResult::bad_document;
  }
  read_elements(doc->root, out);
  return ReadResult::ok;
}

}  // namespace scullery
