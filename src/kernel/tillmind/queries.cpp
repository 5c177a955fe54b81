/*
 * The model, configuration and POS-list queries (handlers.h): each answers
 * its request exactly once, on the pool thread that calls it.
 *
 * GETMODEL writes the whole document under the context's mutex, with the
 * writers' side effects (an expired info message cleared, old answered
 * dialogs dropped, finished actions reported once). GETCONFIG reads the
 * file named by LOADERCFG whole on each request. GETPOSLIST asks the
 * hypervisor for the services of type POS; its answer carries the
 * request's own token, so any answer with data is read, and names that do
 * not read as "POS" and a number of 0 or more are skipped.
 */
#include <apr_file_io.h>
#include <apr_pools.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database.h"
#include "handlers.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "model.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace {

constexpr int64_t kPosListTimeout = 3'000'000;  // 3 s
constexpr size_t kPosListCapacity = 4096;

void refuse(controller_ctx* ctl, MB_Message* message, int32_t format = FM_UNDEFINED) {
  switchyard::reply(ctl->bus->context, message, TK_SYS_NAK, format);
}

// The number of a "POS%d" service name, or -1 when the name is not one
// (a negative number included).
long pos_number(const char* name) {
  if (std::strncmp(name, "POS", 3) != 0) return -1;
  const char* digits = name + 3;
  while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
  if (*digits == '+') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return -1;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(digits, &end, 10);
  if (errno != 0 || number > INT32_MAX) return -1;
  return number;
}

// A POS id: a whole decimal number (blanks around it allowed).
bool read_posid(const char* text, int* out) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

void handlemsg_getmodel(controller_ctx* ctl, MB_Message* message) {
  if (message->format != FM_PARAM && message->format != FM_STRING) {
    sys_log_warn("Received TK_POS_GETMODEL with unknown format: 0x%08X.", static_cast<unsigned>(message->format));
    refuse(ctl, message);
    return;
  }
  const char* posid = message->size > 0 && message->data ? message->data : "";
  int number = 0;
  posctx* ctx = read_posid(posid, &number) ? find_posctx(ctl, number) : nullptr;
  if (!ctx) {
    sys_log_warn("TK_POS_GETMODEL - could not find context for posid: %s", posid);
    refuse(ctl, message);
    return;
  }
  kitbag::XmlBuilderPtr xml;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    if (!ctx->loaded) {
      const int rc = read_dbctx(ctl, ctx, nullptr);
      if (rc != 0) {
        guard.unlock();
        sys_log_warn("error %d reading database", rc);
        refuse(ctl, message);
        return;
      }
    }
    xml = kitbag::make_xml_builder("UTF-8");
    if (!xml) {
      guard.unlock();
      sys_log_error("Out-of-memory when calling 'xmlstr_new'");
      refuse(ctl, message);
      return;
    }
    xmlmodel_full(xml.get(), ctx);
  }
  char* text = nullptr;
  uint32_t length = 0;
  if (xmlstr_getBuffer(xml.get(), &text, &length) == 1 || !text || length == 0) {
    refuse(ctl, message);
    return;
  }
  switchyard::reply(ctl->bus->context, message, TK_SYS_ACK, FM_XML, std::string_view(text, length));
}

void handlemsg_getconfig(controller_ctx* ctl, MB_Message* message) {
  apr_pool_t* raw = nullptr;
  const apr_status_t prc = apr_pool_create(&raw, nullptr);
  if (prc != APR_SUCCESS) {
    sys_log_error("Error creating memory pool. rc: %d", prc);
    refuse(ctl, message);
    return;
  }
  kitbag::PoolPtr pool(raw);
  const char* path = ctl->config_file ? ctl->config_file : "";
  apr_file_t* file = nullptr;
  apr_status_t rc = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, raw);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error opening file for reading: %s. rc: %d", path, rc);
    refuse(ctl, message);
    return;
  }
  apr_finfo_t info{};
  rc = apr_file_info_get(&info, APR_FINFO_SIZE, file);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error getting info from file: %s. rc: %d", path, rc);
    refuse(ctl, message);
    return;
  }
  const size_t size = static_cast<size_t>(info.size);
  char* buffer = static_cast<char*>(apr_pcalloc(raw, size + 1));
  if (!buffer) {
    sys_log_error("Out of memory trying to read file: %s.", path);
    refuse(ctl, message);
    return;
  }
  apr_size_t read = 0;
  rc = size > 0 ? apr_file_read_full(file, buffer, size, &read) : APR_SUCCESS;
  if (rc != APR_SUCCESS) {
    sys_log_error("Error reading file contents: %s. rc: %d", path, rc);
    switchyard::reply(ctl->bus->context, message, TK_SYS_NAK, FM_XML, std::string_view(buffer, read));
    return;
  }
  switchyard::reply(ctl->bus->context, message, TK_SYS_ACK, FM_XML, std::string_view(buffer, read));
}

void handlemsg_getposlist(controller_ctx* ctl, MB_Message* message) {
  int status = 0;
  MB_Message* answer = MB_SendMessage(ctl->bus->context, ctl->bus->hypervisor, 3, TK_WARDEN_QUERY_BY_TYPE, FM_STRING,
                                      "POS", kPosListTimeout, &status, __FILE__, __LINE__);
  if (!answer) {
    sys_log_error("Could not query for POS services. rc: %d.", status);
    refuse(ctl, message, FM_PARAM);
    return;
  }
  std::string list;
  const std::string_view names(answer->data ? answer->data : "", answer->data && answer->size > 0 ? answer->size : 0);
  size_t at = 0;
  while (at < names.size()) {
    size_t end = names.find('\0', at);
    if (end == std::string_view::npos) end = names.size();
    const std::string name(names.substr(at, end - at));
    at = end + 1;
    const long number = pos_number(name.c_str());
    if (number < 0) continue;
    const std::string entry = std::to_string(number);
    if (list.size() + entry.size() + 1 > kPosListCapacity) break;
    list += entry;
    list += '\0';
  }
  MB_ReleaseMessage(answer);
  if (!list.empty()) list.pop_back();
  switchyard::reply(ctl->bus->context, message, TK_SYS_ACK, FM_PARAM, list);
}
