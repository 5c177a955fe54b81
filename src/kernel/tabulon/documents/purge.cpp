/*
 * The purge of old orders (purge.h).
 */
#include "purge.h"

#include <apr_atomic.h>
#include <apr_thread_pool.h>
#include <apr_time.h>

#include <cstring>
#include <string>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

// 1 while a purge is placed, waits or runs.
volatile apr_uint32_t purge_busy = 0;
// Set at shut-down: a waiting purge gives up.
volatile apr_uint32_t purge_cancelled = 0;

// The order tables a purge moves, in copy order.
const char* const kTables[] = {"Orders",      "OrderItem",        "OrderStateHistory", "OrderTax",
                               "OrderDiscount", "OrderTender", "OrderVoidHistory",  "OrderCustomProperties"};

// A business period (YYYYMMDD) of `column` as an SQLite date.
std::string period_date(const std::string& column) {
  // Cuts the text into characters 1 to 4, 5 to 6 and 7 to 8 and joins them with dashes, the form
  // SQLite's date functions accept.
  return "date(substr(" + column + ", 1, 4) || '-' || substr(" + column + ", 5, 2) || '-' || substr(" + column +
         ", 7, 2))";
}

// Clears the busy flag once the job has returned, whatever its result, or no later purge could be
// placed. The context must live until then.
void* APR_THREAD_FUNC purge_task(apr_thread_t*, void* data) {
  tabulonDataPurge(static_cast<TabulonContext*>(data));
  apr_atomic_set32(&purge_busy, 0);
  return nullptr;
}

}  // namespace

std::string tabulon_purge_script(int days) {
  const std::string day = period_date("BusinessPeriod");
  const std::string last = period_date("MAX(BusinessPeriod)");
  // The chosen ids are fixed in a temporary table, so copies and deletes work on the same orders.
  // The window counts from the latest period stored, not from the clock: with 3 days and a latest
  // period on the 20th, the 17th stays and the 16th goes.
  std::string script = "CREATE TEMP TABLE OrdersToPurge AS SELECT OrderId FROM onlinedb.Orders, (SELECT " + last +
                       " AS LastDay FROM onlinedb.Orders) AS W WHERE " + day + " < date(W.LastDay, '-" +
                       std::to_string(days) + " days') OR " + day + " > W.LastDay;";
  // SELECT * copies by position, so each backup table needs the same columns in the same order as
  // its source.
  for (const char* table : kTables)
    script += std::string(" INSERT INTO backupdb.") + table + " SELECT * FROM onlinedb." + table +
              " WHERE OrderId IN (SELECT OrderId FROM OrdersToPurge);";
  // Runs after all the copies and backwards through the list, so Orders is emptied last, after the
  // tables that refer to it. The test decrements the unsigned index, giving 7 down to 0.
  for (size_t i = std::size(kTables); i-- > 0;)
    script += std::string(" DELETE FROM onlinedb.") + kTables[i] +
              " WHERE OrderId IN (SELECT OrderId FROM OrdersToPurge);";
  script += " DROP TABLE OrdersToPurge;";
  return script;
}

std::string tabulon_purge_request(const TabulonContext* context, const std::string& script) {
  switchyard::ParamList list;
  // The receiver tells the values apart by position, so their order is part of the request.
  list.add("orderdb")
      .add(std::to_string(context->posid))
      .add(script)
      .add(context->purge_folder)
      .add(std::to_string(context->purge_files));
  return std::string(list.joined());
}

int tabulonDataPurge(TabulonContext* context) {
  if (!context->purge_enabled) return 0;
  const int posid = static_cast<int>(context->posid);
  sys_log_info("Requesting Persistence component to purge data of OrderDB instance (%d) ...", posid);
  apr_status_t created = APR_SUCCESS;
  const kitbag::PoolPtr pool = kitbag::make_root_pool(&created);
  if (!pool) return created;
  std::string request;
  // Turns a failed allocation into a code, since an exception must not pass through the thread
  // pool's C code.
  try {
    request = tabulon_purge_request(context, tabulon_purge_script(context->purge_days));
  } catch (const std::bad_alloc&) {
    return APR_ENOMEM;
  }
  if (context->purge_wait > 0) {
    sys_log_debug("Waiting [%d] seconds before sending the purge request.", context->purge_wait);
    // Sleeping in one-second steps lets a cancellation take effect within about a second. With no
    // wait configured the flag is not consulted.
    for (int i = 0; i < context->purge_wait && !apr_atomic_read32(&purge_cancelled); ++i)
      apr_sleep(apr_time_from_sec(1));
    if (apr_atomic_read32(&purge_cancelled)) return 0;
    sys_log_debug("Sending purge request of instance (%d) ...", posid);
  }
  int status = 0;
  // The size is passed explicitly because the data contains NULs, at which a string length would
  // stop.
  const switchyard::MessagePtr reply(
      MB_EasySendMessage(context->bus, TABULON_DEFAULT_PERSISTENCE, static_cast<int32_t>(request.size()), TK_PURGE_DB,
                         FM_PARAM, request.data(), -1, &status, __FILE__, __LINE__));
  if (!reply) {
    sys_log_error("Failed to send purge request to Persistence component (rc:%d)", status);
    return APR_EGENERAL;
  }
  if (reply->size > 0 && reply->data) {
    const switchyard::ParamValues values = switchyard::read_params(reply.get(), 2);
    const std::string code = values[0].value_or("");
    const std::string text = values[1].value_or("");
    // A refusal by the service, or a reply without a code, is logged and the job still returns 0.
    if (code != "0")
      sys_log_error("Persistence component failed to purge data: (%s) %s", code.c_str(), text.c_str());
    else
      sys_log_info("Persistence component purge executed: %s", text.c_str());
  }
  return 0;
}

bool tabulon_schedule_purge(TabulonContext* context) {
  apr_thread_pool_t* pool = context->purge_pool;
  if (!pool || apr_thread_pool_busy_count(pool) > 0 || apr_thread_pool_tasks_count(pool) > 0 ||
      apr_thread_pool_scheduled_tasks_count(pool) > 0)
    return false;
  // The pool counts above can't stop two callers that check at the same moment; this swap lets
  // just one of them turn 0 into 1.
  if (apr_atomic_cas32(&purge_busy, 1, 0) != 0) return false;
  // Done after winning the flag, so a refused call does not undo the cancellation of a purge still
  // waiting.
  apr_atomic_set32(&purge_cancelled, 0);
  if (apr_thread_pool_push(pool, purge_task, context, 127, nullptr) != APR_SUCCESS) {
    // The task that would clear the flag will not run, so it is released here.
    apr_atomic_set32(&purge_busy, 0);
    return false;
  }
  return true;
}

void tabulon_cancel_purge() { apr_atomic_set32(&purge_cancelled, 1); }
