/*
 * The reply element TabulonRSP of the order and product services, its
 * codes and texts, and the parsing of a request (FM_XML attributes of the
 * root element, or FM_PARAM values by position) into named parameters.
 */
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "frame.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/cxx/xml_read.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace tabulon {

// The array is indexed by reply code, so positions matter: the empty entries hold 12 to 19 in
// place and keep the two formats at 20 and 21. reply_text reads only entries below 20 from it.
const char* const reply_messages[kReplyCodes] = {
    "Request processed successfully",
    "Unknown request",
    "Invalid request format",
    "Could not create a XML parser",
    "Invalid number of parameters",
    "Transaction not yet implemented",
    "No order opened for the POS",
    "Operation was not completed",
    "There is already an order in progress for this POS",
    "Can't execute the requested operation",
    "Invalid parameter",
    "Insufficient tenders to reset order tenders and maintain the order state",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "Failed to parse input XML file (%d): %s",
    "Database operation failure (%d): %s",
};

// Resets the error number and the listener flag so that an earlier failure does not show in this
// one. The old error_text stays, but reply_text no longer reads it unless the code is 20 or 21.
void Reply::fail(int reply_code) {
  code = reply_code;
  error_code = 0;
  listener_message = false;
}

void Reply::set_text(std::string_view text) {
  // Longer text is cut to leave room for the terminator, which copy does not write. The cut counts
  // bytes and may split a multi-byte character; append_message copes with that.
  const size_t n = text.size() < kErrorTextSize - 1 ? text.size() : kErrorTextSize - 1;
  text.copy(error_text, n);
  error_text[n] = '\0';
}

void Reply::database_failure(TabulonDbSession* session, int result) {
  code = 21;
  error_code = result;
  listener_message = false;
  // The session's own message is preferred because it tells more than the number. Without one, the
  // APR text for the result is used.
  if (session && session->last_error && *session->last_error) {
    set_text(session->last_error);
  } else {
    char text[kErrorTextSize];
    apr_strerror(result, text, sizeof(text));
    set_text(text);
  }
}

std::string reply_text(const Reply& reply) {
  // A listener's text replaces the standard one whatever the code is, so this test has to come
  // first.
  if (reply.listener_message) return reply.error_text;
  if (reply.code == 20 || reply.code == 21) {
    // The extra 64 bytes cover the fixed words and the number. The longer format has 35 characters
    // around the number, and an int takes at most 11, which makes 46, so a full error_text still
    // fits.
    char text[kErrorTextSize + 64];
    if (reply.code == 20)
      std::snprintf(text, sizeof(text), "Failed to parse input XML file (%d): %s", reply.error_code, reply.error_text);
    else
      std::snprintf(text, sizeof(text), "Database operation failure (%d): %s", reply.error_code, reply.error_text);
    return text;
  }
  // Codes outside 0 to 21 yield an empty text, and the range check keeps them from indexing beyond
  // the array.
  if (reply.code >= 0 && reply.code < 20) return reply_messages[reply.code];
  return {};
}

namespace {

// The msg attribute's text, escaped as an attribute value. A text that XML
// cannot carry (a control byte, bytes that are not UTF-8, from a database or
// a listener) has every such byte, and every byte beyond ASCII, written as
// "?" instead, so that the reply stays well formed.
void append_message(std::string& out, const std::string& message) {
  constexpr int kWhich = XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_ATTR;
  if (kitbag::xml_escape_append(out, message, kWhich)) return;
  std::string plain;
  plain.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    const bool fit = byte < 0x80 && (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    plain.push_back(fit ? c : '?');
  }
  if (!kitbag::xml_escape_append(out, plain, kWhich)) out += "?";
}

}  // namespace

// Builds the reply in the format of the request and copies it into the pool. The size counts the
// terminating zeros. An unknown format or a failed copy returns false with data null and size 0.
bool reply_data(apr_pool_t* pool, int32_t format, const Reply& reply, const char** data, int32_t* size) {
  *data = nullptr;
  *size = 0;
  const std::string message = reply_text(reply);
  std::string out;
  if (format == FM_XML) {
    out = "<TabulonRSP rc=\"" + std::to_string(reply.code) + "\" msg=\"";
    append_message(out, message);
    if (reply.body) {
      out += "\">";
      // The body goes in unescaped, so it must already be well-formed XML. The message, in
      // contrast, is escaped by append_message.
      out += reply.body;
      out += "</TabulonRSP>";
    } else {
      out += "\"/>";
    }
    out.push_back('\0');
  } else if (format == FM_PARAM) {
    // The values follow each other, each closed by a zero byte. Code 6 without a body gives "6"
    // and "No order opened for the POS", which is 2 plus 28, so 30 bytes.
    out = std::to_string(reply.code);
    out.push_back('\0');
    out += message;
    out.push_back('\0');
    if (reply.body) {
      out += reply.body;
      out.push_back('\0');
    }
  } else {
    return false;
  }
  // Copied by length, since the text contains zero bytes that a string copy would stop at.
  char* copy = static_cast<char*>(apr_pmemdup(pool, out.data(), out.size()));
  if (!copy) return false;
  *data = copy;
  *size = static_cast<int32_t>(out.size());
  return true;
}

