/*
 * Operations on whole orders (orderlists.h).
 *
 * A recall across database instances copies the order in one transaction
 * of its own on the POS's instance, with the holding instance's order
 * database attached as "srcorderdb": the source is marked RECALLED, the
 * order's rows are copied table by table, and the POS gets the order. The
 * copy is rolled back as a whole on any failure (the source's mark with
 * it), and the source is detached in every case.
 */
#include "orderlists.h"

#include <apr_date.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "business.h"
#include "frame.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "operation_support.h"
#include "orderlife.h"
#include "queries.h"
#include "sqlcall.h"
#include "xmldoc.h"

namespace {

using tabulon::call_execute;
using tabulon::call_select;
using tabulon::cell;
using tabulon::cell_text;
using tabulon::mark;
using tabulon::ProcArgs;
using tabulon::vetoed;

// The choice sticks to the session handle: statements run after it go to the database named here
// until the next call. Names are POS or instance numbers written as text, such as "3".
int select_database(apr_pool_t* pool, TabulonDbSession* session, const char* name) {
  return apr_dbd_set_dbname(session->driver, pool, session->handle, name);
}

// Treats NULL and "" alike as not given, which is how the optional request values below are
// tested.
bool given(const char* text) { return text && *text; }

// ---- the order list ----

struct Column {
  // The XML attribute written for this column.
  const char* name;
  // Position of the value in the result row, counted from 0; it must match the select list of the
  // query behind the table.
  int index;
};

// Position 11 of the listing result is not written: lastNewLineAt reads 10 and businessPeriod
// reads 12. Closing that gap would shift the later attributes onto the wrong columns.
constexpr Column kListColumns[] = {
    {"orderId", 0},       {"stateId", 1},        {"state", 2},           {"typeId", 3},
    {"type", 4},          {"subType", 5},        {"originatorId", 6},    {"originatorNumber", 7},
    {"lineCounter", 8},   {"createdAt", 9},      {"lastNewLineAt", 10},  {"businessPeriod", 12},
    {"podType", 13},      {"sessionId", 14},     {"priceList", 15},      {"major", 16},
    {"minor", 17},        {"totalAmount", 18},   {"totalGross", 19},     {"saleType", 20},
    {"saleTypeDescr", 21},
};

constexpr Column kTenderColumns[] = {{"tenderId", 0},     {"tenderType", 1},   {"tenderDescr", 2},
                                     {"timestamp", 3},    {"timestampGMT", 4}, {"tenderAmount", 5},
                                     {"eletronicType", 6}, {"tip", 7},         {"change", 8},
                                     {"tenderDetail", 9}};

// In an APR date mask each # stands for one digit, so only the form is checked, not the ranges:
// "2024-01-31T08:05:00" passes, "2024-01-31" does not, and a month of 99 would pass.
constexpr const char* kTimeMask = "####-##-##T##:##:##";

// One pass over the current database: its orders written into the list.
// *listed grows by the orders written.
int list_pass(apr_pool_t* pool, TabulonDbSession* session, const OrderListQuery& query, xmlstr* x,
              const char* instance, long long* listed) {
  ProcArgs args;
  // A filter without a value is left out of the arguments altogether, rather than passed as an
  // empty text that the procedure could take for a value to match.
  auto add = [&](const char* name, const char* value) {
    if (given(value)) args.add(name, value);
  };
  add("state", query.state);
  add("pod", query.pod);
  add("ts_since", query.since);
  add("ts_until", query.until);
  add("sessionid", query.session);
  add("period", query.period);
  add("originatorid", query.originator);
  add("exclkey", query.exclude_key);
  add("inclkey", query.include_key);
  add("keyvalue", query.key_value);
  add("orderby", query.order_by);
  // The limit is passed in every case, unlike the filters above; -1 stands for no limit, the same
  // value ordermgr_pos_listOrders assumes when the request gives none.
  args.add("limit", given(query.limit) ? query.limit : "-1");
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, query.descending ? "listOrdersDescending" : "listOrdersAscending", args,
                           &result))
    return rc;
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  // A database without matching orders adds nothing to the document and counts as success, so the
  // walk over the instances goes on to the next one.
  if (rows.empty()) return 0;

  // The custom properties of every listed order, read at once, and found
  // again by the order id as a 64-bit integer.
  apr_hash_t* orders = apr_hash_make(pool);
  if (!orders) return APR_ENOMEM;
  for (apr_dbd_row_t* row : rows.rows) {
    const char* id = apr_pstrdup(pool, cell_text(session, row, 0));
    // Each id starts with an empty property table. The key is the pool copy made above, because
    // apr_hash_set keeps the pointer it is given and does not copy the key.
    apr_hash_set(orders, id, APR_HASH_KEY_STRING, apr_hash_make(pool));
  }
  std::map<unsigned long long, apr_hash_t*> by_id;
  // A failure here is not passed on: by_id stays empty and the orders are listed without their
  // custom properties.
  if (ordermgr_basicquery_getCustomProperties(pool, session, nullptr, nullptr, nullptr, orders, nullptr, nullptr) == 0) {
    for (apr_hash_index_t* i = apr_hash_first(pool, orders); i; i = apr_hash_next(i)) {
      const void* key = nullptr;
      void* value = nullptr;
      apr_hash_this(i, &key, nullptr, &value);
      const auto id = tabulon::parse_unsigned(static_cast<const char*>(key));
      auto* table = static_cast<apr_hash_t*>(value);
      // Ids that do not parse and tables that stayed empty are left out, so an order without
      // properties gets no CustomOrderProperties element. Comparing numbers instead of texts lets
      // "42" and "042" meet.
      if (id && table && apr_hash_count(table) != 0) by_id[*id] = table;
    }
  }

  for (apr_dbd_row_t* row : rows.rows) {
    const char* orderid = cell_text(session, row, 0);
    xmlstr_addTag(x, "Order");
    for (const Column& c : kListColumns) xmlstr_addAttribute(x, c.name, cell(session, row, c.index));
    // Only passes over addressable instances name one; in the single-database case the pointer is
    // NULL and the attribute is absent.
    if (instance) xmlstr_addAttribute(x, "instance", instance);
    const auto id = tabulon::parse_unsigned(orderid);
    if (const auto found = id ? by_id.find(*id) : by_id.end(); found != by_id.end()) {
      xmlstr_addTag(x, "CustomOrderProperties");
      for (apr_hash_index_t* p = apr_hash_first(pool, found->second); p; p = apr_hash_next(p)) {
        const void* name = nullptr;
        void* text = nullptr;
        apr_hash_this(p, &name, nullptr, &text);
        xmlstr_addTag(x, "OrderProperty");
        xmlstr_addAttribute(x, "key", static_cast<const char*>(name));
        xmlstr_addAttribute(x, "value", static_cast<const char*>(text));
        xmlstr_closeTag(x);
      }
      xmlstr_closeTag(x);
    }
    if (query.show_tenders == 1) {
      apr_dbd_results_t* tenders = nullptr;
      // This runs one more query per listed order. An error in it ends the whole listing, and the
      // caller then returns no document, as its body is still NULL.
      if (int rc = ordermgr_basicquery_tenderHistory(pool, session, orderid, &tenders)) return rc;
      const tabulon::Rows history = tabulon::read_rows(pool, session, tenders);
      if (!history.empty()) {
        xmlstr_addTag(x, "TenderHistory");
        for (apr_dbd_row_t* tender : history.rows) {
          xmlstr_addTag(x, "Tender");
          for (const Column& c : kTenderColumns) xmlstr_addAttribute(x, c.name, cell(session, tender, c.index));
          xmlstr_closeTag(x);
        }
        xmlstr_closeTag(x);
      }
    }
    xmlstr_closeTag(x);
    // Counted after the order is fully written. The counter belongs to the caller and runs on
    // across passes: 4 orders from one instance and 3 from the next make 7.
    ++*listed;
  }
  return 0;
}

