/*
 * The product service (product_manager): four read-only questions about
 * the catalogue of a POS's database, each one job on the product pool with
 * its database record, answered in the reply forms of TabulonRSP. No
 * transaction, no events, no order mutex.
 *
 *   TK_SLCTRL_PMGR_MAINMENU       posId, menuBaseId      mainMenu
 *   TK_SLCTRL_PMGR_CUSTOMPARAM    posId, productCodes,   getProductsCustomParams
 *                                 customParamId
 *   TK_SLCTRL_PMGR_PRODUCTSBYTAGS posId, tags            getProductsCustomParamsByTags
 *   TK_SLCTRL_PMGR_PRODUCTDIM     posId, productCodes    getProductsDimensions
 */
#include <apr_strings.h>

#include <array>
#include <cstring>

#include "frame.h"
#include "xmldoc.h"
#include "sqlcall.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

using tabulon::given;
using tabulon::given_or_null;
using tabulon::param;
using tabulon::ProcArgs;
using tabulon::Reply;

// The body of the rows; NULL when the builder fails.
const char* write_body(apr_pool_t* pool, TabulonDbSession* session, int32_t token, const tabulon::Rows& rows) {
  // The builder belongs to doc and x only borrows it, so every early return frees it. A NULL
  // return here ends up as the APR_ENOMEM reply in answer().
  tabulon::XmlDoc doc;
  xmlstr* x = doc.get();
  if (!x) return nullptr;
  using tabulon::cell;
  if (token == TK_SLCTRL_PMGR_MAINMENU) {
    xmlstr_addTag(x, "Menu");
    for (apr_dbd_row_t* row : rows.rows) {
      xmlstr_addTag(x, "Item");
      xmlstr_addAttribute(x, "productName", cell(session, row, 0));
      xmlstr_addAttribute(x, "partName", cell(session, row, 1));
      xmlstr_addAttribute(x, "itemId", cell(session, row, 2));
      xmlstr_addAttribute(x, "partCode", cell(session, row, 3));
      xmlstr_closeTag(x);
    }
  } else if (token == TK_SLCTRL_PMGR_PRODUCTDIM) {
    xmlstr_addTag(x, "Products");
    for (apr_dbd_row_t* row : rows.rows) {
      xmlstr_addTag(x, "Product");
      xmlstr_addAttribute(x, "productCode", cell(session, row, 0));
      xmlstr_addAttribute(x, "dimChar", cell(session, row, 1));
      xmlstr_addAttribute(x, "dimDescr", cell(session, row, 2));
      xmlstr_closeTag(x);
    }
  } else {
    // Both custom parameter questions come here, because their rows share one layout: code, name,
    // parameter id, value, tags. Each row carries one parameter, and neighbouring rows with the
    // same code are folded into one Product.
    xmlstr_addTag(x, "Products");
    const char* open = nullptr;  // product code of the open Product
    bool opened = false;
    for (apr_dbd_row_t* row : rows.rows) {
      const char* code = tabulon::cell_text(session, row, 0);
      // Only the previous row's code is compared, so a product's rows must arrive next to each
      // other: codes 10, 10, 20 give two Products, while 10, 20, 10 would give three. The opened
      // test comes first because open is still NULL on the first row.
      if (!opened || std::strcmp(open, code) != 0) {
        if (opened) xmlstr_closeTag(x);
        xmlstr_addTag(x, "Product");
        xmlstr_addAttribute(x, "productCode", cell(session, row, 0));
        xmlstr_addAttribute(x, "productName", cell(session, row, 1));
        xmlstr_addAttribute(x, "productTags", cell(session, row, 4));
        open = code;
        opened = true;
      }
      xmlstr_addTag(x, "CustomParameter");
      xmlstr_addAttribute(x, "id", cell(session, row, 2));
      xmlstr_addAttribute(x, "value", cell(session, row, 3));
      xmlstr_closeTag(x);
    }
  }
  // The root element, and in the grouped form the last Product, have not been closed by the code
  // above.
  return doc.text(pool);
}

