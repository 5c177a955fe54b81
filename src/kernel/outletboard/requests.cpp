/*
 * The bus requests: GET (a published key's values), SET (a published key's
 * new value in the table, in memory and in the file, then announced) and
 * GETFULL (the file's bytes). Every failure is answered TK_SYS_NAK without
 * data.
 */
#include <apr_env.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "outletboard.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace outletboard {
namespace {

void answer(MB_EasyContext* bus, MB_Message* message, int32_t token, int32_t size = 0, int32_t format = FM_UNDEFINED,
            const void* data = nullptr) {
  message->token = token;
  MB_ReplyAndRelease(bus->context, message, size, format, data);
}

void refuse(MB_EasyContext* bus, MB_Message* message) { answer(bus, message, TK_SYS_NAK); }

// The request's parameters (at most two); false (logged) when the request
// is not FM_PARAM or holds fewer than `needed`.
bool parameters(MB_Message* message, int needed, char* (&values)[2]) {
  if (message->format != FM_PARAM) {
    sys_log_error("[%s] Invalid message format.", kTag);
    return false;
  }
  int32_t count = 2;
  MB_Data2ParamEx(message->size, message->data, &count, values);
  if (count < needed) {
    sys_log_error("[%s] Invalid number of request parameters.", kTag);
    return false;
  }
  return true;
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
  std::string joined;
  for (const std::string& v : values) joined.append(v).push_back('\0');
  almanac_SetKeyValue(key, values.empty() ? nullptr : joined.data(), static_cast<int>(joined.size()), __FILE__,
                      __LINE__);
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

void handlemsg_get(Record& record, MB_Message* message) {
  char* values[2] = {};
  if (!parameters(message, 1, values)) return refuse(record.bus, message);
  if (refuse_unreachable(record, values[0])) return refuse(record.bus, message);
  almanac_key* key = published_key(record, values[0]);
  if (!key) {
    sys_log_debug("[%s] Requested key is invalid or is not published [%s].", kTag, values[0]);
    return refuse(record.bus, message);
  }
  const int stored = almanac_GetKeyValues(key, 0, nullptr);
  const bool overridden = almanac_IsKeyOverridden(key) != 0;
  if (stored == 0 && !overridden) {
    sys_log_debug("[%s] Requested key is empty [%s].", kTag, values[0]);
    return refuse(record.bus, message);
  }
  // An active override stands for all stored values with its one value.
  const int expected = overridden ? 1 : stored;
  std::vector<const char*> texts(static_cast<size_t>(expected), nullptr);
  if (almanac_GetKeyValues(key, expected, texts.data()) != expected) {
    sys_log_error("[%s] Unable to acquire key values.", kTag);
    return refuse(record.bus, message);
  }
  std::string data;
  for (const char* text : texts) data.append(text ? text : "").push_back('\0');
  data.pop_back();  // the size counts no NUL after the last value
  answer(record.bus, message, TK_SYS_ACK, static_cast<int32_t>(data.size()), FM_PARAM, data.data());
}

void handlemsg_set(Record& record, MB_Message* message) {
  char* values[2] = {};
  if (!parameters(message, 2, values)) return refuse(record.bus, message);
  const char* path = values[0];
  const char* value = values[1];
  if (refuse_unreachable(record, path)) return refuse(record.bus, message);
  almanac_key* key = published_key(record, path);
  if (!key) {
    sys_log_error("[%s] Requested key is invalid or is not published [%s].", kTag, path);
    return refuse(record.bus, message);
  }
  // The file keeps no empty value (an empty element reads back as none):
  // the key would be unpublished at the next start.
  if (value[0] == '\0') {
    sys_log_error("[%s] An empty value cannot be stored for the published key [%s].", kTag, path);
    return refuse(record.bus, message);
  }
  const std::vector<std::string> before = stored_values(key);
  const char* service = record.persistence.c_str();
  bool no_row = false;
  if (reset_published_configuration(record.bus, service, path, value, &no_row) != 0) {
    sys_log_error("[%s] Unable to reset the published key [%s].", kTag, path);
    // The persistence service may have stored the row before it failed.
    if (!no_row) record.table_unsure = true;
    return refuse(record.bus, message);
  }
  const std::string one = std::string(value) + '\0';
  if (const int rc = almanac_SetKeyValue(key, one.data(), static_cast<int>(one.size()), __FILE__, __LINE__);
      rc != 0) {
    sys_log_error("[%s] Unable to change the published key [%s] in memory (%d).", kTag, path, rc);
    if (reset_published_configuration(record.bus, service, path, before.empty() ? "" : before.front().c_str()) != 0)
      record.table_unsure = true;
    return refuse(record.bus, message);
  }
  // Only a change the file holds is acknowledged: the table is refilled from
  // the file at every start, so a change the file lacks would be lost.
  if (const int rc = almanac_Write(record.config_file.c_str(), record.config); rc != 0) {
    sys_log_error("[%s] Unable to write the configuration file %s (%d); the published key [%s] keeps its value.",
                  kTag, record.config_file.c_str(), rc, path);
    restore_values(key, before);
    if (reset_published_configuration(record.bus, service, path, before.empty() ? "" : before.front().c_str()) != 0)
      record.table_unsure = true;
    return refuse(record.bus, message);
  }
  announce(record);
  answer(record.bus, message, TK_SYS_ACK, message->size, message->format, message->data);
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
  answer(bus, message, TK_SYS_ACK, static_cast<int32_t>(got), FM_XML, got ? buffer : nullptr);
}

}  // namespace outletboard
