/*
 * outletboard: the store configuration service. It publishes the group
 * PublishedConfiguration of its own configuration file into the table
 * outletboard.Configuration (through the persistence service and the
 * "stowage" driver) and answers the bus requests that read a published key,
 * read the whole file or change a published key.
 */
#ifndef OUTLETBOARD_OUTLETBOARD_H
#define OUTLETBOARD_OUTLETBOARD_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"

namespace outletboard {

// The bus context name and log tag.
constexpr const char* kTag = "StoreWideConfig";
constexpr const char* kPublishedGroup = "PublishedConfiguration";

// What the component keeps from its start to its end.
struct Record {
  apr_pool_t* pool = nullptr;          // the component pool
  MB_EasyContext* bus = nullptr;
  almanac_config* config = nullptr;    // the configuration file, kept in memory
  almanac_group* published = nullptr;  // its group PublishedConfiguration
  std::string persistence;             // the persistence service's name
  std::string config_file;             // LOADERCFG
  std::string node_id;                 // CURNODEID
  // A change failed on its way through the persistence service: the table
  // may hold what the file does not. It is published again from memory
  // before the next request is served.
  bool table_unsure = false;
  // The table paths of published keys that GET and SET cannot reach: a
  // name on the path holds a character the lookup takes for a separator.
  std::set<std::string> unreachable;
};

// Publishing: the whole group into the table, one script in one
// transaction. 0 or the failing call's status.
int publish_configuration(MB_EasyContext* bus, almanac_group* group, const char* service);
// Appends to `text` the insert lines of every key with a value of the group
// (paths below `prefix`), then those of its child groups in turn.
void build_query(apr_pool_t* pool, const apr_dbd_driver_t* driver, almanac_group* group, const std::string& prefix,
                 std::string* text);
// One published row set to a new value: 0, APR_EGENERAL when no row has
// the path (with *no_row set when given), or the failing call's status.
int reset_published_configuration(MB_EasyContext* bus, const char* service, const char* path, const char* value,
                                  bool* no_row = nullptr);
// Fills record.unreachable from the published group, with a WARN line for
// each group or key whose name is empty or holds a dot, a bar, a slash or a
// backslash, and one for each key that the lookup reaches by a path that
// such a name also gives another key (the path stays that key's).
void find_unreachable(Record& record);
// True (with an ERROR line saying why) when the path is one of them.
bool refuse_unreachable(const Record& record, const char* path);

// Publishes the group again when a failed change left the table unsure.
void republish_if_unsure(Record& record);

// The requests. Each answers (and so frees) the message.
void handlemsg_get(Record& record, MB_Message* message);
void handlemsg_set(Record& record, MB_Message* message);
void handlemsg_getconfig(MB_EasyContext* bus, MB_Message* message);

// The published key of a request's path, or nullptr.
almanac_key* published_key(Record& record, const char* path);
// What GET answers for the path: the key's values (an active override
// alone), or nothing (logged) when the path cannot be reached, is not
// published or has no value.
std::optional<std::vector<std::string>> published_values(Record& record, const char* path);
// The published key that SET may change to the value, or nullptr (logged)
// when the path cannot be reached or is not published, or the value cannot
// be stored.
almanac_key* key_to_set(Record& record, const char* path, const char* value);
// SET's change of the file: the key holds the one value in memory and the
// file is written. 0, or the failing call's status with the key's values
// as they were (logged).
int store_value(Record& record, almanac_key* key, const char* path, const char* value);

}  // namespace outletboard

#endif
