/*
 * rebater's configuration and message loop (component.h).
 *
 * Per event, in this order: the POS filter, the value count and subject,
 * the event pool, the connection with its transaction, the type; then the
 * calculation and the reply. Whatever the outcome, the transaction is
 * ended in commit mode, the connection closed and both pools destroyed
 * before the next message is taken. Replies go through MB_ReplyAndRelease,
 * so a message whose context is closing is freed all the same.
 */
#include "component.h"

#include <apr_env.h>
#include <apr_strings.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "calc/calcconn.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "rebater/discount.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace rebater {
namespace {

// Event values used: data, subject, type and the POS id.
constexpr int kEventValues = 8;
constexpr int kData = 0;
constexpr int kSubjectValue = 1;
constexpr int kType = 2;
constexpr int kPos = 4;

// A POS id read as a base-10 integer ("03" is 3): leading blanks and a
// sign as atoi takes them, 0 when there are no digits.
long long pos_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

void reply(RebaterRecord* record, MB_Message* message, int32_t token, int32_t size = 0,
           int32_t format = FM_UNDEFINED, const void* data = nullptr) {
  message->token = token;
  MB_ReplyAndRelease(record->bus->context, message, size, format, data);
}

// The event's connection: its pool, the stowage handle and the transaction.
struct Connection {
  apr_pool_t* pool = nullptr;
  calcconn* conn = nullptr;
};

// Ends the transaction in commit mode, closes the handle, destroys the pool.
void close_connection(const RebaterRecord* record, Connection* c) {
  if (!c->pool) return;
  if (c->conn && c->conn->transaction) {
    apr_dbd_transaction_mode_set(record->driver, c->conn->transaction, APR_DBD_TRANSACTION_COMMIT);
    apr_dbd_transaction_end(record->driver, c->pool, c->conn->transaction);
  }
  if (c->conn && c->conn->handle) apr_dbd_close(record->driver, c->conn->handle);
  apr_pool_destroy(c->pool);
  *c = Connection{};
}

// Opens the connection and its transaction on the database instance of
// the POS (none: the persistence service's choice). 0 or the failing
// status; on a failure whatever was opened is closed again.
int open_connection(const RebaterRecord* record, const char* pos, Connection* c) {
  apr_status_t rv = apr_pool_create(&c->pool, record->pool);
  if (rv != APR_SUCCESS) {
    c->pool = nullptr;
    return rv;
  }
  c->conn = static_cast<calcconn*>(apr_pcalloc(c->pool, sizeof(calcconn)));
  if (!c->conn) {
    close_connection(record, c);
    return SE_APR_MEMPOOL;
  }
  c->conn->pool = c->pool;
  c->conn->driver = record->driver;
  // The driver takes the bus context in place of a parameter text.
  const char* params = reinterpret_cast<const char*>(record->bus->context);
  rv = apr_dbd_open(record->driver, c->pool, params, &c->conn->handle);
  if (rv != APR_SUCCESS || !c->conn->handle) {
    c->conn->handle = nullptr;
    close_connection(record, c);
    return rv != APR_SUCCESS ? rv : APR_EGENERAL;
  }
  // The instance of the POS; a POS the service does not know leaves the
  // service's own choice. Without one the service picks an instance per
  // request, and a request of the transaction can reach an instance that
  // does not hold its pinned connection (or the POS's order).
  if (pos && *pos) apr_dbd_set_dbname(record->driver, c->pool, c->conn->handle, pos);
  const int rc = apr_dbd_transaction_start(record->driver, c->pool, c->conn->handle, &c->conn->transaction);
  if (rc != 0 || !c->conn->transaction) {
    c->conn->transaction = nullptr;
    close_connection(record, c);
    return rc != 0 ? rc : APR_EGENERAL;
  }
  apr_dbd_transaction_mode_set(record->driver, c->conn->transaction, APR_DBD_TRANSACTION_COMMIT);
  return 0;
}

// Runs the calculation and answers TK_SYS_ACK with "code NUL [document
// NUL]", the size counting the last NUL.
void calculate(RebaterRecord* record, MB_Message* message, apr_pool_t* pool, calcconn* conn, const char* document) {
  char* result = nullptr;
  int length = 0;
  const int code = calcDiscount(pool, conn, document, &result, &length);
  const char* digits = apr_itoa(pool, code);
  const size_t ndigits = std::strlen(digits);
  const size_t doc_size = code == 0 && result ? static_cast<size_t>(length) : 0;
  const size_t size = ndigits + 1 + doc_size;
  auto* data = static_cast<char*>(apr_palloc(pool, size));
  if (!data) {
    reply(record, message, TK_SYS_NAK);
    return;
  }
  std::memcpy(data, digits, ndigits + 1);
  if (doc_size) std::memcpy(data + ndigits + 1, result, doc_size);  // the document and its NUL
  reply(record, message, TK_SYS_ACK, static_cast<int32_t>(size), FM_PARAM, data);
}

void handle_event(RebaterRecord* record, MB_Message* message) {
  char* values[kEventValues] = {};
  int32_t count = kEventValues;
  MB_Data2ParamEx(message->size, message->data, &count, values);

  if (!record->posid.empty() && count > kPos && pos_number(values[kPos]) != pos_number(record->posid)) {
    reply(record, message, TK_SYS_NAK);
    return;
  }
  if (count < 3 || std::strcmp(values[kSubjectValue], kSubject) != 0) {
    reply(record, message, TK_SYS_NAK);
    return;
  }
  if (!record->posid.empty()) {
    sys_log_debug("[%s] %s (posid:%s) event received ...", kTag, values[kSubjectValue], record->posid.c_str());
  } else {
    sys_log_debug("[%s] %s event received ...", kTag, values[kSubjectValue]);
  }

  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, record->pool) != APR_SUCCESS) {
    sys_log_error("[%s] Failed to create a memory pool.", kTag);
    reply(record, message, TK_SYS_NAK);
    return;
  }
  // The POS of this service, else the event's.
  const char* pos = !record->posid.empty() ? record->posid.c_str() : (count > kPos ? values[kPos] : nullptr);
  Connection connection;
  if (const int rc = open_connection(record, pos, &connection); rc != 0) {
    sys_log_error("[%s] Failed to get a database connection [%d]", kTag, rc);
    reply(record, message, TK_SYS_NAK);
    apr_pool_destroy(pool);
    return;
  }
  if (std::strcmp(values[kType], kSubject) != 0) {
    reply(record, message, TK_SYS_NAK);
  } else {
    calculate(record, message, pool, connection.conn, values[kData]);
  }
  close_connection(record, &connection);
  apr_pool_destroy(pool);
}

}  // namespace

