/*
 * The time clock: TK_TIMEPUNCH_OPER stores one punch in punch.TimePunch,
 * reads the user's name and latest punch time back and publishes the
 * USER_PUNCH event (the audit log stores it); TK_TIMEPUNCH_REPORT lists the
 * punches of a range of business periods as a TimePunchReport document.
 * Numbers are read as numbers before they reach SQL; the department code
 * and the tip amount are SQL string literals made by the driver's escape.
 */
#include <apr_strings.h>

#include <optional>
#include <string>

#include "bursar.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace bursar {
namespace {

// The one text serves as subject and as type, in the send call and inside the event document, so
// both places agree.
constexpr const char* kSubject = "USER_PUNCH";

// The text is a format for apr_psprintf, so each percent sign meant for strftime is doubled. MAX
// without GROUP BY gives one row even when no punch matches, and the LEFT JOIN keeps a punch whose
// user is absent from users.Users, with a NULL name.
#define BURSAR_NAME_AND_TIME \
    "SELECT Users.LongName,strftime('%%Y-%%m-%%dT%%H:%%M:%%S',MAX(TimePunch.Datetime),'localtime') AS DateTime " \
    "FROM punch.TimePunch TimePunch LEFT JOIN users.Users Users   ON TimePunch.UserId=Users.UserId WHERE " \
    "TimePunch.UserId=\"%d\""

// The aliases become the attribute names of the report's entries, so renaming one changes the
// document. The %s before the user id takes the comparison operator, and BETWEEN includes both the
// first and the last period.
#define BURSAR_REPORT \
    "SELECT TimePunch.Id AS Id,TimePunch.Period AS Period,TimePunch.UserId AS UserId,COALESCE(Users.LongName, " \
    "'Undefined') AS LongName,TimePunch.ManagerId AS ManagerId,TimePunch.ReasonCode AS ReasonCode,TimePunch.Type AS " \
    "Type,TimePunch.BreakPenalty AS BreakPenalty,TimePunch.TipAmt AS TipAmt,strftime('%%Y-%%m-%%dT%%H:%%M:%%S'," \
    "TimePunch.Datetime,'localtime') AS Datetime FROM punch.TimePunch TimePunch LEFT JOIN users.Users Users ON " \
    "Users.UserId=TimePunch.UserId WHERE TimePunch.Period BETWEEN \"%d\" AND \"%d\" AND TimePunch.UserId%s\"%d\" " \
    "ORDER by TimePunch.UserId, TimePunch.Datetime;"

// A value that is present and not empty, read as a number; else `otherwise`.
int32_t number_or(const std::vector<const char*>& values, size_t index, int32_t otherwise) {
  // The bounds test must come first, since optional values may be missing from the end of the
  // list. A text without digits is still present: "abc" gives 0, not `otherwise`.
  return index < values.size() && values[index] && *values[index] ? read_number(values[index]) : otherwise;
}

// Inserts, reads back and publishes in that order. Nothing here takes the insert back when a later
// step fails, so a nonzero status does not prove that the punch was not stored.
int punchoperation(const Record& record, const Punch& punch) {
  Connection conn;
  if (const int status = open_request(record, __func__, &conn); status != 0) return status;
  // The insert names no Datetime, so the table has to supply it; the SELECT that follows is how
  // the code learns the time. The escape needs the open connection.
  const std::string insert =
      "INSERT INTO punch.TimePunch(UserId,Period,ManagerId,ReasonCode,Type,BreakPenalty,DepartmentCode,TipAmt) "
      "VALUES(" +
      std::to_string(punch.user) + "," + std::to_string(punch.period) + "," + std::to_string(punch.manager) + "," +
      std::to_string(punch.reason) + "," + std::to_string(punch.type) + "," + std::to_string(punch.break_penalty) +
      ",'" + conn.escape(punch.department.c_str()) + "','" + conn.escape(punch.tip.c_str()) + "')";
  QueryResult result;
  if (const int status = dbquery(conn, insert, &result); status != 0) {
    sys_log_error("error %d querying database", status);
    return status;
  }
  const std::string select = apr_psprintf(conn.pool(), BURSAR_NAME_AND_TIME, punch.user);
  if (const int status = dbquery(conn, select, &result); status != 0) {
    sys_log_error("error %d querying database", status);
    return status;
  }
  // Both the row and its two columns are checked because they are then read by index.
  if (result.rows.empty() || result.rows[0].columns.size() < 2) {
    sys_log_error("error %d operator not found", SE_UNKOWNUSR);
    return SE_UNKOWNUSR;
  }
  const Row& row = result.rows[0];
  // A NULL name or time becomes empty text, so the event still goes out, for example with
  // operatorName="".
  const std::string name = row.columns[0].value.value_or("");
  const std::string time = row.columns[1].value.value_or("");
  const std::string data = user_punch_event(punch, name, time);
  int status = 0;
  // The outcome is taken from `status`; the reply is released without being read.
  MB_Message* reply = MB_EasyEvtSend(record.bus, kSubject, kSubject, data.c_str(), 0, 1, nullptr, -1, &status,
                                     __FILE__, __LINE__);
  MB_ReleaseMessage(reply);
  if (status != 0) sys_log_error("error %d sending the %s event", status, kSubject);
  return status;
}

// The values come by position: period, user and type are required, then manager, reason, break
// penalty, department and tip may follow. A shorter list is refused before the database is opened.
Outcome timepunch(const Record& record, const std::vector<const char*>& values) {
  if (values.size() < 3) {
    sys_log_as(SYS_LOG_ERROR, "handlepunch", "Invalid parameters received, expected 3, received %d", static_cast<int>(values.size()));
    return Outcome::failed(SE_BADPARAM);
  }
  Punch punch;
  punch.period = read_number(values[0]);
  punch.user = read_number(values[1]);
  punch.type = read_number(values[2]);
  // Without a manager the 0 makes user_punch_event leave out the manager's attributes. A missing
  // break penalty is stored and published as -1, which keeps it apart from a given 0.
  punch.manager = number_or(values, 3, 0);
  punch.reason = number_or(values, 4, 0);
  punch.break_penalty = number_or(values, 5, -1);
  // A text that was not sent keeps the initial value of its Punch field: with seven values the
  // department is set and the tip is left alone.
  if (values.size() > 6) punch.department = values[6];
  if (values.size() > 7) punch.tip = values[7];
  const int status = punchoperation(record, punch);
  if (status != 0) return Outcome::failed(status);
  return {0, FM_PARAM, "0"};
}

// A user of 0 turns the filter round: 0 gives UserId!="0", which lists every other user, while 7
// gives UserId="7". `document` is written after the query has succeeded, so a failed query leaves
// it as it was.
int getpunchreport(const Record& record, int32_t first, int32_t last, int32_t user, std::string* document) {
  Connection conn;
  if (const int status = open_request(record, __func__, &conn); status != 0) return status;
  const std::string select = apr_psprintf(conn.pool(), BURSAR_REPORT, first, last, user != 0 ? "=" : "!=", user);
  QueryResult result;
  if (const int status = dbquery(conn, select, &result); status != 0) {
    sys_log_error("error %d querying database", status);
    return status;
  }
  // Assigning to the string copies the formatted header out of the connection's pool, so the
  // document outlives `conn`.
  std::string& out = *document;
  out = apr_psprintf(conn.pool(),
                     "<?xml version=\"1.0\"?>\n<TimePunchReport periodBegin=\"%d\" periodEnd=\"%d\" operatorId=\"%d\">\n",
                     first, last, user);
  for (const Row& row : result.rows) {
    out += "\t<entry";
    for (const Column& column : row.columns) {
      // A NULL column leaves its attribute out, so a reader can tell it from an empty value.
      if (!column.value) continue;
      out.append(" ").append(column.name).append("=\"").append(xml_text(*column.value)).append("\"");
    }
    out += "/>\n";
  }
  out += "</TimePunchReport>\n";
  return 0;
}

Outcome report(const Record& record, const std::vector<const char*>& values) {
  if (values.size() < 2) {
    sys_log_as(SYS_LOG_ERROR, "handlepunch", "Invalid parameters received, expected 2, received %d", static_cast<int>(values.size()));
    return Outcome::failed(SE_BADPARAM);
  }
  // Without a third value the report covers the users that the 0 filter selects.
  const int32_t user = values.size() >= 3 ? read_number(values[2]) : 0;
  Outcome out{0, FM_XML, {}};
  out.status = getpunchreport(record, read_number(values[0]), read_number(values[1]), user, &out.data);
  return out;
}

}  // namespace

