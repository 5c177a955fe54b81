/*
 * Bursar: the back-office component of the store. It records the staff's
 * time punches (each also published as a USER_PUNCH event, which the audit
 * log stores), reports them, checks passwords and lists the active users.
 * It keeps no data of its own: every request opens its own connection to
 * the persistence service through the "stowage" driver, runs its SQL on
 * punch.TimePunch or users.Users and closes the connection on every path.
 *
 * Every request text that reaches SQL is either read as a decimal number
 * first or written as an SQL string literal made by the driver's escape.
 *
 * A request handler gives an Outcome; the loop answers it: TK_SYS_ACK with
 * the outcome's format and data for status 0, else TK_SYS_NAK with the
 * status in decimal as FM_PARAM (no NUL counted). One thread.
 */
#ifndef BURSAR_BURSAR_H
#define BURSAR_BURSAR_H

#include <apr_dbd.h>
#include <apr_pools.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "switchyard/cxx/params.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"

namespace bursar {

// The bus component name, also the log tag.
constexpr const char* kName = "Bursar";
constexpr const char* kServices = "Bursar:BackOffice|TimePunch:TimePunch|UserControl:UserControl";
constexpr const char* kServicesNoUserControl = "Bursar:BackOffice|TimePunch:TimePunch";
constexpr const char* kDependencies = "Persistence";
// The most values a request's parameters are split into.
constexpr int kMaxParams = 10;

// What the component keeps from its start to its end.
struct Record {
  MB_EasyContext* bus = nullptr;
  apr_pool_t* pool = nullptr;  // the component pool
  const apr_dbd_driver_t* driver = nullptr;
  bool user_control_disabled = false;
  // The addend of the password key; none when the key is missing or not a
  // signed 32-bit decimal (authentication is then refused with 6002).
  std::optional<int32_t> password_key_addend;
};

// Reads the file named by LOADERCFG: Bursar.DisableUserControl and
// Bursar.PasswordKeyAddend. 0 or the failing step's status (logged).
int read_config(Record& record);

// ---- numbers ---------------------------------------------------------------
// A request's number: leading blanks, an optional sign, then digits up to
// the first other character; no digits, or a value outside the signed
// 32-bit range, read as 0.
int32_t read_number(const char* text);
// A strict signed 32-bit decimal (the whole text, optional sign); none for
// anything else.
std::optional<int32_t> strict_number(std::string_view text);

// ---- the database access layer --------------------------------------------
// Initialises the driver layer and loads "stowage" into `driver`: 0,
// SE_DBINIT or SE_DBGETDRIVER (logged).
int initdb(apr_pool_t* pool, const apr_dbd_driver_t** driver);

// One request's connection; closed when it goes, before its pool.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  apr_pool_t* pool() const { return pool_.get(); }
  const apr_dbd_driver_t* driver() const { return driver_; }
  apr_dbd_t* handle() const { return handle_; }
  // The text as the inside of an SQL string literal (quotes doubled).
  std::string escape(const char* text) const;

 private:
  friend int open_request(const Record& record, const char* function, Connection* conn);
  kitbag::PoolPtr pool_;
  const apr_dbd_driver_t* driver_ = nullptr;
  apr_dbd_t* handle_ = nullptr;
};

// The request's pool ("error creating memory pool", SE_APR_MEMPOOL) and
// connection ("error %d getting database connection" with getConn's
// status), logged as `function`. 0 or the status.
int open_request(const Record& record, const char* function, Connection* conn);
// Opens a stowage connection over the bus context in `pool`: the handle, or
// nullptr with *status SE_APR_MEMORY or SE_DBOPEN (logged).
apr_dbd_t* getConn(const apr_dbd_driver_t* driver, MB_EasyContext* bus, apr_pool_t* pool, int* status);

struct Column {
  std::string name;
  std::optional<std::string> value;  // none for SQL NULL
};
struct Row {
  std::vector<Column> columns;
  // The value of the first column of that name (case ignored); none for a
  // NULL value or no such column.
  const std::optional<std::string>* find(std::string_view name) const;
};
struct QueryResult {
  std::vector<Row> rows;
};

// Runs the text as a select and fetches every row. 0, SE_BADPTR,
// SE_DBSELECT, SE_DBGETROW or SE_APR_MEMORY; the ERROR lines are logged as
// "dbquery".
int dbquery(const Connection& conn, const std::string& sql, QueryResult* result);

// ---- requests ---------------------------------------------------------------
struct Outcome {
  int status = 0;
  int32_t format = FM_UNDEFINED;
  std::string data;  // the acknowledgement's data

  static Outcome failed(int status) {
    Outcome out;
    out.status = status;
    return out;
  }
};

// The texts present among a request's first kMaxParams FM_PARAM values
// (switchyard::read_params(message, kMaxParams)), pointing into `texts`.
std::vector<const char*> parameters(const switchyard::ParamValues& texts);

// TK_TIMEPUNCH_OPER and TK_TIMEPUNCH_REPORT.
Outcome handlepunch(const Record& record, MB_Message* message);
// TK_USERCTRL_AUTHENTICATE, TK_USERCTRL_GETINFO and TK_USERCTRL_GETINFO_BADGE.
Outcome handleuser(const Record& record, MB_Message* message);

// The USER_PUNCH event's data.
struct Punch {
  int32_t period = 0;
  int32_t user = 0;
  int32_t type = 0;
  int32_t manager = 0;
  int32_t reason = 0;
  int32_t break_penalty = -1;
  std::string department = "-1";
  std::string tip = "0";
};
std::string user_punch_event(const Punch& punch, std::string_view operator_name, std::string_view punch_time);

// The password digest: HMAC-MD5 of the password keyed with the "%d" text of
// user id + addend (wrapping in 32 bits), 32 lower-case hex digits. 0 or
// sys_hmac_md5's status.
int password_digest(int32_t user, int32_t addend, std::string_view password, std::string* digest);
// Equal without regard to case, every byte compared.
bool same_digest(std::string_view a, std::string_view b);

// An attribute value or text as XML carries it: the builder's escape, with
// every byte XML cannot carry replaced by '?'.
std::string xml_text(std::string_view text);
// The text with every byte XML cannot carry replaced by '?' (not escaped).
std::string xml_fit(std::string_view text);

}  // namespace bursar

#endif
