/*
 * The sale control's request frame: a request read into named parameters,
 * and the reply TabulonRSP written in both formats and read back.
 *   - FM_XML request: parsed (0) exactly when expat reads the text whole
 *     (a text with a namespace prefix or a DOCTYPE may be refused as
 *     well); then every name has its value, "" or the value of the root's
 *     last attribute of that name in any case, as pugixml reads it.
 *   - FM_PARAM request: the n-th name holds the n-th text of the payload
 *     (split at each NUL), or "" past the last one.
 *   - Reply, FM_XML: one NUL at the end, counted by the size; without a
 *     body, or with a body that is well-formed content, the reply reads as
 *     an element TabulonRSP with rc the code and msg the reply's text: the
 *     same bytes when XML can carry the text, else the same length with
 *     only bytes XML cannot carry replaced by "?". The body goes in as it is.
 *   - Reply, FM_PARAM: reads back as the code, the text and the body.
 *
 * Input: a first byte choosing the case (0: XML request, 1: parameter
 * request, 2: reply); for a request the payload follows; for a reply the
 * code byte, a flags byte (1: listener's message, 2: has a body, 4: FM_PARAM)
 * then the message text, a NUL and the body.
 */
#include <apr_pools.h>
#include <expat.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "xml_checks.h"

namespace {

constexpr std::array<const char*, 5> kNames = {"posId", "orderId", "itemId", "qty", "blkopnotify"};

struct Message {
  std::string payload;
  MB_Message message{};
  Message(int32_t format, std::string_view text) : payload(text) {
    message.format = format;
    message.size = static_cast<int32_t>(payload.size());
    message.data = payload.data();
  }
};

void xml_request(apr_pool_t* pool, std::string_view payload) {
  Message m(FM_XML, payload);
  char error[tabulon::kErrorTextSize];
  apr_hash_t* table = nullptr;
  const int rc = tabulon::parse_request(pool, &m.message, error, sizeof(error), &table, kNames);
  FUZZ_CHECK(rc == 0 || rc == 20, "rc %d", rc);
  const bool well_formed = quenzo_fuzz::expat_reads(payload);
  if (rc == 20) {
    FUZZ_CHECK(table == nullptr && std::strlen(error) > 0, "a refusal without its reason");
    FUZZ_CHECK(!well_formed || payload.find(':') != std::string_view::npos ||
                   payload.find("<!DOCTYPE") != std::string_view::npos,
               "a well-formed request refused: %s", error);
    return;
  }
  FUZZ_CHECK(well_formed, "a request expat refuses was parsed");
  FUZZ_CHECK(table != nullptr, "no table");
  if (payload.find(':') != std::string_view::npos || payload.find("<!DOCTYPE") != std::string_view::npos) return;
  pugi::xml_document doc;
  if (!doc.load_buffer(payload.data(), payload.size())) return;
  const pugi::xml_node root = doc.document_element();
  for (const char* name : kNames) {
    std::string expected;
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute())
      if (strcasecmp(a.name(), name) == 0) expected = a.value();
    FUZZ_CHECK(expected == tabulon::param(table, name), "%s: [%s] for [%s]", name, tabulon::param(table, name),
               expected.c_str());
  }
}

void param_request(apr_pool_t* pool, std::string_view payload) {
  Message m(FM_PARAM, payload);
  char error[tabulon::kErrorTextSize];
  apr_hash_t* table = nullptr;
  FUZZ_CHECK(tabulon::parse_request(pool, &m.message, error, sizeof(error), &table, kNames) == 0, "refused");
  std::vector<std::string> texts;
  for (size_t start = 0; start < payload.size();) {
    const size_t end = std::min(payload.find('\0', start), payload.size());
    texts.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string expected = i < texts.size() ? texts[i] : "";
    FUZZ_CHECK(expected == tabulon::param(table, kNames[i]), "%s: [%s] for [%s]", kNames[i],
               tabulon::param(table, kNames[i]), expected.c_str());
  }
}

