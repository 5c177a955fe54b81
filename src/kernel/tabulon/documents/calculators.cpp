/*
 * The calculator exchange (business.h): promotion, discount and tax. The
 * order document goes to the calculator (the embedded entry point in
 * embedded mode for tax and discount, else a synchronous event); its
 * answer, an Order document, is checked to be about the order that was
 * sent and written into the order tables as one script in the request
 * transaction. Every value of an answer enters the script as a validated
 * integer or as a literal made with the driver's escape.
 */
#include <apr_strings.h>
#include <apr_xml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "business.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"
#include "picture.h"
#include "sqlcall.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"

namespace {

// Turns a calculator's answer into SQL for the order tables. The three public functions at the end
// share one path: exchange sends the order document and fills an Answer, a builder for that kind
// of calculator turns the answer's elements into a list of statements, and apply runs the list as
// one script. No statement of that list runs before the list is complete, so an error from
// exchange or a builder means the answer has changed nothing. An Answer whose root is still null
// also ends the work, with 0.
enum class Calculator { tax, discount, promotion };

const char* subject_of(Calculator kind) {
  switch (kind) {
    case Calculator::tax: return "LEVIER";
    case Calculator::discount: return "REBATER";
    case Calculator::promotion: return "PROMOTION_ENGINE";
  }
  return "";
}

// Tax and discount use their subject as event type too, so tax goes out as LEVIER/LEVIER, while
// promotion goes out as PROMOTION_ENGINE/PROMOTE.
const char* type_of(Calculator kind) { return kind == Calculator::promotion ? "PROMOTE" : subject_of(kind); }

// The calculators' documents name their attributes in any case.
constexpr kitbag::XmlNames kAnyCase = kitbag::XmlNames::any_case;

bool empty(const char* value) { return !value || !*value; }

// Parses a document; 0 with *root, or the parser's status with its text.
int parse(apr_pool_t* pool, const char* text, const apr_xml_elem** root, std::string* error) {
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, text);
  // Returned on its own, without filling *error, so a caller that logs the text sees an empty one
  // in this case.
  if (parsed.status == APR_ENOMEM) return APR_ENOMEM;
  if (!parsed.ok()) {
    if (error) *error = parsed.error;
    return parsed.status;
  }
  *root = parsed.root();
  return 0;
}

// Statement values from an answer: integers parsed and written back,
// texts as escaped literals, NULL for absent values.
class Values {
 public:
  Values(apr_pool_t* pool, TabulonDbSession* session) : pool_(pool), session_(session) {}

  // A literal, or NULL when absent (or empty, with `empty_is_null`).
  // nullopt when the literal cannot be made.
  std::optional<std::string> text(const char* value, bool empty_is_null = true) {
    // With empty_is_null false an empty text goes on to become a literal, so callers can store or
    // compare an empty text as distinct from NULL. An absent value is NULL either way.
    if (!value || (empty_is_null && !*value)) return std::string("NULL");
    const char* literal = tabulon::sql_literal(pool_, session_, value);
    if (!literal) return std::nullopt;
    return std::string(literal);
  }
  // An integer, or NULL when absent or empty; nullopt for text that is
  // not one.
  static std::optional<std::string> integer(const char* value) {
    // Absent and empty values succeed with the word NULL; only text that is not a number gives
    // nullopt. A caller that cannot work with NULL has to test for it, as discount_statements
    // does.
    if (empty(value)) return std::string("NULL");
    const auto number = tabulon::parse_integer(value);
    if (!number) return std::nullopt;
    // The statement gets the number printed anew, so none of the answer's own characters reach the
    // SQL.
    return std::to_string(*number);
  }

 private:
  apr_pool_t* pool_;
  TabulonDbSession* session_;
};

// What a calculator handed back: the answer's root (NULL: nothing to
// apply) and its text.
struct Answer {
  const apr_xml_elem* root = nullptr;
  const char* document = nullptr;
  std::string orderid;  // validated
};