// ---- the copy of a recall ----

constexpr const char* kDeletedTables[] = {
    "OrderItemCustomProperties", "OrderCustomProperties", "OrderVoidHistory", "OrderTender",
    "OrderDiscount",             "OrderComment",          "OrderTax",         "OrderStateHistory",
    "OrderItem",                 "CurrentOrderItem",      "Orders"};
// Orders is missing here because copy_order inserts it separately and first: the copies of these
// tables depend on the source order being in state 6. OrderPrice is also handled on its own, with
// INSERT OR REPLACE.
constexpr const char* kCopiedTables[] = {"OrderItem",          "OrderStateHistory",     "OrderTax",
                                         "OrderComment",       "OrderDiscount",         "OrderTender",
                                         "OrderVoidHistory",   "OrderCustomProperties", "OrderItemCustomProperties"};

struct CopySource {
  std::string file;
  bool attached = false;  // a "srcorderdb" is attached on that instance
};

// The file of the holding instance's order database. 0, 17 without one,
// or the driver's code.
int source_database(apr_pool_t* pool, TabulonDbSession* session, CopySource* source) {
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::run_select(pool, session, "PRAGMA database_list;", &result)) return rc;
  bool found = false;
  for (apr_dbd_row_t* row : tabulon::read_rows(pool, session, result).rows) {
    const char* name = cell_text(session, row, 1);
    if (std::strcmp(name, "orderdb") == 0) {
      source->file = cell_text(session, row, 2);
      found = true;
    } else if (std::strcmp(name, "srcorderdb") == 0) {
      source->attached = true;
    }
  }
  return found ? 0 : 17;
}

