/*
 * The bus requests: GET (a published key's values), SET (a published key's
 * new value in the table, in memory and in the file, then announced) and
 * GETFULL (the file's bytes). Every failure is answered TK_SYS_NAK without
 * data.
 */
#include <apr_env.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "outletboard.h"
#include "switchyard/context.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace outletboard {
namespace {

void refuse(MB_EasyContext* bus, MB_Message* message) { switchyard::reply(bus->context, message, TK_SYS_NAK); }

// The request's parameters (two slots); none (logged) when the request is
// not FM_PARAM or holds fewer than `needed`.
std::optional<switchyard::ParamValues> parameters(MB_Message* message, size_t needed) {
  if (message->format != FM_PARAM) {
    sys_log_error("[%s] Invalid message format.", kTag);
    return std::nullopt;
  }
  switchyard::ParamValues values = switchyard::read_params(message, 2);
  if (switchyard::param_count(values) < needed) {
    sys_log_error("[%s] Invalid number of request parameters.", kTag);
    return std::nullopt;
  }
  return values;
}

// The key's stored values (the override is not one of them).
std::vector<std::string> stored_values(const almanac_key* key) {
  std::vector<std::string> out;
  if (key->values)
    for (int i = 0; i < key->values->nelts; ++i) {
      const char* value = APR_ARRAY_IDX(key->values, i, const char*);
      out.emplace_back(value ? value : "");
    }
  return out;
}

// Puts stored values back into the key.
void restore_values(almanac_key* key, const std::vector<std::string>& values) {
  switchyard::ParamList joined;
  for (const std::string& v : values) joined.add(v);
  almanac_SetKeyValue(key, values.empty() ? nullptr : joined.terminated().data(),
                      static_cast<int>(joined.terminated().size()), __FILE__, __LINE__);
}

void announce(Record& record) {
  // The node id and the file name are attribute values: escaped, so that a
  // '&', '<' or '"' in them leaves the event readable.
  constexpr int kAttribute = XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR;
  std::string data = "<Event subject=\"DATAFILE_MODIFIED\" type=\"DATAFILE_MODIFIED\"><DataFile node=\"";
  bool fits = kitbag::xml_escape_append(data, record.node_id, kAttribute);
  data += "\" name=\"";
  fits = fits && kitbag::xml_escape_append(data, record.config_file, kAttribute);
  data += "\"/></Event>";
  if (!fits) {
    sys_log_error("[%s] DATAFILE_MODIFIED not sent: the node id or the file name holds bytes XML cannot carry.", kTag);
    return;
  }
  // The default time-out: the hypervisor acknowledges the event at once, and
  // a time-out of 0 would give up reading that acknowledgement (a warning).
  int status = 0;
  MB_Message* reply = MB_EasyEvtSend(record.bus, "DATAFILE_MODIFIED", "DATAFILE_MODIFIED", data.c_str(), 0, 0,
                                     nullptr, -1, &status, __FILE__, __LINE__);
  MB_ReleaseMessage(reply);
}

}  // namespace

almanac_key* published_key(Record& record, const char* path) {
  const std::string full = std::string(kPublishedGroup) + "." + path;
  return cfgeasy_GetKey(record.config, full.c_str());
}

std::optional<std::vector<std::string>> published_values(Record& record, const char* path) {
  if (refuse_unreachable(record, path)) return std::nullopt;
  almanac_key* key = published_key(record, path);
  if (!key) {
    sys_log_debug("[%s] Requested key is invalid or is not published [%s].", kTag, path);
    return std::nullopt;
  }
  const int stored = almanac_GetKeyValues(key, 0, nullptr);
  const bool overridden = almanac_IsKeyOverridden(key) != 0;
  if (stored == 0 && !overridden) {
    sys_log_debug("[%s] Requested key is empty [%s].", kTag, path);
    return std::nullopt;
  }
  // An active override stands for all stored values with its one value.
  const int expected = overridden ? 1 : stored;
  std::vector<const char*> texts(static_cast<size_t>(expected), nullptr);
  if (almanac_GetKeyValues(key, expected, texts.data()) != expected) {
    sys_log_error("[%s] Unable to acquire key values.", kTag);
    return std::nullopt;
  }
  return std::vector<std::string>(texts.begin(), texts.end());
}

void handlemsg_get(Record& record, MB_Message* message) {
  const std::optional<switchyard::ParamValues> values = parameters(message, 1);
  if (!values) return refuse(record.bus, message);
  const std::optional<std::vector<std::string>> found = published_values(record, (*values)[0]->c_str());
  if (!found) return refuse(record.bus, message);
  switchyard::ParamList data;
  for (const std::string& text : *found) data.add(text);
  // The size counts no NUL after the last value.
  switchyard::reply(record.bus->context, message, TK_SYS_ACK, FM_PARAM, data.joined());
}