// Steps 1 to 4 of every exchange.
int exchange(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, Calculator kind, const char* posid,
             const char* document, Answer& out) {
  const char* subject = subject_of(kind);
  const char* pos = posid ? posid : "";
  if (!document) {
    if (int rc = ordermgr_pos_orderPicture(pool, context, session, 0, posid, nullptr, 0, 0, 0, nullptr, nullptr,
                                           &document, nullptr)) {
      sys_log_error("Failed to get order picture for the posid '%s'. ordermgr_pos_orderPicture rc: %d", pos, rc);
      return rc;
    }
    // No current order: nothing to price.
    if (!document) return 0;
  }
  // The order that was sent: an answer about any other is refused.
  const apr_xml_elem* sent = nullptr;
  const char* sent_posid = nullptr;
  const char* sent_orderid = nullptr;
  // A document that does not parse is still sent. Both sent values then stay null, and the
  // comparison further down refuses whatever Order comes back.
  if (parse(pool, document, &sent, nullptr) == 0) {
    sent_posid = kitbag::xml_attr(sent, "posId", kAnyCase);
    sent_orderid = kitbag::xml_attr(sent, "orderId", kAnyCase);
  }

  char* answer = nullptr;
  apr_size_t length = 0;
  int rc = 0;
  // Promotion has no embedded entry point, so it goes through the sender even in embedded mode.
  // Tax and discount do the same when their entry is not set.
  TabulonCalcEntry entry = kind == Calculator::tax        ? context->embedded_levier
                           : kind == Calculator::discount ? context->embedded_rebater
                                                          : nullptr;
  if (context->embedded && entry) {
    std::string event;
    try {
      event = tabulon_event_element(context, subject, subject, document);
    } catch (const std::bad_alloc&) {
      return APR_ENOMEM;
    }
    int32_t size = 0;
    rc = entry(pool, session->driver, session->handle, event.c_str(), &answer, &size);
    // A negative size would turn into a huge unsigned length; as 0 it counts as no answer below.
    length = size > 0 ? static_cast<apr_size_t>(size) : 0;
  } else {
    if (!context->send_notification) return 0;
    rc = context->send_notification(pool, context, subject, type_of(kind), 1, document, nullptr, posid, &answer,
                                    &length);
    // The sender's code for an event that was not delivered counts as no answer, so the request
    // goes on without the calculation. The same code from an embedded entry point does not come
    // through here and is reported as a failure.
    if (rc == APR_EGENERAL) return 0;
  }
  if (rc != 0) {
    sys_log_error("Notification '%s' for POS '%s' failed. notifySystem rc: %d", subject, pos, rc);
    return rc;
  }
  if (!answer || length == 0) return 0;

  // The reader takes a 32-bit length, so a longer buffer is cut to INT32_MAX before the cast. The
  // two values used are the status and the answer document.
  const switchyard::ParamValues values =
      switchyard::read_buffer_params(answer, static_cast<int32_t>(std::min<apr_size_t>(length, INT32_MAX)), 2);
  if (!values[0]) return 0;
  const long status = std::strtol(values[0]->c_str(), nullptr, 10);
  // The status has opposite meanings. For promotion 1 or more means there are new lines to apply
  // and less than 1 means no change; for tax and discount 0 means success. A status of 1 therefore
  // lets a promotion go on but ends a tax calculation with 4.
  if (kind == Calculator::promotion ? status < 1 : status != 0) return kind == Calculator::promotion ? 0 : 4;
  // A good status without a document is a normal end: the calculator had nothing to change.
  if (!values[1] || empty(values[1]->c_str())) return 0;

  const apr_xml_elem* root = nullptr;
  std::string error;
  if (int parsed = parse(pool, values[1]->c_str(), &root, &error)) {
    sys_log_error("Notify:'%s' POS:'%s' parser error (%d) -> %s.", subject, pos, parsed, error.c_str());
    return parsed;
  }
  const char* answer_posid = kitbag::xml_attr(root, "posId", kAnyCase);
  const char* answer_orderid = kitbag::xml_attr(root, "orderId", kAnyCase);
  // This test must come before the comparison below, because strcmp needs both attributes to be
  // present.
  if (!kitbag::xml_name_is(root->name, "Order") || !root->attr || !answer_posid || !answer_orderid) {
    sys_log_error("Notify:'%s' POS:'%s' answer is not an Order with posId and orderId.", subject, pos);
    return APR_EGENERAL;
  }
  // The order id goes unquoted into the statements of all three builders, so it has to be a number
  // besides matching the one sent.
  const auto orderid = tabulon::parse_unsigned(answer_orderid);
  // The ids are compared as text: an answer for order 012 does not match a sent 12. The null tests
  // cover a sent document that did not parse or lacked an id.
  if (!sent_posid || !sent_orderid || std::strcmp(answer_posid, sent_posid) != 0 ||
      std::strcmp(answer_orderid, sent_orderid) != 0 || !orderid) {
    sys_log_error("Notify:'%s' POS:'%s' answer is about another order (posId [%s] orderId [%s]); nothing written.",
                  subject, pos, answer_posid, answer_orderid);
    return APR_EGENERAL;
  }
  // The Answer is filled only here, after the last check. Each earlier return of 0 leaves root
  // null, which the callers take as nothing to apply.
  out.root = root;
  // The text belongs to the local values and ends with this function; the copy lives as long as
  // the pool, so the discount caller can be given it.
  out.document = apr_pstrdup(pool, values[1]->c_str());
  out.orderid = std::to_string(*orderid);
  return 0;
}

