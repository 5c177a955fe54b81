/*
 * Storing one audited event and publishing what was stored.
 *
 * The CHRONICLER event of a record leaves only after the record's commit:
 * whoever receives it may rely on the record being in its file. A record
 * whose event cannot be sent stays stored, and a resync sends it again.
 */
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "chronicler.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "switchyard/easy.h"

namespace chronicler {
namespace {

// Appends the escaped text; a text XML cannot carry is thrown out as
// kitbag::XmlTextError, never written.
void append(std::string& out, std::string_view text, int which) {
  // A false result means the text holds something XML cannot carry. The throw unwinds through
  // chronicle_event_data, so the half-built document is dropped and publish_chronicle can turn the
  // failure into SE_BADXML.
  if (!kitbag::xml_escape_append(out, text, which)) throw kitbag::XmlTextError(kitbag::xml_unfit_at(text));
}

constexpr int kAttribute = XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR;

}  // namespace

// Builds the whole document in one string, and lets XmlTextError pass to the caller when the type,
// an attribute or the content cannot be written.
std::string chronicle_event_data(const ChronicleFields& f) {
  std::string out;
  // The 256 extra bytes are room for the markup and the short attributes. Escaping may need more,
  // and the string then grows by itself.
  out.reserve(f.content.size() + 256);
  out += "<Event subject=\"CHRONICLER\" type=\"";
  append(out, f.type, kAttribute);
  out += "\"><AuditLog";
  // The pairs only view the caller's fields, and their order here is the order of the attributes
  // in the document.
  const std::pair<const char*, std::string_view> attributes[] = {
      {"rowId", f.rowid},         {"period", f.period},         {"encoded", f.encoded},
      {"orderId", f.order_id},    {"createdAt", f.created_at},  {"evtTime", f.evt_time},
  };
  for (const auto& [name, value] : attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    append(out, value, kAttribute);
    out += '"';
  }
  out += '>';
  // The content is escaped as element text, so a stored XML fragment travels as character data and
  // not as child elements of AuditLog.
  append(out, f.content, XMLSTR_ESCAPE_MARKUP);
  out += "</AuditLog></Event>";
  return out;
}

// Returns 0 when the event was sent, SE_BADXML when its document could not be written, or else the
// bus status. Both audit_log and the resync ignore the result, so one failed event does not hold
// back the next record.
int publish_chronicle(AuditStore& store, const ChronicleFields& fields) {
  std::string data;
  try {
    data = chronicle_event_data(fields);
  } catch (const kitbag::XmlTextError&) {
    // The record stays stored as it came; only its event cannot be written.
    const std::string period(fields.period);
    // The fields need not end in a zero byte, which %s and the bus call require, hence the copies
    // here and below.
    const std::string rowid(fields.rowid);
    sys_log_error("The record of period [%s] and rowid [%s] holds bytes XML cannot carry; its CHRONICLER event is "
                  "not sent.",
                  period.c_str(), rowid.c_str());
    return SE_BADXML;
  }
  const std::string type(fields.type);
  int status = 0;
  MB_Message* reply =
      MB_EasyEvtSend(store.bus, "CHRONICLER", type.c_str(), data.c_str(), 0, 0, nullptr, -1, &status, __FILE__,
                     __LINE__);
  // The reply is not read and can go at once; the status alone tells whether the send worked.
  MB_ReleaseMessage(reply);
  if (status != 0) {
    const std::string period(fields.period);
    const std::string rowid(fields.rowid);
    sys_log_error("Failed to submmit the event type [%s] from period [%s] and rowid [%s] to the data pump service: "
                  "error (%d) %s.",
                  type.c_str(), period.c_str(), rowid.c_str(), status, sys_errget(status));
  }
  return status;
}

// Gives the current UTC time in whole seconds with fixed ".000" milliseconds: time 0 would read
// 1970-01-01T00:00:00.000, 23 characters. A resync sends the row's own event time instead.
std::string live_event_time() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000", &utc);
  return text;
}

void audit_log(AuditStore& store, int kind_id, std::string_view data, std::string_view type, std::string_view value) {
  // The kind table is indexed by id minus one, so id 1 reads entry 0. An id outside the range is
  // dropped without a log line, before it can index past the table.
  if (kind_id < SALE || kind_id > CUSTOM) return;
  const AuditKind& kind = audit_kinds()[static_cast<size_t>(kind_id - 1)];
  const EventAttributes found = kind.id == SALE ? get_orderevent_data(data) : get_posevent_data(kind, data);
  // The period is the one attribute a record cannot do without. The order id, creation time and
  // session may be absent; they then stay unset, and the first two are published as empty text.
  if (!found.period || !audit_period_usable(*found.period)) {
    const std::string text(data);
    sys_log_error("Unable to get the event Business Period for log type %s. At least this information must be "
                  "available for audit logger. event received:\n%s",
                  kind.name, text.c_str());
    return;
  }

  AuditRecord record;
  record.pos_id = value;
  record.period = *found.period;
  record.type = type;
  if (found.order_id) record.order_id = *found.order_id;
  if (found.created_at) record.created_at = *found.created_at;
  if (found.session_id) record.session_id = *found.session_id;
  record.fragment = audit_fragment(kind, data);

  store_audit_record(store, nullptr, record, [&](const AuditStored& stored) {
    // A 64-bit number takes at most 20 characters, so to_chars cannot run out of room. It writes
    // no terminator, which is why the length is passed on.
    char rowid[24];
    const auto end = std::to_chars(rowid, rowid + sizeof(rowid), stored.rowid).ptr;
    // Kept in a named variable so that the text outlives the publish call that reads it.
    const std::string when = live_event_time();
    publish_chronicle(store, ChronicleFields{record.type, std::string_view(rowid, static_cast<size_t>(end - rowid)),
                                             record.period, stored.encoded ? "1" : "0",
                                             record.order_id.value_or(""), record.created_at.value_or(""), when,
                                             stored.stored_text});
  });
}

}  // namespace chronicler