// Runs a single statement on the database selected at that moment. Pass `changed` only where the
// number of affected rows decides what happens next.
int run(TabulonDbSession* session, const std::string& statement, int* changed = nullptr) {
  return tabulon::run_statements(session, tabulon::statement_list({statement}), changed);
}

// The copy itself, on the attached source inside "BEGIN TRANSACTION;".
int copy_order(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, unsigned long long order,
               long long pos, const char* sessionid, int silent, int fiscal, const char* posid,
               const char* orderid) {
  // The id is written back from the parsed number, so the statements below hold plain digits and
  // need no quoting.
  const std::string o = std::to_string(order);
  int changed = 0;
  // Claims the order at its source. The condition on state 2 lets only one recall succeed: once
  // this is committed the row stands at 6, and a second attempt changes no row and ends with 22
  // below.
  if (int rc = run(session, "UPDATE srcorderdb.Orders SET StateId = 6 WHERE OrderId = " + o + " AND StateId = 2",
                   &changed))
    return rc;
  if (changed != 1) return 22;

  std::vector<std::string> script;
  // Removes what the POS's own instance may still hold under this order id, so that the plain
  // INSERTs that follow do not collide with old rows. Orders comes last in the list, after the
  // tables that refer to it.
  for (const char* table : kDeletedTables) script.push_back(std::string("DELETE FROM orderdb.") + table + " WHERE OrderId = " + o);
  // Guards each dependent copy: rows are taken over only while the source order carries the mark
  // set above, which this same transaction can already see.
  const std::string recalled = "EXISTS (SELECT 1 FROM srcorderdb.Orders WHERE OrderId = " + o + " AND StateId = 6)";
  // SELECT * matches columns by position, so both databases need the same table layout. The copied
  // row arrives with state 6 and keeps it until the UPDATE near the end of the script.
  script.push_back("INSERT INTO orderdb.Orders SELECT * FROM srcorderdb.Orders WHERE OrderId = " + o +
                   " AND StateId = 6");
  for (const char* table : kCopiedTables) {
    if (std::strcmp(table, "OrderComment") == 0) {
      // Comment ids are numbered per database: the copies get new ones
      // rather than clash with (or replace) the comments of other orders.
      script.push_back("DROP TABLE IF EXISTS temp.RecalledComments");
      script.push_back("CREATE TEMP TABLE RecalledComments AS SELECT * FROM srcorderdb.OrderComment WHERE OrderId = " +
                       o + " AND " + recalled);
      // A table made with CREATE TABLE AS carries no key or NOT NULL constraints, so the ids can
      // be emptied here. The insert that follows then has the target table number the rows anew.
      script.push_back("UPDATE temp.RecalledComments SET CommentId = NULL");
      script.push_back("INSERT INTO orderdb.OrderComment SELECT * FROM temp.RecalledComments");
      script.push_back("DROP TABLE temp.RecalledComments");
      continue;
    }
    script.push_back(std::string("INSERT INTO orderdb.") + table + " SELECT * FROM srcorderdb." + table +
                     " WHERE OrderId = " + o + " AND " + recalled);
  }
  script.push_back("INSERT OR REPLACE INTO orderdb.OrderPrice SELECT * FROM srcorderdb.OrderPrice WHERE OrderId = " +
                   o + " AND " + recalled);
  // Only this POS's row is replaced, and only when the order becomes its
  // current one: the other POSs of the instance keep their orders, and a
  // silent copy leaves the POS alone.
  const int state = silent ? 2 : 1;
  if (!silent) {
    // Delete and insert together replace the POS row, pointing CurrentOrder at the recalled order
    // and taking the rounding settings from the context.
    script.push_back("DELETE FROM orderdb.POS WHERE POSId = " + std::to_string(pos));
    script.push_back("INSERT INTO orderdb.POS (POSId, CurrentOrder, RoundingModeId, RoundingScale) VALUES (" +
                     std::to_string(pos) + ", " + o + ", " + std::to_string(context->rounding_mode) + ", " +
                     std::to_string(context->rounding_scale) + ")");
  }
  std::string update = "UPDATE orderdb.Orders SET StateId = " + std::to_string(state);
  // Without a session id the column is not mentioned in the UPDATE, so the order keeps the
  // SessionId it was copied with.
  if (given(sessionid)) {
    const char* literal = tabulon::sql_literal(pool, session, sessionid);
    if (!literal) return APR_ENOMEM;
    update += std::string(", SessionId = ") + literal;
  }
  if (!silent) update += ", POSId = " + std::to_string(pos);
  // Moves the local copy out of the transit state: 6 becomes 1 for an order placed on the POS, or
  // 2 for a silent copy that stays stored. The source row is not touched here and remains at 6.
  script.push_back(update + " WHERE OrderId = " + o + " AND StateId = 6");
  // The history rows copied from the source end with the states reached there; this adds the new
  // one, with the local time and UTC to the millisecond.
  script.push_back("INSERT INTO orderdb.OrderStateHistory (OrderId, StateId, Timestamp, TimestampGMT) VALUES (" + o +
                   ", " + std::to_string(state) +
                   ", strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime'), strftime('%Y-%m-%dT%H:%M:%f', 'now'))");
  if (int rc = tabulon::run_statements(session, tabulon::statement_list(script))) return rc;

  int status = 0;
  // The listeners are told while the copy is still uncommitted, so a refusal leads the caller to
  // roll back everything, the mark on the source included. A status of 3, for example, is returned
  // as 100003.
  if (int rc = notify_orderStatusChanged(pool, context, session, posid, orderid, 2, 1, fiscal, &status))
    return vetoed(rc, status);
  // A failed commit is returned like any other error, and the caller answers it with a rollback.
  return run(session, "COMMIT TRANSACTION;");
}