// Runs the request; the reply is left in `reply`.
void answer(TabulonJob* job, Reply& reply) {
  apr_pool_t* pool = job->pool;
  MB_Message* message = job->message;
  TabulonDbSession* session = job->session;
  const int32_t token = message->token;

  // These arrays are static because names is only a view of them.
  static constexpr std::array<const char*, 2> kMenu = {"posId", "menuBaseId"};
  static constexpr std::array<const char*, 3> kCustom = {"posId", "productCodes", "customParamId"};
  static constexpr std::array<const char*, 2> kTags = {"posId", "tags"};
  static constexpr std::array<const char*, 2> kDimensions = {"posId", "productCodes"};
  std::span<const char* const> names;
  // Stays NULL for the main menu, whose menuBaseId may be left out; customParamId is optional too,
  // but productCodes and tags are not.
  const char* list = nullptr;  // the second required parameter
  switch (token) {
    case TK_SLCTRL_PMGR_MAINMENU: names = kMenu; break;
    case TK_SLCTRL_PMGR_CUSTOMPARAM: names = kCustom; list = "productCodes"; break;
    case TK_SLCTRL_PMGR_PRODUCTSBYTAGS: names = kTags; list = "tags"; break;
    case TK_SLCTRL_PMGR_PRODUCTDIM: names = kDimensions; list = "productCodes"; break;
    // An unknown token ends here with code 1, before its data is parsed, so the default of the
    // second switch can only mean PRODUCTDIM.
    default: reply.fail(1); return;
  }

  apr_hash_t* params = nullptr;
  int parse_status = 0;
  const int parsed =
      tabulon::parse_request(pool, message, reply.error_text, sizeof(reply.error_text), &params, names, &parse_status);
  if (parsed != 0) {
    reply.fail(parsed);
    // Code 20 is the one parse result that also carries the parser's own status into the reply.
    if (parsed == 20) reply.error_code = parse_status;
    return;
  }
  // A CUSTOMPARAM request with posId but no productCodes gets code 4; a MAINMENU request with
  // posId alone passes.
  if (!given(params, "posId") || (list && !given(params, list))) {
    reply.fail(4);
    return;
  }
  // Checked after the parameters, so a faulty request gets its own error code even when the job
  // has no database record.
  if (!session) {
    reply.database_failure(nullptr, APR_EGENERAL);
    return;
  }

  // A shared record keeps its connection from job to job, so the database name is set for each
  // request, before the procedure runs.
  apr_dbd_set_dbname(session->driver, pool, session->handle, param(params, "posId"));
  const char* procedure = nullptr;
  ProcArgs args;
  switch (token) {
    case TK_SLCTRL_PMGR_MAINMENU:
      procedure = "mainMenu";
      args.add_given("menuid", given_or_null(params, "menuBaseId"));
      break;
    case TK_SLCTRL_PMGR_CUSTOMPARAM:
      procedure = "getProductsCustomParams";
      args.integer_table(param(params, "productCodes")).add_given("paramid", given_or_null(params, "customParamId"));
      break;
    case TK_SLCTRL_PMGR_PRODUCTSBYTAGS:
      procedure = "getProductsCustomParamsByTags";
      args.string_table(param(params, "tags"));
      break;
    default:
      procedure = "getProductsDimensions";
      args.integer_table(param(params, "productCodes"));
      break;
  }
  apr_dbd_results_t* result = nullptr;
  if (int rc = tabulon::call_select(pool, session, procedure, args, &result)) {
    reply.database_failure(session, rc);
    return;
  }
  // The body is built in the job's pool, so it must be sent before that pool is destroyed.
  reply.body = write_body(pool, session, token, tabulon::read_rows(pool, session, result));
  if (!reply.body) reply.database_failure(nullptr, APR_ENOMEM);
}

}  // namespace

// Every early return in answer() leaves its outcome in the reply, so one send here serves success
// and failure alike. The job lives in the pool it owns: destroying that pool has to come last, and
// job must not be touched afterwards.
int product_manager(TabulonJob* job) {
  Reply reply;
  answer(job, reply);
  tabulon::send_reply(job->context, job->pool, job->message, reply);
  job->message = nullptr;
  apr_pool_destroy(job->pool);
  return 0;
}
