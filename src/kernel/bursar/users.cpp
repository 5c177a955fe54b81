/*
 * User control: TK_USERCTRL_AUTHENTICATE checks a user's password against
 * the HMAC-MD5 digest in users.Users (keyed with the "%d" text of the user
 * id plus the deployment's addend) and answers the user's level and names;
 * TK_USERCTRL_GETINFO and TK_USERCTRL_GETINFO_BADGE list the users employed
 * today as a UserInfo document, never with the digest or the badge. The
 * password never appears in a log line; nothing is changed in the database.
 */
#include <apr_strings.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "bursar.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_time.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"
#include "switchyard/tokens.h"

namespace bursar {
namespace {

// authenticate looks the columns up by these result names, so the strftime column needs its alias.
// The doubled percent signs survive apr_psprintf as single ones.
#define BURSAR_USER \
    "SELECT Status,Level,UserName,LongName,Password,strftime('%%Y-%%m-%%dT%%H:%%M:%%S',PasswordValidity,'localtime') " \
    "AS PasswordValidity FROM users.Users WHERE UserId =\"%d\";"

// The text ends in AND and is completed by the two macros below. A NULL TerminationDate is
// replaced by today, so the upper bound then holds; a NULL AdmissionDate makes the test NULL and
// leaves the user out. SQLite's date('now') is the UTC date.
#define BURSAR_INFO_COLUMNS                                                                                       \
  "SELECT UserId,UserName,LongName,strftime('%%Y-%%m-%%dT%%H:%%M:%%S',PasswordValidity,'localtime') AS "          \
  "PasswordValidity,Level,Status,strftime('%%Y-%%m-%%dT%%H:%%M:%%S',AdmissionDate,'localtime') AS AdmissionDate," \
  "strftime('%%Y-%%m-%%dT%%H:%%M:%%S',TerminationDate,'localtime') AS TerminationDate FROM users.Users WHERE "   \
  "date('now') BETWEEN AdmissionDate and coalesce(TerminationDate, date('now')) AND "

#define BURSAR_BY_BADGE BURSAR_INFO_COLUMNS "BadgeNumber=\"%d\";"
// The %s takes the comparison operator, so one statement serves both a single user and the whole
// list.
#define BURSAR_BY_ID BURSAR_INFO_COLUMNS "UserId %s\"%d\";"

// The key has no fixed value of the system: it is the deployment's.
constexpr int kNoAddend = SE_CFGKEY;

// The checks run from cheap to costly: user id and key before the database, the account's state
// before the digest, and expiry last, so SE_EXPIRED is returned after a matching password.
// `answer` is written on success alone.
int authenticate(const Record& record, int32_t user, const char* password, std::string* answer) {
  // read_number gives 0 for text without digits, so an id such as "abc" also ends here, before any
  // query.
  if (user == 0) {
    sys_log_warn("invalid user, id cannot be 0(zero)");
    return SE_DONTMATCH;
  }
  if (!record.password_key_addend) {
    sys_log_error("no password key addend (Bursar.PasswordKeyAddend): passwords cannot be checked");
    return kNoAddend;
  }
  Connection conn;
  if (const int status = open_request(record, __func__, &conn); status != 0) return status;
  QueryResult result;
  if (const int status = dbquery(conn, apr_psprintf(conn.pool(), BURSAR_USER, user), &result); status != 0) {
    sys_log_error("error %d querying database", status);
    return status;
  }
  if (result.rows.size() != 1) {
    sys_log_debug("user not found");
    return SE_NOTFOUND;
  }
  const Row& row = result.rows[0];
  // Returns a reference, so a missing column needs the static `none` to refer to. A missing column
  // and a NULL one look the same to the callers, and the references stay good as long as `result`
  // is alive and unchanged.
  auto text = [&row](const char* name) -> const std::optional<std::string>& {
    static const std::optional<std::string> none;
    const std::optional<std::string>* value = row.find(name);
    return value ? *value : none;
  };
  const int32_t status = text("Status") ? read_number(text("Status")->c_str()) : 0;
  const int32_t level = text("Level") ? read_number(text("Level")->c_str()) : 0;
  const std::string user_name = text("UserName").value_or("");
  const std::string long_name = text("LongName").value_or("");
  const std::optional<std::string>& stored = text("Password");
  const std::optional<std::string>& validity = text("PasswordValidity");
  // Without a stored digest there is nothing to compare with, so the row is reported as bad data
  // and not as a wrong password.
  if (row.columns.empty() || !stored) {
    sys_log_error("invalid user database");
    return SE_BADRESPONSE;
  }
  // Status 0 is the one state that may log in.
  if (status != 0) {
    sys_log_warn("user is not active, status=%d", status);
    return SE_BADSTATE;
  }
  std::string digest;
  if (const int rc = password_digest(user, *record.password_key_addend, password, &digest); rc != 0) {
    sys_log_error("error %d generating password", rc);
    return rc;
  }
  if (!same_digest(digest, *stored)) {
    sys_log_warn("invalid user or password");
    return SE_DONTMATCH;
  }
  // A NULL validity skips the check, so such a password has no end date. A date that cannot be
  // converted refuses the login.
  if (validity) {
    int64_t until = 0;
    if (const int rc = sys_iso86012time(validity->c_str(), &until, 0); rc != 0) {
      sys_log_error("error %d converting validity date", rc);
      return rc;
    }
    int64_t now = 0;
    time_now(&now, nullptr, nullptr, nullptr);
    // A validity of the current second is still valid.
    if (now > until) {
      sys_log_warn("password expired");
      return SE_EXPIRED;
    }
  }
  // The answer is three texts, each closed by a zero byte that push_back adds explicitly: level 5
  // starts it with the character 5 and a zero. An empty name still leaves its zero byte, so the
  // positions hold.
  answer->assign(std::to_string(level)).push_back('\0');
  answer->append(user_name).push_back('\0');
  answer->append(long_name).push_back('\0');
  return 0;
}


// Number 0 by id selects every user whose id is not 0, but by badge it is compared like any other
// number. Finding nobody is no error: the document then has no user element.
int getinfo(const Record& record, int32_t number, std::string* document, bool badge) {
  Connection conn;
  if (const int status = open_request(record, __func__, &conn); status != 0) return status;
  const char* sql = badge ? apr_psprintf(conn.pool(), BURSAR_BY_BADGE, number)
                          : apr_psprintf(conn.pool(), BURSAR_BY_ID, number != 0 ? "=" : "!=", number);
  if (!sql) {
    sys_log_error("error preparing sql statement");
    return SE_MEMORY;
  }
  QueryResult result;
  if (const int status = dbquery(conn, sql, &result); status != 0) {
    sys_log_error("error %d querying database", status);
    return status;
  }
  kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml) {
    sys_log_error("error creating the UserInfo document");
    return SE_MEMORY;
  }
  xmlstr_addTag(xml.get(), "UserInfo");
  for (const Row& row : result.rows) {
    xmlstr_addTag(xml.get(), "user");
    // NULL columns give no attribute, for instance the TerminationDate of a user who has none.
    for (const Column& column : row.columns)
      if (column.value) xmlstr_addAttribute(xml.get(), column.name.c_str(), xml_fit(*column.value).c_str());
    xmlstr_closeTag(xml.get());
  }
  char* text = nullptr;
  uint32_t length = 0;
  // Whatever the builder's error, the caller gets SE_MEMORY; the original code appears in the log
  // line.
  if (const int rc = xmlstr_getBuffer(xml.get(), &text, &length); rc != 0) {
    sys_log_error("error %d creating the UserInfo document", rc);
    return SE_MEMORY;
  }
  // Copies the text by its length, so the result does not depend on the builder, which is released
  // on return.
  document->assign(text, length);
  return 0;
}

}  // namespace

