/*
 * The order service's token table and the request an operation works on.
 *
 * One row per order token (TK_SLCTRL_OMGR_*): its positional parameters,
 * the required ones and the two combined rules, whether the frame selects
 * the POS's database instance first, the operation, the mapping of the
 * operation's result to a reply code, the ORDER_MODIFIED type it publishes
 * and whether it ends the whole request transaction. The rows are data
 * (order_table.cpp); the operations live one file per token family
 * (tokens_<family>.cpp, declared in order_operations.h). A test may put
 * rows of its own in front of the table (TabulonContext::order_overrides).
 *
 * An operation returns its raw result: 0, 17 (no current order), 22,
 * 20022, 70015, 100000 + n (a listener's veto), or a driver code; the row's
 * mapping turns it into the reply code. A failure of the operation's own
 * that has a reply code of its own (4, 5, 8, 10) is returned through
 * OrderRequest::reply_with.
 */
#ifndef TABULON_ORDER_TABLE_H
#define TABULON_ORDER_TABLE_H

#include <apr_hash.h>
#include <apr_pools.h>

#include <climits>
#include <cstdint>
#include <span>

#include "frame.h"
#include "tabulon.h"

struct OrderRequest;
using OrderOperation = int (*)(OrderRequest& request);

// When the frame ends the whole request transaction.
enum class OrderSync { no, always, created };
// When the frame selects the POS's database instance (posId) first.
enum class OrderSelectDb { no, yes, without_order_id };
// Rules beyond the required names.
enum OrderRule : unsigned {
  kNoRule = 0,
  kPosIdOrOrderId = 1,       // posId or orderId required
  kLineNeedsItem = 2,        // with lineNumber also itemId, level and partCode
};

// The reply code of each kind of result.
struct ResultMapping {
  int on17;
  int on20022;
  int on22;
  bool veto;          // 100000 + n gives n with the listener's message; else 21
  int on70015 = 21;
  bool quiet22 = false;  // 22 gives code 0 without publication
};

inline constexpr ResultMapping kMapM1{6, 7, 21, true};
inline constexpr ResultMapping kMapM2{21, 7, 21, true};
inline constexpr ResultMapping kMapM3{21, 21, 21, true};
inline constexpr ResultMapping kMapM4{6, 7, 21, false};
inline constexpr ResultMapping kMapM5{6, 21, 9, false};
inline constexpr ResultMapping kMapM6{6, 7, 9, false};

struct TabulonOrderToken {
  int32_t token;
  std::span<const char* const> parameters;  // in positional order
  std::span<const char* const> required;
  unsigned rules;
  OrderSelectDb db;
  OrderOperation operation;
  ResultMapping mapping;
  const char* event_type;  // ORDER_MODIFIED type on success, or none
  OrderSync sync;
};

// A direct reply code (the frame's own kind of failure).
inline constexpr int kDirectReply = INT_MIN;

// What the frame hands an operation and what the operation leaves for the
// reply and the publication.
struct OrderRequest {
  apr_pool_t* pool = nullptr;  // the job's pool: the request's lifetime
  TabulonContext* context = nullptr;
  TabulonDbSession* session = nullptr;
  MB_Message* message = nullptr;
  const TabulonOrderToken* row = nullptr;
  const char* token_name = "";
  apr_hash_t* params = nullptr;

  tabulon::Reply reply;
  int direct_code = 0;
  const char* event_type = nullptr;      // ORDER_MODIFIED type, or none
  const char* event_order_id = nullptr;  // order-specific publication, or none
  bool notify = true;                    // the regular publication is allowed
  int sync = 1;

  const char* param(const char* name) const { return tabulon::param(params, name); }
  bool given(const char* name) const { return tabulon::given(params, name); }
  const char* given_or_null(const char* name) const { return tabulon::given_or_null(params, name); }
  // The parameter as a decimal integer: `fallback` when not given, 0 for
  // text that is not a number.
  long long integer(const char* name, long long fallback = 0) const;
  // Ends the operation with a reply code of the frame's own kind.
  int reply_with(int code) {
    direct_code = code;
    return kDirectReply;
  }
};

// The component's rows, in token order.
std::span<const TabulonOrderToken> order_token_table();
// The row of a token: the context's overrides first, then the table; NULL
// for a token without operation.
const TabulonOrderToken* find_order_token(const TabulonContext* context, int32_t token);

// The reply of an operation's result under the row's mapping (sets code,
// error code and text, listener flag; a failure clears the publication).
void map_result(OrderRequest& request, int result);

// Runs one order request through the frame (parsing, checks, operation,
// transaction end, reply, publication, timing line); the job's pool is
// destroyed at the end. Holds the order mutex throughout.
int run_order_request(TabulonJob* job);

#endif
