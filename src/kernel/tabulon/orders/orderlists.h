/*
 * Operations on whole orders: the order list over the database instances,
 * the last modified line, storing, reopening, recalling a stored order
 * onto a POS (copying it from another database instance where needed) and
 * merging stored orders into the current one.
 *
 * Results: 0; 12 out of memory; 17 the POS has no current order (or the
 * order's database is not found); 22 a time text that fails its mask, an
 * order that is not where it should be, a merge into an order that is not
 * in progress; 20022 nothing changed; 100000 + n a listener's veto; the
 * driver's code otherwise (its text kept as the record's last error).
 */
#ifndef TABULON_ORDERLISTS_H
#define TABULON_ORDERLISTS_H

#include <apr_pools.h>

#include "tabulon.h"

// The filters of an order list; NULL (or "") where not given.
struct OrderListQuery {
  const char* state = nullptr;
  const char* originator = nullptr;
  const char* pod = nullptr;
  const char* since = nullptr;
  const char* until = nullptr;
  const char* session = nullptr;
  const char* period = nullptr;
  const char* limit = nullptr;
  const char* include_key = nullptr;
  const char* exclude_key = nullptr;
  const char* key_value = nullptr;
  const char* order_by = nullptr;
  int descending = 0;
  const char* instance = nullptr;  // only this instance
  int show_tenders = 0;
};

// *body the Orders element (none on failure).
int ordermgr_pos_listOrders(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                            const OrderListQuery& query, const char** body);

// The line becomes the last modified line of the POS's current order;
// 20022 when no row changed.
int ordermgr_pos_setLastModifiedLine(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* linenumber);

// The POS's current order becomes STORED (storeOrder must change exactly 2
// rows), ORDER_STATE published.
int ordermgr_pos_store(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid);

// The POS's TOTALED order goes back to IN_PROGRESS; its Backup mark 0 with
// `restore`, else 2.
int ordermgr_pos_reopen(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        int restore);

// The STORED order onto the POS (which must have none): on the POS's own
// database, or copied from the instance that holds it. A silent recall
// leaves the copy STORED (and on a single database changes nothing: 17).
int ordermgr_pos_recall(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* orderid, const char* sessionid, const char* sourceposid, int silent);

// The listed orders (PreparedIntegerTable text) merged into the POS's
// current order, MERGE_ORDER published.
int ordermgr_pos_mergeOrders(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderids);

#endif