// The HMAC key is the decimal text of the sum: user 7 with addend 100 gives "107", and user
// 2147483647 with addend 1 wraps to "-2147483648". Stored digests depend on this exact text, so
// changing it would stop existing passwords from matching. `digest` is left untouched on failure.
int password_digest(int32_t user, int32_t addend, std::string_view password, std::string* digest) {
  // The sum wraps in 32 bits: added unsigned, read back signed.
  const auto key = static_cast<int32_t>(static_cast<uint32_t>(user) + static_cast<uint32_t>(addend));
  const std::string key_text = std::to_string(key);
  // An MD5 digest is 16 bytes, so its hex text takes 32 characters plus the closing zero.
  char out[33] = {};
  const int rc = sys_hmac_md5(key_text.data(), key_text.size(), password.data(), password.size(), out, sizeof out);
  if (rc == 0) digest->assign(out);
  return rc;
}

// Collects differences over the whole common length without stopping early, so the time taken does
// not tell where the first mismatch lies. Unequal lengths start at 1, so "a1" never matches "a1f";
// letter case is ignored, so "A1" matches "a1".
bool same_digest(std::string_view a, std::string_view b) {
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    difference |= static_cast<unsigned>(std::tolower(static_cast<unsigned char>(a[i])) ^
                                        std::tolower(static_cast<unsigned char>(b[i])));
  return difference == 0;
}

Outcome handleuser(const Record& record, MB_Message* message) {
  if (message->token == TK_USERCTRL_AUTHENTICATE) {
    const std::vector<const char*> values = parameters(message);
    if (values.size() < 2) {
      sys_log_error("Invalid parameters received, expected 2, received %d", static_cast<int>(values.size()));
      return Outcome::failed(SE_BADPARAM);
    }
    // The data stays empty unless authenticate succeeds, so a failed login carries its status and
    // no user details.
    Outcome out{0, FM_PARAM, {}};
    out.status = authenticate(record, read_number(values[0]), values[1], &out.data);
    return out;
  }
  const bool badge = message->token == TK_USERCTRL_GETINFO_BADGE;
  // The message data is copied by its size because read_number needs a closing zero. An empty
  // message gives 0, which for a lookup by id asks for the whole list.
  const int32_t number =
      message->size > 0 && message->data ? read_number(std::string(message->data, message->size).c_str()) : 0;
  Outcome out{0, FM_XML, {}};
  out.status = getinfo(record, number, &out.data, badge);
  return out;
}

}  // namespace bursar
