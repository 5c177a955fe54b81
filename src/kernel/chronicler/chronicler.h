/*
 * The audit log component: its configuration, the event kinds it stores,
 * the CHRONICLER publication of every stored record, the resync, and the
 * handling of the messages its loop takes. Private to the program and its
 * tests; the file operations are in chronicler/audit_file.h.
 *
 * Everything here runs on the component's one working thread.
 */
#ifndef CHRONICLER_CHRONICLER_H
#define CHRONICLER_CHRONICLER_H

#include <apr_pools.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chronicler/audit_file.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace chronicler {

// The bus name and log tag of the component.
inline constexpr const char* kName = "CHRONICLER";
// Status of both output-folder failures of read_config; the status table
// has no name for it.
inline constexpr int kOutputFolderStatus = 100032;
inline constexpr const char* kDefaultOutputFolder = "{WARDENDATADIR}/audit_data";

// ---- Configuration ----

// Reads the configuration file named by LOADERCFG into a new component
// record: the output folder (expanded and created with its parents) and the
// encode flag. 0; SE_MEMORY (no working pool), SE_APR_ENVGET (LOADERCFG
// unset), the configuration reader's status, or kOutputFolderStatus; each
// failure logged as an ERROR line.
int read_config(apr_pool_t* pool, std::unique_ptr<AuditStore>* out);

// ---- Event kinds ----

enum AuditKindId {
  UNDEFINED = 0,
  SALE = 1,
  POSSTATE = 2,
  TRANSFER = 3,
  GCACTIVITY = 4,
  EFTACTIVITY = 5,
  TIMEPUNCH = 6,
  CASHDRAWER = 7,
  HYPERVISOR = 8,
  PRODUCTION = 9,
  CUSTOM = 10,
};

struct AuditKind {
  AuditKindId id;
  const char* name;
  const char* subject;
  const char* element;
  const char* period[2];   // attribute names that give the period (nullptr: unused)
  const char* session[2];  // ... the session id
  const char* order;       // ... the order id
  const char* created;     // ... the creation time
};

// The ten kinds in kind order.
std::span<const AuditKind> audit_kinds();
// The kind of a subject (exact match), or nullptr.
const AuditKind* audit_kind_of_subject(std::string_view subject);
// The name of a kind id ("UNDEFINED" for 0 and unknown ids).
const char* audit_kind_name(int id);

// What an event's element says.
struct EventAttributes {
  std::optional<std::string> period;
  std::optional<std::string> session_id;
  std::optional<std::string> order_id;
  std::optional<std::string> created_at;
};

// The attributes of the first element of the kind's name in the event
// data, read with a streaming parser that stops at the end of that
// element's start tag. Names match exactly; of two attributes that give one
// value the later wins. Nothing when the element is not reached (malformed
// text before it, or no such element).
EventAttributes get_orderevent_data(std::string_view data);
EventAttributes get_posevent_data(const AuditKind& kind, std::string_view data);

// The part of the event text that is stored (see the kind table).
std::string_view audit_fragment(const AuditKind& kind, std::string_view text);

// Stores one event of the kind (UNDEFINED: nothing) and publishes the
// stored record.
void audit_log(AuditStore& store, int kind, std::string_view data, std::string_view type, std::string_view value);

// ---- The CHRONICLER event ----

struct ChronicleFields {
  std::string_view type;
  std::string_view rowid;
  std::string_view period;
  std::string_view encoded;
  std::string_view order_id;
  std::string_view created_at;
  std::string_view evt_time;
  std::string_view content;
};

// The event text: attribute values escaped, the content with &, < and >
// (and carriage returns) replaced. Throws kitbag::XmlTextError for a field
// XML cannot carry (control bytes, bytes that are not UTF-8).
std::string chronicle_event_data(const ChronicleFields& fields);

// Sends the event (asynchronous, value 0, no time-out, no queue); a send
// failure is logged and returned. A record whose fields XML cannot carry
// sends nothing: ERROR line, SE_BADXML.
int publish_chronicle(AuditStore& store, const ChronicleFields& fields);

// The current UTC time as "%Y-%m-%dT%H:%M:%S.000".
std::string live_event_time();

// ---- Subscriptions and resync ----

// Subscribes to the subjects of the ten kinds in kind order; the first
// failure is logged and returned.
int events_subscribe(MB_EasyContext* bus);

// The requested types: the list split at ",;.- |", empty pieces dropped.
std::vector<std::string> split_type_list(std::string_view list);

// A resync row id: the decimal 64-bit number, or -1 for a text that is not
// one (and for none).
int64_t parse_resync_rowid(const char* text);

// The audit files a resync of `period` reads, as full paths in order, and
// whether one of them has exactly that period. Empty when the folder
// cannot be read.
struct ResyncFiles {
  std::vector<std::string> paths;
  bool exact = false;
};
ResyncFiles resync_files(const std::string& folder, std::string_view period);

// Publishes again the stored records of the types from the period on.
void audit_log_resync(AuditStore& store, std::string_view period, int64_t rowid, std::string_view types);

// ---- The loop ----

// Answers and handles one message taken by the loop (the message is
// consumed). False when the loop ends (TK_CMP_TERM_NOW).
bool handle_message(AuditStore& store, MB_Message* message);

}  // namespace chronicler

#endif