// Runs the statements as one script in the request transaction.
int apply(TabulonDbSession* session, const std::vector<std::string>& statements, Calculator kind, const char* posid,
          bool counts) {
  int changed = 0;
  // On failure the driver code goes straight back; undoing statements that already ran is left to
  // the request transaction.
  if (int rc = tabulon::run_statements(session, tabulon::statement_list(statements), &changed)) return rc;
  if (counts)
    sys_log_debug("Notify:'%s' POS:'%s' done. (%d/%d)", subject_of(kind), posid ? posid : "", changed,
                  static_cast<int>(statements.size()));
  else
    sys_log_debug("Notify:'%s' POS:'%s' done.", subject_of(kind), posid ? posid : "");
  return 0;
}

// Only the first character counts, so 0 and 0.1 both qualify; an absent value does not.
bool starts_with_zero(const char* value) { return value && value[0] == '0'; }

void invalid_tax_item(const char* line, const char* level, const char* item, const char* part) {
  // Absent attributes are replaced by the word NULL because a null pointer must not reach a %s
  // format.
  sys_log_warn("The TaxItem: lineNumber [%s] level [%s] itemId [%s] partCode [%s] may be invalid.",
               line ? line : "NULL", level ? level : "NULL", item ? item : "NULL", part ? part : "NULL");
}