int send_reply(TabulonContext* context, apr_pool_t* pool, MB_Message* message, const Reply& reply) {
  const char* data = nullptr;
  int32_t size = 0;
  const int32_t format = message->format;
  reply_data(pool, format, reply, &data, &size);
  // Only code 0 is acknowledged; every other code goes out as a NAK, with the details in the data.
  message->token = reply.code == 0 ? TK_SYS_ACK : TK_SYS_NAK;
  return MB_ReplyAndRelease(context->bus_context, message, size, format, data);
}

// ---- parsing ----

const char* param(apr_hash_t* table, const char* name) {
  // A null table and an unknown name both read as empty text, so callers never have to test for
  // null. given and given_or_null build on this and treat empty as not given.
  if (!table) return "";
  const auto* value = static_cast<const char*>(apr_hash_get(table, name, APR_HASH_KEY_STRING));
  return value ? value : "";
}

bool given(apr_hash_t* table, const char* name) { return *param(table, name) != '\0'; }

const char* given_or_null(apr_hash_t* table, const char* name) {
  const char* value = param(table, name);
  return *value ? value : nullptr;
}

int parse_request(apr_pool_t* pool, MB_Message* message, char* error, size_t size, apr_hash_t** out,
                  std::span<const char* const> names, int* parse_status) {
  *out = nullptr;
  if (parse_status) *parse_status = 0;
  if (error && size) error[0] = '\0';
  apr_hash_t* table = apr_hash_make(pool);
  if (!table) return 4;
  // Every expected name starts out as empty text, so a parameter missing from the request looks
  // the same as an empty one. The hash keeps the name pointers, so the names must live as long as
  // the table.
  for (const char* name : names) apr_hash_set(table, name, APR_HASH_KEY_STRING, "");

  if (message->format == FM_XML) {
    const kitbag::XmlDocument parsed = kitbag::xml_parse(
        pool, std::string_view(message->data ? message->data : "",
                               message->data && message->size > 0 ? static_cast<size_t>(message->size) : 0));
    if (parsed.status == APR_ENOMEM) return 3;
    if (!parsed.ok()) {
      if (error && size) apr_cpystrn(error, parsed.error, size < kErrorTextSize ? size : kErrorTextSize);
      if (parse_status) *parse_status = parsed.status;
      return 20;
    }
    // The request's attribute names are read in any case; of two that
    // match one name, the later in the document wins.
    for (const char* name : names) {
      if (const char* value = kitbag::xml_attr(parsed.root(), name, kitbag::XmlNames::any_case))
        apr_hash_set(table, name, APR_HASH_KEY_STRING, apr_pstrdup(pool, value));
    }
  } else if (message->format == FM_PARAM) {
    // count carries the room available into the call and the number of values out of it. With two
    // names and one value sent, the first is filled and the second keeps its empty text.
    std::vector<char*> values(names.size() + 1, nullptr);
    int32_t count = static_cast<int32_t>(names.size());
    if (message->data && message->size > 0 && count > 0)
      MB_Data2ParamEx(message->size, message->data, &count, values.data());
    else
      count = 0;
    for (int32_t i = 0; i < count && i < static_cast<int32_t>(names.size()); ++i)
      apr_hash_set(table, names[i], APR_HASH_KEY_STRING, apr_pstrdup(pool, values[i] ? values[i] : ""));
  } else {
    return 2;
  }
  *out = table;
  return 0;
}

}  // namespace tabulon

int ordermgr_parseInput(apr_pool_t* pool, MB_Message* message, char* error, size_t size, apr_hash_t** table, ...) {
  std::vector<const char*> names;
  va_list args;
  va_start(args, table);
  // The list of names must end with a null const char pointer, as nothing else marks its end. The
  // vector is gone after the call, but the table refers to the strings themselves, which belong to
  // the caller.
  for (const char* name = va_arg(args, const char*); name; name = va_arg(args, const char*)) names.push_back(name);
  va_end(args);
  return tabulon::parse_request(pool, message, error, size, table, names);
}