int recall_across(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                  const char* orderid, unsigned long long order, long long pos, int instance, const char* sessionid,
                  int silent, int fiscal) {
  const std::string holder = std::to_string(instance);
  // The holder is selected just long enough to learn the file of its order database; the work
  // itself runs on the POS's instance, selected again below.
  select_database(pool, session, holder.c_str());
  CopySource source;
  if (int rc = source_database(pool, session, &source)) return rc;
  // ATTACH takes the file name as an SQL text, so quotes in the path have to be escaped before it
  // goes into the statement.
  const char* file_literal = tabulon::sql_literal(pool, session, source.file);
  if (!file_literal) return APR_ENOMEM;

  select_database(pool, session, posid);
  const kitbag::PoolPtr copy_pool = kitbag::make_subpool(pool);
  if (!copy_pool) return APR_ENOMEM;
  apr_dbd_transaction_t* transaction = nullptr;
  // Keeps the statements that follow on one connection. An attached database and an open BEGIN
  // belong to the connection that made them, so ATTACH, the copy, COMMIT and DETACH would not work
  // together if spread over several.
  if (int rc = apr_dbd_transaction_start(session->driver, copy_pool.get(), session->handle, &transaction))
    return tabulon::record_error(session, rc);
  sys_log_debug("Attaching to databases '%s' ...", source.file.c_str());
  if (source.attached) {
    sys_log_debug("Detaching from previous database ....");
    run(session, "DETACH DATABASE srcorderdb;");
  }
  int rc = run(session, std::string("ATTACH DATABASE ") + file_literal + " AS srcorderdb;");
  if (rc == 0) {
    // Begun after the ATTACH and closed before the DETACH, since SQLite does not detach a database
    // that an open transaction is using. One transaction spans both files, which ties the source's
    // mark to the copy.
    rc = run(session, "BEGIN TRANSACTION;");
    if (rc == 0) {
      rc = copy_order(pool, context, session, order, pos, sessionid, silent, fiscal, posid, orderid);
      if (rc != 0) {
        // The rollback is a statement of its own and may replace the session's error text, so the
        // text of the real failure is kept aside and put back afterwards.
        const std::string error = session->last_error ? session->last_error : "";
        run(session, "ROLLBACK TRANSACTION;");
        tabulon::set_last_error(session, error);
      }
    }
    // The same precaution for the DETACH, which runs after success and failure alike: the caller
    // should find the error of the copy, not the outcome of the cleanup.
    const std::string error = session->last_error ? session->last_error : "";
    run(session, "DETACH DATABASE srcorderdb;");
    tabulon::set_last_error(session, error);
  }
  apr_dbd_transaction_mode_set(session->driver, transaction,
                               rc == 0 ? APR_DBD_TRANSACTION_COMMIT : APR_DBD_TRANSACTION_ROLLBACK);
  // Ended explicitly while its subpool still exists; the subpool goes away when the function
  // returns.
  apr_dbd_transaction_end(session->driver, copy_pool.get(), transaction);
  return rc;
}

}  // namespace

