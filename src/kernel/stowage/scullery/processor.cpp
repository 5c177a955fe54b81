/*
 * One request's execution on a worker thread: read the buffer, take the
 * connection (the pinned one its CONNID names, or one borrowed for this
 * request), run the SQL of its token through cupboard, write the Response
 * and put the answer buffer on the response queue.
 *
 * Every request that can be answered is answered exactly once: SQL and
 * request errors become error Responses; a token this agent does not serve
 * gets rc 22 "Invalid request token (NAME)."; an answer the queue refuses as
 * too long or empty is replaced by rc 12 "Result too large for the response
 * queue.". Only a response queue without room after five attempts ends the
 * agent. A statement waits for a lock another connection holds as long as
 * the request's TIMEOUT allows (at most 10 s). The connection's lock is
 * held from taking the connection until the answer is built (see agent.h).
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "agent.h"
#include "kitbag/sys_log.h"
#include "request.h"
#include "response.h"
#include "switchyard/tokens.h"

namespace scullery {
namespace {

constexpr const char* kInvalidStatement = "Invalid statement (STMT parameter).";
constexpr const char* kInvalidStatementList = "Invalid statement array parameter (STMT list).";
constexpr const char* kInvalidConnection = "Invalid connection ID (CONNID parameter).";
constexpr const char* kInvalidProcedure = "Invalid procedure (PROCNAME parameter).";
constexpr const char* kNoConnection =
    "Unable to acquire a database connection at this time. Please, retry later.";
constexpr const char* kQueryPool = "Failed to create a memory pool for the query context.";
constexpr const char* kArrayOfData = "Failed to create a array of data.";
constexpr const char* kQueryInternal = "Query execution internal error.";
constexpr const char* kResponseArray = "Failed to allocate a new array for response";
constexpr const char* kReleased = "Database connection was released";
constexpr const char* kTooLarge = "Result too large for the response queue.";
constexpr const char* kUnfit = "Result holds a name or value that XML cannot carry (control or non-UTF-8 bytes).";

// Attempts to put an answer while the queue has no room, one second apart.
constexpr int kPutAttempts = 5;

// The longest document an answer buffer can carry, its four texts aside.
constexpr size_t kDocumentLimit = CONDUIT_MAX_MESSAGE;

// The answer being written: the four texts of the request, each with its
// NUL, then the document, which the Response writers append.
struct Answer {
  std::string buffer;
  size_t documentStart = 0;

  void begin(const ReadRequest& request) {
    buffer = persist::agent_head(request.id, request.token_name, request.seconds, request.milliseconds);
    documentStart = buffer.size();
  }
  // Drops a document written so far (an error replaces it).
  void restart() { buffer.resize(documentStart); }
};

// The longest a statement waits for a lock that another connection holds
// (a transaction of a requester that is gone is rolled back well within
// it), and the wait of a request without a time-out of its own.
constexpr int kMostBusyWaitMs = 10000;

// The busy wait of a request: its TIMEOUT in milliseconds, at most
// kMostBusyWaitMs.
int busy_wait_ms(const std::optional<std::string>& timeout) {
  if (!timeout) return kMostBusyWaitMs;
  int ms = 0;
  const auto [at, error] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), ms);
  if (error != std::errc() || at != timeout->data() + timeout->size() || ms < 0) return kMostBusyWaitMs;
  return std::min(ms, kMostBusyWaitMs);
}

// What both callbacks of a procedure call share.
struct ProcedureCall {
  ResultRows rows;
  const ProcedureParams* params;
};

const char* procparams_callback(void* userdata, const char* name);

void procedure_rows(void* userdata, SqlDBRow* row) {
  query_xmlresult_callback(&static_cast<ProcedureCall*>(userdata)->rows, row);
}

struct Execution {
  Job* job;
  const ReadRequest& request;
  Answer& answer;
  AgentConnectionPool* pool;
  Requester requester = read_requester(request.component.value_or(""), request.requester_host);

  void error(int code, const char* message) {
    answer.restart();
    build_error_xml_response(answer.buffer, code, message);
  }

  // Answers rows, or rc 12 when the rows could not be kept whole.
  void rows(const ResultRows& result, int count) {
    if (result.overflow) return error(12, kTooLarge);
    if (result.failed) return error(12, kArrayOfData);
    if (result.unfit) return error(EINVAL, kUnfit);
    build_xml_response(answer.buffer, &result, count, 0);
  }

  // Records the requester on the connection and sets the connection's
  // busy wait for this request.
  void hold(ConnectionLease& lease) {
    lease.set_requester(request.component.value_or(""), requester);
    sqlite3_busy_timeout(lease.conn()->sqlite, busy_wait_ms(request.timeout));
  }

  // The connection of a statement, script or procedure: the pinned one of
  // CONNID, or a borrowed one. Empty after answering the failure.
  ConnectionLease connection() {
    if (request.connid) {
      ConnectionLease lease = getAllocatedDBConnByID(pool, *request.connid);
      if (!lease) error(2, kInvalidConnection);
      return lease;
    }
    ConnectionLease lease = allocateDBConn(pool, false);
    if (!lease) error(11, kNoConnection);
    return lease;
  }

  void query() {
    if (request.statements.empty()) return error(EINVAL, kInvalidStatement);
    ConnectionLease lease = connection();
    if (!lease) return;
    hold(lease);
    SqlDBConn* conn = lease.conn();
    ResultRows result;
    result.limit = kDocumentLimit;
    int count = 0;
    const int status = sqlDBExecStmt(job->pool.get(), conn, request.statements.front().c_str(), &count,
                                     query_xmlresult_callback, &result);
    sqlDBUpdateConnectionStatus(conn);
    if (status < 0) return error(status, kQueryInternal);
    if (status > 0) return error(status, sqlDBGetError(conn, status));
    rows(result, count);
  }

  void script() {
    if (request.statements.empty()) return error(EINVAL, kInvalidStatementList);
    std::string sql;
    for (const std::string& statement : request.statements) {
      if (!sql.empty()) sql += ';';
      sql += statement;
    }
    ConnectionLease lease = connection();
    if (!lease) return;
    hold(lease);
    SqlDBConn* conn = lease.conn();
    int changes = 0;
    const int status = sqlDBExecScrt(job->pool.get(), conn, sql.c_str(), &changes);
    sqlDBUpdateConnectionStatus(conn);
    if (status < 0) return error(status, kQueryInternal);
    if (status > 0) return error(status, sqlDBGetError(conn, status));
    build_xml_response(answer.buffer, nullptr, changes, 0);
  }

  // Switches read-uncommitted on or off; false after answering a failure.
  bool read_uncommitted(SqlDBConn* conn, bool on) {
    const int status = sqlDBExecScrt(job->pool.get(), conn,
                                     on ? "PRAGMA read_uncommitted = 1;" : "PRAGMA read_uncommitted = 0;", nullptr);
    if (status == 0) return true;
    sys_log_error("Failed to set read uncommitted to [%s] (%d)", on ? "1" : "0", status);
    error(status, nullptr);
    return false;
  }

  void procedure() {
    const std::string name = request.procname.value_or("");
    ConnectionLease lease = connection();
    if (!lease) return;
    hold(lease);
    SqlDBConn* conn = lease.conn();
    apr_pool_t* tables = lease.pooled().usePool;
    // Both tables start empty (the use's memory was cleared when the last
    // use ended) and are emptied again when this use ends.
    if (!request.params.empty()) {
      using Reset = int (*)(apr_pool_t*, SqlDBConn*, const char*);
      const std::pair<const char*, Reset> tableParams[] = {{"PreparedIntegerTable", sqlDBResetPreparedIntegerTable},
                                                           {"PreparedStringTable", sqlDBResetPreparedStringTable}};
      for (const auto& [param, reset] : tableParams) {
        const auto it = request.params.find(param);
        if (it == request.params.end()) continue;
        if (const int status = reset(tables, conn, it->second.c_str()); status != 0) return error(status, nullptr);
      }
    }
    bool uncommitted = false;
    for (const SqlDBProcedure* p = pool->procedures; p; p = reinterpret_cast<const SqlDBProcedure*>(p->link.next)) {
      if (p->read_uncommitted && name == p->name) {
        uncommitted = true;
        break;
      }
    }
    if (uncommitted) {
      if (!read_uncommitted(conn, true)) return;
      sys_log_debug("Read uncommitted flag set for [%s] ...", name.c_str());
    }
    ProcedureCall call{ResultRows{}, &request.params};
    call.rows.limit = kDocumentLimit;
    int count = 0;
    const int status = sqlDBExecPrepared(job->pool.get(), conn, name.c_str(), procparams_callback, procedure_rows,
                                         &call, &count);
    sqlDBUpdateConnectionStatus(conn);
    if (status == -2) {
      error(EINVAL, kInvalidProcedure);
    } else if (status < 0) {
      error(-status, nullptr);
    } else if (status > 0) {
      error(status, sqlDBGetError(conn, status));
    } else {
      rows(call.rows, count);
    }
    if (uncommitted) read_uncommitted(conn, false);  // a failure replaces the answer
  }

  void pin() {
    ConnectionLease lease = allocateDBConn(pool, true);
    if (!lease) return error(11, kNoConnection);
    hold(lease);
    try {
      build_text_response(answer.buffer, lease.conn()->connid);
    } catch (const std::bad_alloc&) {
      releaseDBConn(pool, lease);
      throw;
    }
  }

  void release() {
    if (!request.connid) return error(2, kInvalidConnection);
    ConnectionLease lease = getAllocatedDBConnByID(pool, *request.connid);
    if (!lease) return error(2, kInvalidConnection);
    releaseDBConn(pool, lease);
    build_text_response(answer.buffer, kReleased);
  }

  void run() {
    note_requester(pool, requester);
    switch (request.token) {
      case TK_PERSIST_QUERYEXEC: return query();
      case TK_PERSIST_SCRIPTEXEC: return script();
      case TK_PERSIST_PROCEXEC: return procedure();
      case TK_PERSIST_CONNALLOC: return pin();
      case TK_PERSIST_CONNRELEASE: return release();
      default: {
        const std::string name(request.token_name);
        sys_log_warn("[%s] Request [%.*s] names the token [%s], which this agent does not serve", kTag,
                     static_cast<int>(request.id.size()), request.id.data(), name.c_str());
        const std::string message = "Invalid request token (" + name + ").";
        return error(EINVAL, message.c_str());
      }
    }
  }
};

// The procedure's parameter of that name, or none (bound as SQL NULL).
const char* procparams_callback(void* userdata, const char* name) {
  const auto* params = static_cast<ProcedureCall*>(userdata)->params;
  const auto it = params->find(std::string_view(name));
  return it == params->end() ? nullptr : it->second.c_str();
}

// Puts the answer buffer, retrying while the queue has no room. Returns the
// last status.
int put_answer(ConduitQueue* queue, const std::string& buffer) {
  if (buffer.size() > CONDUIT_MAX_MESSAGE) return CONDUIT_ERR_TOOLONG;
  int status = 0;
  for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
    status = conduit_put(queue, buffer.data(), static_cast<int>(buffer.size()));
    if (status != CONDUIT_ERR_MEMORY && status != CONDUIT_ERR_FULL) break;
    if (attempt < kPutAttempts) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return status;
}

void send_answer(Job* job, const ReadRequest& request, Answer& answer) {
  AgentShared* shared = job->shared;
  answer.buffer += '\0';
  int status = put_answer(shared->responseQueue, answer.buffer);
  if (status == CONDUIT_ERR_TOOLONG || status == CONDUIT_ERR_EMPTY) {
    sys_log_error("[%s] The answer of request [%.*s] cannot go on the response queue (error code %d, size %lu). "
                  "Answering rc 12 instead.",
                  kTag, static_cast<int>(request.id.size()), request.id.data(), status,
                  static_cast<unsigned long>(answer.buffer.size()));
    answer.restart();
    build_error_xml_response(answer.buffer, 12, kTooLarge);
    answer.buffer += '\0';
    status = put_answer(shared->responseQueue, answer.buffer);
  }
  if (status == 0) return;
  const int instance = shared->pool ? shared->pool->instance : 0;
  if (status == CONDUIT_ERR_MEMORY || status == CONDUIT_ERR_FULL) {
    const std::string document(request.document);
    sys_log_fatal("[%s] Failed to send the response buffer because no memory is available in the shared memory "
                  "(error code %d). Agent instance [%d] will exit. Size %d.\nRequest:\n\t%s",
                  kTag, status, instance, static_cast<int>(answer.buffer.size()), document.c_str());
    conduit_signal(shared->requestQueue);
    return;
  }
  sys_log_error("[%s] Failed to send the response buffer. Agent instance [%d] error code [%d].", kTag, instance,
                status);
}

}  // namespace

void request_processor(Job* job) {
  void* data = nullptr;
  int length = 0;
  conduit_message(job->message, &data, &length);
  ReadRequest request;
  const ReadResult read = read_request_buffer(
      job->pool.get(), std::span<const char>(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0),
      request);
  if (read == ReadResult::too_few_texts) {
    sys_log_error("Invalid number of parameters (%d)", request.texts);
    return;
  }
  Answer answer;
  try {
    answer.begin(request);
    if (read == ReadResult::bad_document) {
      build_error_xml_response(answer.buffer, request.parse_status,
                               request.parse_error.empty() ? nullptr : request.parse_error.c_str());
    } else {
      Execution{job, request, answer, job->shared->pool}.run();
    }
  } catch (const std::bad_alloc&) {
    answer.restart();
    try {
      build_error_xml_response(answer.buffer, 12, request.token == TK_PERSIST_CONNALLOC ||
                                                          request.token == TK_PERSIST_CONNRELEASE
                                                      ? kResponseArray
                                                      : kQueryPool);
    } catch (const std::bad_alloc&) {
      sys_log_error("[%s] No memory to answer request [%.*s]", kTag, static_cast<int>(request.id.size()),
                    request.id.data());
      return;
    }
  }
  send_answer(job, request, answer);
}

}  // namespace scullery