// The statements of a tax answer. 0 or 12.
int tax_statements(apr_pool_t* pool, TabulonDbSession* session, const Answer& answer,
                   std::vector<std::string>& statements) {
  const std::string& order = answer.orderid;
  // The answer replaces the order's taxes as a whole: an answer without any TaxItem leaves the
  // order with no tax rows.
  statements.push_back("DELETE FROM orderdb.OrderTax WHERE OrderId=" + order);
  // The totals are built up by addition below, so they must be cleared first. Otherwise each new
  // calculation would add to the result of the last one.
  statements.push_back("UPDATE orderdb.Orders SET TotalTaxAmountBD=NULL, TotalTaxAmountAD=NULL WHERE OrderId=" +
                       order);
  Values values(pool, session);
  for (const apr_xml_elem* item : kitbag::xml_children(answer.root, "TaxItem")) {
    const char* line = kitbag::xml_attr(item, "lineNumber", kAnyCase);
    const char* level = kitbag::xml_attr(item, "level", kAnyCase);
    const char* itemid = kitbag::xml_attr(item, "itemId", kAnyCase);
    const char* part = kitbag::xml_attr(item, "partCode", kAnyCase);
    const char* bd = kitbag::xml_attr(item, "taxAmountBD", kAnyCase);
    const char* ad = kitbag::xml_attr(item, "taxAmountAD", kAnyCase);
    // An item needs its line, its level and at least one of the two amounts. A bad item is logged
    // and skipped, and the rest of the answer still applies.
    if (!line || !level || (!bd && !ad)) {
      invalid_tax_item(line, level, itemid, part);
      continue;
    }
    const bool line_zero = starts_with_zero(line);
    const bool level_zero = starts_with_zero(level);
    if (!itemid && !part && !line_zero && !level_zero) {
      invalid_tax_item(line, level, itemid, part);
      continue;
    }
    if (!itemid && !part && line_zero && level_zero) {
      // The order's total.
      std::string sets;
      // An absent amount leaves its column out of the UPDATE. Each piece ends in a comma, which is
      // correct because TotalTaxIncluded always follows.
      if (bd) {
        const auto value = values.text(bd, false);
        if (!value) return APR_ENOMEM;
        // The column is its own first argument, so several total items in one answer add up
        // instead of overwriting each other.
        sets += "TotalTaxAmountBD=tdadd(TotalTaxAmountBD, " + *value + "), ";
      }
      if (ad) {
        const auto value = values.text(ad, false);
        if (!value) return APR_ENOMEM;
        sets += "TotalTaxAmountAD=tdadd(TotalTaxAmountAD, " + *value + "), ";
      }
      const auto included = values.text(kitbag::xml_attr(item, "taxIncluded", kAnyCase));
      if (!included) return APR_ENOMEM;
      statements.push_back("UPDATE orderdb.Orders SET " + sets + "TotalTaxIncluded=" + *included +
                           " WHERE OrderId=" + order);
      continue;
    }
    const auto line_value = Values::integer(line);
    const auto part_value = Values::integer(part);
    // A part that is absent passes as NULL; only text that is not a number makes the item invalid.
    if (!line_value || !part_value) {
      invalid_tax_item(line, level, itemid, part);
      continue;
    }
    std::string row = "INSERT INTO orderdb.OrderTax (OrderId, LineNumber, Level, ItemId, PartCode, TaxRuleId, "
                      "BaseAmountBD, BaseAmountAD, TaxAmountBD, TaxAmountAD, TaxFiscalIndex, TaxIncluded, TaxRate, "
                      "TaxAmount) VALUES (" + order + ", " + *line_value + ", ";
    const char* index = kitbag::xml_attr(item, "taxIndex", kAnyCase);
    // The twelve values must stay in the order of the column list above, from Level to TaxAmount;
    // OrderId and LineNumber are already in the row. An absent taxIndex is stored as an empty
    // text, while the other absent texts become NULL.
    const std::optional<std::string> texts[] = {
        values.text(level, false),
        values.text(itemid),
        *part_value,
        values.text(kitbag::xml_attr(item, "taxRuleId", kAnyCase)),
        values.text(kitbag::xml_attr(item, "baseAmountBD", kAnyCase)),
        values.text(kitbag::xml_attr(item, "baseAmountAD", kAnyCase)),
        values.text(bd),
        values.text(ad),
        values.text(index ? index : "", false),
        values.text(kitbag::xml_attr(item, "taxIncluded", kAnyCase)),
        values.text(kitbag::xml_attr(item, "taxRate", kAnyCase)),
        values.text(kitbag::xml_attr(item, "taxAmount", kAnyCase)),
    };
    bool first = true;
    for (const auto& value : texts) {
      // The part number was checked before, so a missing value here means that a literal could not
      // be made.
      if (!value) return APR_ENOMEM;
      if (!first) row += ", ";
      row += *value;
      first = false;
    }
    statements.push_back(row + ")");
  }
  return 0;
}