almanac_key* key_to_set(Record& record, const char* path, const char* value) {
  if (refuse_unreachable(record, path)) return nullptr;
  almanac_key* key = published_key(record, path);
  if (!key) {
    sys_log_error("[%s] Requested key is invalid or is not published [%s].", kTag, path);
    return nullptr;
  }
  // The file keeps no empty value (an empty element reads back as none):
  // the key would be unpublished at the next start.
  if (value[0] == '\0') {
    sys_log_error("[%s] An empty value cannot be stored for the published key [%s].", kTag, path);
    return nullptr;
  }
  return key;
}

int store_value(Record& record, almanac_key* key, const char* path, const char* value) {
  const std::vector<std::string> before = stored_values(key);
  const std::string one = switchyard::ParamList().add(value).terminated();
  if (const int rc = almanac_SetKeyValue(key, one.data(), static_cast<int>(one.size()), __FILE__, __LINE__);
      rc != 0) {
    sys_log_error("[%s] Unable to change the published key [%s] in memory (%d).", kTag, path, rc);
    return rc;
  }
  // Only a change the file holds is acknowledged: the table is refilled from
  // the file at every start, so a change the file lacks would be lost.
  if (const int rc = almanac_Write(record.config_file.c_str(), record.config); rc != 0) {
    sys_log_error("[%s] Unable to write the configuration file %s (%d); the published key [%s] keeps its value.",
                  kTag, record.config_file.c_str(), rc, path);
    restore_values(key, before);
    return rc;
  }
  return 0;
}

void handlemsg_set(Record& record, MB_Message* message) {
  const std::optional<switchyard::ParamValues> values = parameters(message, 2);
  if (!values) return refuse(record.bus, message);
  const char* path = (*values)[0]->c_str();
  const char* value = (*values)[1]->c_str();
  almanac_key* key = key_to_set(record, path, value);
  if (!key) return refuse(record.bus, message);
  const std::vector<std::string> before = stored_values(key);
  const char* service = record.persistence.c_str();
  bool no_row = false;
  if (reset_published_configuration(record.bus, service, path, value, &no_row) != 0) {
    sys_log_error("[%s] Unable to reset the published key [%s].", kTag, path);
    // The persistence service may have stored the row before it failed.
    if (!no_row) record.table_unsure = true;
    return refuse(record.bus, message);
  }
  if (store_value(record, key, path, value) != 0) {
    if (reset_published_configuration(record.bus, service, path, before.empty() ? "" : before.front().c_str()) != 0)
      record.table_unsure = true;
    return refuse(record.bus, message);
  }
  announce(record);
  switchyard::reply(record.bus->context, message, TK_SYS_ACK, message->format,
                    std::string_view(message->data, message->data ? static_cast<size_t>(message->size) : 0));
}

void handlemsg_getconfig(MB_EasyContext* bus, MB_Message* message) {
  constexpr const char* kFunction = "handlemsg_getconfig";
  apr_status_t rv = APR_SUCCESS;
  kitbag::PoolPtr pool = kitbag::make_root_pool(&rv);
  if (!pool) {
    sys_log_as(SYS_LOG_ERROR, kFunction, "Error creating memory pool. rc: %pm", &rv);
    return refuse(bus, message);
  }
  const char* path = cfgeasy_BundleFile();
  if (!path) {
    rv = APR_ENOENT;  // what the environment answers for a variable it lacks
    sys_log_as(SYS_LOG_ERROR, kFunction, "Error reading LOADERCFG env var. rc: %pm", &rv);
    return refuse(bus, message);
  }
  apr_file_t* file = nullptr;
  if (rv = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, pool.get());
      rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kFunction, "Error opening file for reading: %s. rc: %pm", path, &rv);
    return refuse(bus, message);
  }
  apr_finfo_t info;
  if (rv = apr_file_info_get(&info, APR_FINFO_SIZE, file); rv != APR_SUCCESS) {
    sys_log_as(SYS_LOG_ERROR, kFunction, "Error getting info from file: %s. rc: %pm", path, &rv);
    return refuse(bus, message);
  }
  auto* buffer = static_cast<char*>(apr_palloc(pool.get(), static_cast<apr_size_t>(info.size) + 1));
  if (!buffer) {
    sys_log_as(SYS_LOG_ERROR, kFunction, "Out of memory trying to read file: %s.", path);
    return refuse(bus, message);
  }
  apr_size_t got = 0;
  if (info.size > 0) {
    if (rv = apr_file_read_full(file, buffer, static_cast<apr_size_t>(info.size), &got); rv != APR_SUCCESS) {
      sys_log_as(SYS_LOG_ERROR, kFunction, "Error reading file contents: %s. rc: %pm", path, &rv);
      return refuse(bus, message);
    }
  }
  apr_file_close(file);
  switchyard::reply(bus->context, message, TK_SYS_ACK, FM_XML, std::string_view(buffer, got));
}

}  // namespace outletboard