// ---- the order list ----

int ordermgr_pos_listOrders(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                            const OrderListQuery& query, const char** body) {
  *body = nullptr;
  // Bad times are refused with 22 before any database is touched. A missing time is accepted and
  // simply sets no bound.
  if ((given(query.since) && !apr_date_checkmask(query.since, kTimeMask)) ||
      (given(query.until) && !apr_date_checkmask(query.until, kTimeMask)))
    return 22;
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return APR_ENOMEM;
  xmlstr_addTag(x, "Orders");
  // Without a limit this is -1, and the test after each pass then never stops the walk; 0 has the
  // same effect there.
  const long long limit = given(query.limit) ? tabulon::integer_of(query.limit) : -1;
  long long listed = 0;
  if (!context->instances_addressable) {
    if (int rc = list_pass(pool, session, query, x, nullptr, &listed)) return rc;
  } else {
    // A transaction that earlier requests left open (sync mode 0, on the
    // POS-bound record) is bound to the POS's instance: it ends there first,
    // committed, so that the passes can address every instance.
    if (session->transaction) {
      // The open transaction can be closed only where it lives, so the POS's own instance is
      // selected first.
      select_database(pool, session, std::to_string(context->posid).c_str());
      if (int rc = ordermgr_closeTransaction(pool, session, 1)) return rc;
    }
    std::vector<std::string> instances;
    // A requested instance narrows the walk to that one; otherwise the session's instances are
    // visited in their array order. With neither, the result is an empty Orders element.
    if (given(query.instance)) {
      instances.emplace_back(std::to_string(tabulon::integer_of(query.instance)));
    } else if (session->instances) {
      for (int i = 0; i < session->instances->nelts; ++i)
        instances.push_back(std::to_string(APR_ARRAY_IDX(session->instances, i, int)));
    }
    for (const std::string& instance : instances) {
      // An instance that cannot be selected ends the walk, and the orders gathered so far are
      // returned as a normal result. An error inside a pass, in contrast, discards the list.
      if (select_database(pool, session, instance.c_str()) != 0) break;
      if (int rc = list_pass(pool, session, query, x, instance.c_str(), &listed)) return rc;
      // Each pass already applies the limit in its query; this only decides whether another
      // instance is visited. With a limit of 10, the walk ends after 10 listed orders and goes on
      // after 6.
      if (limit >= 1 && listed >= limit) break;
    }
  }
  xmlstr_closeAllTags(x);
  *body = doc.text(pool);
  return *body ? 0 : APR_ENOMEM;
}

// ---- the last modified line ----

int ordermgr_pos_setLastModifiedLine(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* linenumber) {
  const char* orderid = nullptr;
  // The POS must have an order; otherwise the lookup's code is returned before a transaction is
  // opened.
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  int changed = 0;
  if (int rc = ordermgr_basic_setLastModifiedLine(pool, session, orderid, linenumber, &changed))
    return mark(session, rc);
  // No changed row means the line was not found for the order: the transaction is marked for
  // rollback and 20022 returned.
  return mark(session, changed == 0 ? 20022 : 0);
}

// ---- store and reopen ----