// The statements of a discount answer. 0 or 12.
//
// Each discount the answer lists for a line gets the answer's amount: its
// row is updated, or added when the line has none of that id. A discount
// the answer does not list stays as it was: a calculator leaves out what
// does not lower the price (an exempt discount), and only clearing a
// discount removes it.
int discount_statements(apr_pool_t* pool, TabulonDbSession* session, const Answer& answer,
                        std::vector<std::string>& statements) {
  const std::string& order = answer.orderid;
  // Every line starts again at 0.00, so a line the answer leaves out, or one skipped below, ends
  // without a discount amount.
  statements.push_back("UPDATE orderdb.CurrentOrderItem SET DiscountAmount='0.00' WHERE OrderId=" + order);
  Values values(pool, session);
  for (const apr_xml_elem* line : kitbag::xml_children(answer.root, "SaleLine")) {
    const char* number = kitbag::xml_attr(line, "lineNumber", kAnyCase);
    const char* level = kitbag::xml_attr(line, "level", kAnyCase);
    const char* itemid = kitbag::xml_attr(line, "itemId", kAnyCase);
    const char* part = kitbag::xml_attr(line, "partCode", kAnyCase);
    const char* discount = kitbag::xml_attr(line, "itemDiscount", kAnyCase);
    if (!number || !level || !itemid || !part || !discount) continue;
    const auto number_value = Values::integer(number);
    const auto part_value = Values::integer(part);
    // An empty number comes back as NULL, and a comparison with =NULL matches no row in SQL, so
    // such a line is skipped like an invalid one.
    if (!number_value || !part_value || *number_value == "NULL" || *part_value == "NULL") continue;
    // Level and item are used in comparisons, so an empty text has to stay an empty literal and
    // not turn into NULL.
    const auto level_value = values.text(level, false);
    const auto item_value = values.text(itemid, false);
    const auto discount_value = values.text(discount, false);
    if (!level_value || !item_value || !discount_value) return APR_ENOMEM;
    statements.push_back("UPDATE orderdb.CurrentOrderItem SET DiscountAmount=" + *discount_value +
                         " WHERE OrderId=" + order + " AND LineNumber=" + *number_value + " AND Level=" +
                         *level_value + " AND ItemId=" + *item_value + " AND PartCode=" + *part_value);
    const char* applied = kitbag::xml_attr(line, "discountsApplied", kAnyCase);
    // The line's amount is already in the list at this point; only its OrderDiscount rows stay
    // untouched.
    if (!applied) continue;
    // The list holds id:amount pairs. For 7:1.50,9:0.25 discount 7 gets 1.50 and discount 9 gets
    // 0.25. The split is at the first colon, and a pair without one is skipped alone.
    for (const std::string& entry : tabulon::split_any(applied, ",")) {
      const size_t colon = entry.find(':');
      if (colon == std::string::npos) {
        sys_log_warn("The discount entry [%s] of line [%s] has no amount; it is skipped.", entry.c_str(), number);
        continue;
      }
      const auto id = values.text(entry.substr(0, colon).c_str(), false);
      const auto amount = values.text(entry.substr(colon + 1).c_str(), false);
      if (!id || !amount) return APR_ENOMEM;
      // One condition serves both statements, so the INSERT tests for exactly the row the UPDATE
      // would have changed. Change it for both or not at all.
      const std::string row = " WHERE OrderId=" + order + " AND LineNumber=" + *number_value + " AND ItemId IS " +
                              *item_value + " AND Level IS " + *level_value + " AND PartCode IS " + *part_value +
                              " AND DiscountId=" + *id;
      // If the row exists, the UPDATE sets it and the INSERT adds nothing; if not, the UPDATE
      // matches nothing and the INSERT adds it. An id listed twice, as in 7:1.00,7:2.00, ends as
      // one row with 2.00: the first pair inserts it and the second updates it.
      statements.push_back("UPDATE orderdb.OrderDiscount SET DiscountAmount=" + *amount + row);
      statements.push_back("INSERT INTO orderdb.OrderDiscount (OrderId, LineNumber, ItemId, Level, PartCode, "
                           "DiscountId, DiscountAmount) SELECT " + order + ", " + *number_value + ", " +
                           *item_value + ", " + *level_value + ", " + *part_value + ", " + *id + ", " + *amount +
                           " WHERE NOT EXISTS (SELECT 1 FROM orderdb.OrderDiscount" + row + ")");
    }
  }
  return 0;
}