// Replaces one unfit byte per pass and searches again until none is found. The loop ends because
// '?' is itself fit for XML, and the length of the text does not change.
std::string xml_fit(std::string_view text) {
  std::string clean(text);
  for (size_t at = kitbag::xml_unfit_at(clean); at != std::string::npos; at = kitbag::xml_unfit_at(clean))
    clean[at] = '?';
  return clean;
}

// Replacement comes before escaping, so the escaper receives text that already passed
// xml_unfit_at.
std::string xml_text(std::string_view text) {
  return kitbag::xml_escaped(xml_fit(text), XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR);
}

// Manager and reason appear together or not at all: manager 12 with reason 3 adds managerId="12"
// reasonCode="3", while manager 0 drops the reason too. Texts go through xml_text; numbers need no
// escaping.
std::string user_punch_event(const Punch& punch, std::string_view operator_name, std::string_view punch_time) {
  std::string manager;
  if (punch.manager >= 1)
    manager = " managerId=\"" + std::to_string(punch.manager) + "\" reasonCode=\"" + std::to_string(punch.reason) +
              "\"";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Event subject=\"") + kSubject + "\" type=\"" +
         kSubject + "\"><TimePunch operatorId=\"" + std::to_string(punch.user) + "\" operatorName=\"" +
         xml_text(operator_name) + "\" businessPeriod=\"" + std::to_string(punch.period) + "\" type=\"" +
         std::to_string(punch.type) + "\" breakPenalty=\"" + std::to_string(punch.break_penalty) + "\" dateTime=\"" +
         xml_text(punch_time) + "\"" + manager + " deptCode=\"" + xml_text(punch.department) + "\" tipAmt=\"" +
         xml_text(punch.tip) + "\"/></Event>";
}

// The pointers borrow from `texts`, which must outlive them unchanged. Collection stops at the
// first missing value, so positions do not shift and no entry is null: with the third of four
// missing, two values are returned.
std::vector<const char*> parameters(const switchyard::ParamValues& texts) {
  std::vector<const char*> values;
  for (const std::optional<std::string>& text : texts) {
    if (!text) break;
    values.push_back(text->c_str());
  }
  return values;
}

Outcome handlepunch(const Record& record, MB_Message* message) {
  // `texts` must stay a named local, because `values` points into its strings until the handler
  // returns.
  const switchyard::ParamValues texts = switchyard::read_params(message, kMaxParams);
  const std::vector<const char*> values = parameters(texts);
  switch (message->token) {
    case TK_TIMEPUNCH_OPER:
      return timepunch(record, values);
    case TK_TIMEPUNCH_REPORT:
      return report(record, values);
    default:
      return Outcome::failed(SE_BADPARAM);
  }
}

}  // namespace bursar