int ordermgr_pos_store(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid) {
  const char* orderid = nullptr;
  int fiscal = 0;
  int state = 0;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, &fiscal, &state, nullptr, nullptr))
    return rc;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid);
  int changed = 0;
  if (int rc = call_execute(pool, session, "storeOrder", args, &changed)) return mark(session, rc);
  // The step counts as done only with exactly two changed rows. Any other number is rolled back,
  // and no event goes out.
  if (changed != 2) return mark(session, 20022);
  int status = 0;
  // Published after the change but before the mark, so that a refusing listener still turns the
  // commit into a rollback. The old state in the event is the one read from the POS's order above.
  const int rc = notify_orderStatusChanged(pool, context, session, posid, orderid, state, 2, fiscal, &status);
  return mark(session, vetoed(rc, status));
}

int ordermgr_pos_reopen(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        int restore) {
  const char* orderid = nullptr;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, &orderid, nullptr, nullptr, nullptr, nullptr))
    return rc;
  const auto order = tabulon::parse_unsigned(orderid);
  // The number is needed for the Backup statement at the end; checking it here returns 22 before
  // anything has changed.
  if (!order) return 22;
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.add("orderid", orderid);
  int changed = 0;
  if (int rc = call_execute(pool, session, "reopenOrder", args, &changed)) return mark(session, rc);
  // At least two rows must change, where storing an order demands exactly two; fewer are rolled
  // back with 20022.
  if (changed < 2) return mark(session, 20022);
  int status = 0;
  if (int rc = notify_orderStatusChanged(pool, context, session, posid, orderid, 3, 1, 0, &status))
    return mark(session, vetoed(rc, status));
  mark(session, 0);
  // Backup is set to 0 when `restore` is nonzero and to 2 otherwise. The statement bypasses the
  // stored procedures, so its own result decides the mark and the code returned.
  const std::string backup = std::string("UPDATE orderdb.Orders SET Backup=") + (restore ? "0" : "2") +
                             " WHERE OrderId=" + std::to_string(*order);
  return mark(session, tabulon::run_statements(session, tabulon::statement_list({backup})));
}

// ---- recall ----

int ordermgr_pos_recall(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                        const char* orderid, const char* sessionid, const char* sourceposid, int silent) {
  // An earlier request may have left another instance selected, and the check for a free POS below
  // must read the POS's own database.
  select_database(pool, session, posid);
  const auto order = tabulon::parse_unsigned(orderid);
  const auto pos = tabulon::parse_integer(posid);
  if (!order || !pos) return 22;
  // A silent recall leaves the POS as it is, so only a recall onto the
  // POS needs the POS free (the later orders of one request are silent).
  if (!silent &&
      ordermgr_basicquery_getPOSOrderId(pool, session, posid, 0, nullptr, nullptr, nullptr, nullptr, nullptr) != 17)
    return 20022;
  const int fiscal = ordermgr_getHypervisorMode(pool);
  // Used when the order lies in the POS's own database. There a normal recall only changes the
  // order's state, while a silent one has nothing to copy and answers 17.
  auto same_database = [&]() {
    if (silent) return 17;
    return ordermgr_basic_recallOrder(pool, context, session, orderid, posid, fiscal, given(sessionid) ? sessionid : nullptr);
  };
  if (!context->instances_addressable) return same_database();
  // The search and the copy address other instances, and the copy pins a
  // connection of its own: a transaction still open on the record (an
  // earlier recall of this request, or earlier requests in sync mode 0) is
  // bound to the POS's instance and ends first, committed.
  if (session->transaction) {
    if (int rc = ordermgr_closeTransaction(pool, session, 1)) return rc;
  }

  int instance = 0;
  // Starts as a failure so that the general search below also runs when no source POS was given or
  // its number is not positive.
  int rc = 22;
  if (given(sourceposid)) {
    instance = static_cast<int>(tabulon::integer_of(sourceposid));
    // The source POS is only a hint: its instance is tried first, and if the stored order is not
    // found there the search is repeated with 0. The "2" restricts both searches to stored orders.
    if (instance > 0) rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, "2", &instance);
  }
  if (rc != 0) {
    instance = 0;
    rc = ordermgr_basicquery_searchOrderInInstances(pool, session, orderid, "2", &instance);
    if (rc != 0) return rc;
  }
  // `instance` now holds the number of the instance where the search found the order. If that is
  // the POS's own, the plain recall will do, after selecting its database again because the search
  // may have moved the selection.
  if (instance == *pos) {
    select_database(pool, session, posid);
    return same_database();
  }
  return recall_across(pool, context, session, posid, orderid, *order, *pos, instance, sessionid, silent, fiscal);
}

