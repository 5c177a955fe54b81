/*
 * The request frame shared by tabulon's two services: the reply element
 * TabulonRSP and its codes and texts, the parsing of a request into named
 * parameters, and the request transaction with its savepoints and the
 * sync flag that decides when it ends (the order service).
 *
 * Reply forms:
 *   FM_XML    <TabulonRSP rc="N" msg="M">BODY</TabulonRSP>, or
 *             <TabulonRSP rc="N" msg="M"/> without a body; the size counts
 *             the terminating NUL. The message is XML-escaped (it carries
 *             database and parser texts); the body goes in as it is.
 *   FM_PARAM  "N\0M\0BODY\0", or "N\0M\0" without a body; the size counts
 *             every NUL.
 *   other     no data.
 * The reply token is TK_SYS_ACK for code 0, else TK_SYS_NAK.
 *
 * Transactions (one request at a time per record, on the job's thread):
 *   ordermgr_openTransaction  the first call of a request begins the
 *     transaction ("BEGIN  TRANSACTION" and savepoint <token>_1) or, in a
 *     transaction an earlier request left open (sync mode 0), opens the
 *     next savepoint; later calls of the request change nothing. The
 *     transaction is in rollback mode until an operation reports success.
 *   ordermgr_closeTransaction  with sync flag 0 ends only the request's
 *     savepoint (release or roll back to it); with sync flag 1 ends the
 *     whole transaction (commit or roll back). Work that earlier requests
 *     of the transaction released is committed even when this request
 *     rolls back its own.
 */
#ifndef TABULON_FRAME_H
#define TABULON_FRAME_H

#include <apr_hash.h>
#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tabulon.h"

namespace tabulon {

// The reply texts, by reply code 0 to 21 (20 and 21 take a number and a
// text).
extern const char* const reply_messages[22];
constexpr int kReplyCodes = 22;
constexpr size_t kErrorTextSize = 512;

// What a request answers.
struct Reply {
  int code = 0;              // 0 to 21, or a listener's status
  int error_code = 0;        // the raw result (0 when the failure is the frame's own)
  char error_text[kErrorTextSize] = {};
  bool listener_message = false;  // the message is error_text itself
  const char* body = nullptr;     // the operation's body, or none

  // Sets a failure of the frame's own (parse, parameters): code, error 0.
  void fail(int reply_code);
  // Code 21 for a database (or any other unmapped) result: the record's
  // last error text when it has one, else the system's text for the code.
  void database_failure(TabulonDbSession* session, int result);
  void set_text(std::string_view text);
};

// The reply's message text.
std::string reply_text(const Reply& reply);
// The reply data in the request's format; false (no data) for a format
// other than FM_XML and FM_PARAM. The data lives in `pool`.
bool reply_data(apr_pool_t* pool, int32_t format, const Reply& reply, const char** data, int32_t* size);
// Replies to the message (TK_SYS_ACK for code 0, else TK_SYS_NAK) in its
// own format; the message is gone afterwards. The send status.
int send_reply(TabulonContext* context, apr_pool_t* pool, MB_Message* message, const Reply& reply);

// ---- parsing ----

// The request's values into a new table of the names (every name present,
// "" when not given). 0, 2 (format), 3 (no parser), 4 (no table) or 20
// (not well formed: the parser's message in `error`, *parse_status its
// status).
int parse_request(apr_pool_t* pool, MB_Message* message, char* error, size_t size, apr_hash_t** table,
                  std::span<const char* const> names, int* parse_status = nullptr);
// A parameter's text ("" when not in the table).
const char* param(apr_hash_t* table, const char* name);
// Whether the parameter is given (present and not empty).
bool given(apr_hash_t* table, const char* name);
// The parameter's text, or NULL when it is not given.
const char* given_or_null(apr_hash_t* table, const char* name);

// ---- transactions ----

// Ends a transaction left open between requests before its record goes:
// the released work of the earlier requests is committed (and that logged);
// a transaction still inside a request is rolled back.
void end_open_transaction(TabulonDbSession* session);

// Destroys the pool a record keeps in `slot` (when there is one) and clears
// the slot.
void drop_pool(apr_pool_t*& slot);

}  // namespace tabulon

// The frame's entry points under their usual names.
int ordermgr_parseInput(apr_pool_t* pool, MB_Message* message, char* error, size_t size, apr_hash_t** table, ...);
int ordermgr_openTransaction(apr_pool_t* pool, TabulonDbSession* session, const char* kind);
int ordermgr_closeTransaction(apr_pool_t* pool, TabulonDbSession* session, int sync);
void ordermgr_setTransactionState(TabulonDbSession* session, int mode);

#endif