// The statements of a promotion answer. 0, 12, or 22 for a number that is
// not one (nothing written).
int promotion_statements(apr_pool_t* pool, TabulonDbSession* session, const Answer& answer,
                         std::vector<std::string>& statements) {
  const std::string& order = answer.orderid;
  const auto counter = Values::integer(kitbag::xml_attr(answer.root, "lineCounter", kAnyCase));
  // An absent counter passes and is written as NULL; only text that is not a number refuses the
  // answer.
  if (!counter) return 22;
  // The answer carries the complete set of lines, so the old ones go first. Columns the INSERT
  // below does not name, such as DiscountAmount, are not carried over from the old lines.
  statements.push_back("DELETE FROM orderdb.CurrentOrderItem WHERE OrderId=" + order);
  // SQLite fills in the time when the script runs, in UTC with milliseconds.
  statements.push_back("UPDATE orderdb.Orders SET LineCounter=" + *counter + ", LastModifiedLine=" + *counter +
                       ", LastNewLineAt=strftime('%Y-%m-%dT%H:%M:%f', 'now') WHERE OrderId=" + order);
  Values values(pool, session);
  for (const apr_xml_elem* line : kitbag::xml_children(answer.root, "SaleLine")) {
    // The two quantity changes fall back to 0 when absent or empty; the other four numbers become
    // NULL.
    auto or_zero = [](const char* value) { return empty(value) ? "0" : value; };
    const std::optional<std::string> integers[] = {
        Values::integer(kitbag::xml_attr(line, "lineNumber", kAnyCase)),
        Values::integer(kitbag::xml_attr(line, "partCode", kAnyCase)),
        Values::integer(kitbag::xml_attr(line, "qty", kAnyCase)),
        Values::integer(kitbag::xml_attr(line, "lastOrderedQty", kAnyCase)),
        Values::integer(or_zero(kitbag::xml_attr(line, "incQty", kAnyCase))),
        Values::integer(or_zero(kitbag::xml_attr(line, "decQty", kAnyCase))),
    };
    // One bad number refuses the whole answer. Skipping just that line, as the tax builder does
    // with an item, would drop it from the order, since the old lines are deleted.
    for (const auto& value : integers)
      if (!value) return 22;
    const std::optional<std::string> texts[] = {values.text(kitbag::xml_attr(line, "itemId", kAnyCase)),
                                                values.text(kitbag::xml_attr(line, "level", kAnyCase)),
                                                values.text(kitbag::xml_attr(line, "priceKey", kAnyCase)),
                                                values.text(kitbag::xml_attr(line, "unitPrice", kAnyCase))};
    for (const auto& value : texts)
      if (!value) return APR_ENOMEM;
    // The indexes follow the column list: integers 0 to 5 are line, part, quantity, last ordered
    // quantity, increase and decrease; texts 0 to 3 are item, level, price key and the unit price,
    // which goes into OverwrittenUnitPrice.
    statements.push_back("INSERT INTO orderdb.CurrentOrderItem (OrderId, LineNumber, ItemId, Level, PartCode, "
                         "OrderedQty, LastOrderedQty, IncQty, DecQty, PriceKey, OverwrittenUnitPrice) VALUES (" +
                         order + ", " + *integers[0] + ", " + *texts[0] + ", " + *texts[1] + ", " + *integers[1] +
                         ", " + *integers[2] + ", " + *integers[3] + ", " + *integers[4] + ", " + *integers[5] +
                         ", " + *texts[2] + ", " + *texts[3] + ")");
  }
  return 0;
}

}  // namespace

int notify_levierCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                             const char* posid, const char* document) {
  Answer answer;
  if (int rc = exchange(pool, context, session, Calculator::tax, posid, document, answer)) return rc;
  // Reached without an answer to apply, for example when the POS has no current order or nobody
  // replied; the existing tax rows stay as they are.
  if (!answer.root) return 0;
  std::vector<std::string> statements;
  if (int rc = tax_statements(pool, session, answer, statements)) return rc;
  return apply(session, statements, Calculator::tax, posid, true);
}

int notify_rebaterCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                              const char* posid, const char* document, const char** result) {
  // Cleared before anything can fail, so the caller sees NULL on each path except the last, where
  // the statements have run. The text handed out lives in the request's pool.
  if (result) *result = nullptr;
  Answer answer;
  if (int rc = exchange(pool, context, session, Calculator::discount, posid, document, answer)) return rc;
  if (!answer.root) return 0;
  std::vector<std::string> statements;
  if (int rc = discount_statements(pool, session, answer, statements)) return rc;
  if (int rc = apply(session, statements, Calculator::discount, posid, true)) return rc;
  if (result) *result = answer.document;
  return 0;
}

int notify_promoCalculation(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                            const char* posid, const char* document) {
  Answer answer;
  if (int rc = exchange(pool, context, session, Calculator::promotion, posid, document, answer)) return rc;
  if (!answer.root) return 0;
  std::vector<std::string> statements;
  if (int rc = promotion_statements(pool, session, answer, statements)) return rc;
  if (int rc = apply(session, statements, Calculator::promotion, posid, false)) return rc;
  // Tells the caller that the order lines were rewritten, so a picture taken before this call no
  // longer matches the tables.
  return 11;
}