std::string RebaterRecord::services() const { return "RebaterService" + posid + ":RebaterService"; }

int readConfig(apr_pool_t* /*pool*/, RebaterRecord* record) {
  const char* file = nullptr;
  int status = 0;
  almanac_config* config = cfgeasy_ReadBundle(&file, &status);
  if (!file) {
    sys_log_error("Error getting configuration file name from environment variable");
    return SE_APR_ENVGET;
  }
  if (!config) {
    sys_log_error("error %d loading config file: %s", status, file);
    return status != 0 ? status : SE_APR_FILEOPEN;
  }
  if (almanac_key* key = cfgeasy_GetKey(config, "Rebater.posid")) {
    const char* value = almanac_GetKeyValue(key);
    record->posid = value ? value : "";
  }
  almanac_Release(config);
  return 0;
}

void serve(RebaterRecord* record) {
  while (MB_Message* message = MB_EasyGetMessage(record->bus, __FILE__, __LINE__)) {
    switch (message->token) {
      case TK_CMP_TERM_NOW:
        reply(record, message, TK_SYS_ACK, 0, message->format);
        return;
      case TK_EVT_EVENT:
        handle_event(record, message);
        break;
      default:
        reply(record, message, TK_SYS_NAK);
        break;
    }
  }
}

}  // namespace rebater