// ---- merge ----

int ordermgr_pos_mergeOrders(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                             const char* orderids) {
  select_database(pool, session, posid);
  const char* orderid = nullptr;
  int state = 0;
  if (int rc = ordermgr_basicquery_getPOSOrderId(pool, session, posid, 1, &orderid, nullptr, &state, nullptr, nullptr))
    return rc;
  // Other orders can be merged only into one that is in progress; a stored or totalled order gives
  // 22.
  if (state != 1) return 22;
  int cleared = 0;
  // Drops what an earlier merge left in the cache, so that the collecting below starts empty and
  // mergeOrders does not pick up orders of another request.
  if (int rc = call_execute(pool, session, "clearMergedOrdersCache", ProcArgs(), &cleared)) return rc;
  sys_log_debug("Cache cleared. Affected rows: %d", cleared);

  // Each instance collects the orders it holds, committed at once; a
  // transaction that earlier requests left open (sync mode 0) is bound to
  // one instance and ends first.
  if (session->transaction) {
    if (int rc = ordermgr_closeTransaction(pool, session, 1)) return rc;
  }
  std::vector<std::string> instances;
  if (context->instances_addressable && session->instances) {
    for (int i = 0; i < session->instances->nelts; ++i)
      instances.push_back(std::to_string(APR_ARRAY_IDX(session->instances, i, int)));
  } else {
    // An empty name makes the loop run once without selecting a database, so the single-database
    // case shares the code below.
    instances.emplace_back();  // the one database
  }
  int total = 0;
  for (size_t i = 0; i < instances.size(); ++i) {
    if (!instances[i].empty()) select_database(pool, session, instances[i].c_str());
    if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
    ProcArgs args;
    // A missing id list is passed as an empty one; no order is then collected, and the merge ends
    // with 20022 after the loop.
    args.integer_table(orderids ? orderids : "");
    int changed = 0;
    const int rc = call_execute(pool, session, "cacheMergedOrders", args, &changed);
    // An instance that holds none of the orders is rolled back, since there is nothing to keep.
    // This is no error, as the orders are usually spread: changes of 0, 2 and 1 in three instances
    // give a total of 3.
    mark(session, rc == 0 && changed > 0 ? 0 : 1);
    // Closed in every round, also after a failure, so that the next instance can open a
    // transaction of its own. The procedure's error takes precedence over one from the close.
    const int closed = ordermgr_closeTransaction(pool, session, 1);
    if (rc != 0) return rc;
    if (closed != 0) return closed;
    sys_log_debug("Number of affected rows in instance %d: %d", static_cast<int>(i), changed);
    total += changed;
  }
  sys_log_debug("Total number of affected rows during cache process: %d", total);
  // None of the requested orders was found in any instance, so the target order is left untouched.
  if (total == 0) return 20022;

  select_database(pool, session, posid);
  if (int rc = ordermgr_openTransaction(pool, session, nullptr)) return rc;
  ProcArgs args;
  args.integer_table(orderids ? orderids : "").add("mergeIntoOID", orderid);
  apr_dbd_results_t* result = nullptr;
  if (int rc = call_select(pool, session, "mergeOrders", args, &result)) return mark(session, rc);
  const tabulon::Rows rows = tabulon::read_rows(pool, session, result);
  const char* merged = rows.empty() ? "" : cell_text(session, rows.rows[0], 0);
  // The procedure answers with the list of orders it merged, as text in the first cell. No row or
  // an empty text means nothing was merged, and the transaction is rolled back.
  if (!*merged) return mark(session, 20022);
  // Copied into the request pool so that the list handed to the log and to the listeners does not
  // depend on the result row.
  merged = apr_pstrdup(pool, merged);
  sys_log_debug("List of orders merged into (%s): %s", orderid, merged);
  mark(session, 0);
  const int rc = notify_orderMerged(pool, context, posid, orderid, merged);
  // Marks a second time, now by the event's outcome: a failure there turns the commit just marked
  // into a rollback and is returned as it is.
  return mark(session, rc);
}