struct ReadReply {
  int depth = 0;
  bool root_seen = false;
  std::string name, rc, msg;
  int attributes = 0;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* r = static_cast<ReadReply*>(user);
  if (r->depth++ != 0) return;
  r->root_seen = true;
  r->name = name;
  for (const XML_Char** a = attributes; a[0]; a += 2) {
    ++r->attributes;
    if (std::strcmp(a[0], "rc") == 0) r->rc = a[1];
    if (std::strcmp(a[0], "msg") == 0) r->msg = a[1];
  }
}

void XMLCALL on_end(void* user, const XML_Char*) { --static_cast<ReadReply*>(user)->depth; }

void reply(apr_pool_t* pool, std::string_view input) {
  if (input.size() < 2) return;
  tabulon::Reply r;
  r.code = static_cast<unsigned char>(input[0]) % 30;
  const unsigned flags = static_cast<unsigned char>(input[1]);
  r.listener_message = flags & 1;
  r.error_code = static_cast<int>(flags) - 100;
  input.remove_prefix(2);
  const size_t cut = input.find('\0');
  r.set_text(input.substr(0, cut));
  std::string body;
  if (cut != std::string_view::npos) body = std::string(input.substr(cut + 1));
  body = body.substr(0, body.find('\0'));
  if (flags & 2) r.body = body.c_str();
  const std::string message = tabulon::reply_text(r);
  const int32_t format = (flags & 4) ? FM_PARAM : FM_XML;

  const char* data = nullptr;
  int32_t size = 0;
  FUZZ_CHECK(tabulon::reply_data(pool, format, r, &data, &size), "no reply data");
  FUZZ_CHECK(data && size > 0 && data[size - 1] == '\0', "the reply does not end with a counted NUL");
  const std::string_view out(data, static_cast<size_t>(size));
  if (format == FM_PARAM) {
    const switchyard::ParamValues values = switchyard::read_buffer_params(data, size);
    const std::vector<std::string> expected = r.body ? std::vector<std::string>{std::to_string(r.code), message, body}
                                                     : std::vector<std::string>{std::to_string(r.code), message};
    std::vector<std::string> got;
    for (const auto& v : values) got.push_back(v.value_or("<missing>"));
    FUZZ_CHECK(got == expected, "the parameter reply reads back as %zu texts, not %zu", got.size(), expected.size());
    return;
  }
  FUZZ_CHECK(out.find('\0') == out.size() - 1, "a NUL inside the XML reply");
  if (r.body) {
    const std::string tail = body + "</TabulonRSP>" + '\0';
    FUZZ_CHECK(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail, "the body changed");
    if (!quenzo_fuzz::expat_reads("<x>" + body + "</x>")) return;
  }
  ReadReply read;
  XML_Parser parser = XML_ParserCreate(nullptr);
  FUZZ_CHECK(parser != nullptr, "parser");
  XML_SetUserData(parser, &read);
  XML_SetElementHandler(parser, on_start, on_end);
  const bool ok = XML_Parse(parser, data, size - 1, XML_TRUE) == XML_STATUS_OK;
  const std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  FUZZ_CHECK(ok, "the reply is not well-formed (%s): %s", why.c_str(), data);
  FUZZ_CHECK(read.name == "TabulonRSP" && read.attributes == 2 && read.rc == std::to_string(r.code),
             "root %s rc [%s]", read.name.c_str(), read.rc.c_str());
  if (quenzo_fuzz::xml_text(message)) {
    FUZZ_CHECK(read.msg == message, "msg [%s] for [%s]", read.msg.c_str(), message.c_str());
  } else {
    FUZZ_CHECK(read.msg.size() == message.size(), "msg of %zu bytes for %zu", read.msg.size(), message.size());
    for (size_t i = 0; i < message.size(); ++i) {
      const auto b = static_cast<unsigned char>(message[i]);
      const bool carried = b < 0x80 && (b >= 0x20 || b == '\t' || b == '\n' || b == '\r');
      FUZZ_CHECK(read.msg[i] == message[i] || (read.msg[i] == '?' && !carried), "msg byte %zu changed", i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  switch (data[0] % 3) {
    case 0: xml_request(pool, input); break;
    case 1: param_request(pool, input); break;
    default: reply(pool, input); break;
  }
  apr_pool_destroy(pool);
  return 0;
}
