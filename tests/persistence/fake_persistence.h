/*
 * Test support: a persistence service for tests, on the fake-service base
 * (tests/support/fake_service.h): a real bus context on a free loopback
 * port whose own thread takes every request and executes the Request
 * documents for real on cupboard system connections (a file main
 * database with the configured databases attached and the procedures
 * prepared), answering Response documents written line by line as the
 * persistence agent writes them. Connections are pinned by
 * TK_PERSIST_CONNALLOC and released (rolled back when a transaction is still
 * open) by TK_PERSIST_CONNRELEASE; requests without CONNID borrow a free
 * one. Its answers equal the agent's byte for byte (tests/persistence/
 * alike_test.cpp), an unknown procedure included (rc 22). Faults are scriptable: "init in progress" answers, refusals, a
 * forced rc, forgetting pinned connections, going away without answering,
 * and any reply of the test's own. Every request is recorded. Register it
 * with the fake hypervisor: hv.locate("Persistence", "127.0.0.1", port()).
 */
#ifndef PERSISTENCE_FAKE_PERSISTENCE_H
#define PERSISTENCE_FAKE_PERSISTENCE_H

#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_uuid.h>
#include <apr_xml.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cupboard/cupboard.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/cxx/xml_read.h"
#include "stowage/persist_wire.h"
#include "support/fake_service.h"

namespace persistence_test {

using quenzo_test::Reply;
using quenzo_test::Request;

// What a fake service serves: the main database file, the temporary DDL,
// the databases to attach and the procedures to prepare (lists and texts
// must outlive it).
struct Setup {
  std::string maindb;
  std::string tempddl;          // a temporary DDL script run on every connection, or none
  DBDef* databases = nullptr;
  SqlDBProcedure* procedures = nullptr;
  int max_connections = 4;
  int instances = 0;            // TK_PERSIST_GETINSTNBR count
  std::vector<int> instance_map;  // and map entries
};

// The set-up the components' tests give the service over the sample
// deployment's larder bundle: its databases and procedures as the bundle
// configures them, the main database in `dir`, the temporary objects of the
// sale control, instances 1 and 2 of the order database (the service runs
// them all on the first).
inline Setup sample_deployment_setup(const std::string& dir, DBDef* databases, SqlDBProcedure* procedures) {
  Setup setup;
  setup.maindb = dir + "/fake-main.db";
  setup.tempddl = "salectrltempdb.ddl";
  setup.databases = databases;
  setup.procedures = procedures;
  setup.instances = 2;
  setup.instance_map = {1, 2};
  return setup;
}

class FakePersistence : public quenzo_test::FakeService {
 public:
  explicit FakePersistence(Setup setup) : FakeService("Persistence"), setup_(std::move(setup)) {
    apr_pool_create(&pool_, nullptr);
    otherwise([this](const Request& r) { return answer(r); });
    start();
  }
  ~FakePersistence() override {
    stop();
    for (Conn& c : conns_) sqlDBConnClose(c.conn);
    apr_pool_destroy(pool_);
  }

  // ---- faults ----
  // The next `n` requests are answered TK_PERSIST_INITINPROGRESS.
  void init_in_progress(int n) { with_lock([&] { init_answers_ = n; }); }
  // The next `n` requests are refused with TK_SYS_NAK.
  void refuse(int n) { with_lock([&] { refusals_ = n; }); }
  // The next request of the token is answered with this rc and message.
  void fail_next(int32_t token, int rc, const std::string& message) {
    with_lock([&] { forced_[token] = {rc, message}; });
  }
  // Unpins every pinned connection (rolling back), as an agent restart does:
  // later requests naming them get rc 2.
  void forget_pinned() {
    with_lock([&] {
      for (Conn& c : conns_) {
        if (!c.pinned) continue;
        rollback(c.conn);
        c.pinned = false;
      }
    });
  }
  // The next request is not answered: the service goes away.
  void go_away_at_next() { with_lock([&] { go_away_ = true; }); }
  // (script(), requests() and count() are the base's.)

  // ---- records ----
  int pinned() const {
    std::lock_guard<std::mutex> guard(mutex());
    int n = 0;
    for (const Conn& c : conns_) n += c.pinned ? 1 : 0;
    return n;
  }

 private:
  struct Conn {
    SqlDBConn* conn = nullptr;
    bool pinned = false;
    bool busy = false;
  };
  struct Forced {
    int rc;
    std::string message;
  };

  template <typename F>
  void with_lock(F f) {
    std::lock_guard<std::mutex> guard(mutex());
    f();
  }

  static void rollback(SqlDBConn* conn) {
    if (conn->sqlite && !sqlite3_get_autocommit(conn->sqlite)) sqlite3_exec(conn->sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // ---- Response documents, as the agent writes them ----
  static std::string quote(std::string_view text) { return kitbag::xml_escaped(text); }
  // A value as the agent writes it: up to its first NUL.
  static std::string_view c_text(const char* value, int32_t length) {
    const std::string_view text(value, length > 0 ? static_cast<size_t>(length) : 0);
    return text.substr(0, text.find('\0'));
  }
  static std::string head(int rc, int nrows) {
    return std::string(persist::kDeclaration) + "\n<" + persist::kResponse + " " + persist::kRc + "=\"" +
           std::to_string(rc) + "\" " + persist::kRows + "=\"" + std::to_string(nrows) + "\">";
  }
  static Reply response(int32_t token, const std::string& body) { return Reply{token, FM_XML, body}; }
  static std::string closing_tag() { return std::string("\n</") + persist::kResponse + ">"; }
  // A message keeps its bytes, those XML cannot carry written as "?".
  static Reply error(int32_t token, int rc, std::string message) {
    for (size_t at; (at = kitbag::xml_unfit_at(message)) != std::string::npos;) message[at] = '?';
    return response(token, head(rc, 0) + "\n  " + quote(message) + closing_tag());
  }

  struct RowWriter {
    std::string lines;
    bool header = false;
    bool unfit = false;  // a name or value XML cannot carry: the rows cannot be answered
  };
  static void write_row(void* user, SqlDBRow* row) {
    auto* w = static_cast<RowWriter*>(user);
    if (w->unfit) return;
    const auto fits = [&](std::string_view text) {
      if (kitbag::xml_unfit_at(text) == std::string_view::npos) return true;
      w->unfit = true;
      w->lines.clear();
      return false;
    };
    if (!w->header) {
      w->lines += std::string("\n  <") + persist::kHeader + ">";
      for (int i = 0; i < row->ncols; ++i) {
        const char* name = row->cols[i].name ? row->cols[i].name : "";
        if (!fits(name)) return;
        w->lines += std::string("\n    <") + persist::kColumn + " " + persist::kColumnName + "=\"" +
                    kitbag::xml_escaped(name, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR) + "\" " + persist::kColumnType +
                    "=\"" + std::to_string(row->cols[i].type) + "\"/>";
      }
      w->lines += std::string("\n  </") + persist::kHeader + ">";
      w->header = true;
    }
    w->lines += std::string("\n  <") + persist::kRow + ">";
    for (int i = 0; i < row->ncols; ++i) {
      if (!row->cols[i].value) {
        w->lines += std::string("\n    <") + persist::kCell + " " + persist::kNull + "=\"1\"/>";
        continue;
      }
      const std::string_view value = c_text(row->cols[i].value, row->cols[i].length);
      if (!fits(value)) return;
      w->lines += std::string("\n    <") + persist::kCell + ">" + quote(value) + "</" + persist::kCell + ">";
    }
    w->lines += std::string("\n  </") + persist::kRow + ">";
  }

  // ---- the Request document ----
  struct Parsed {
    std::vector<std::string> stmts;
    std::optional<std::string> connid, procname, instance;
    std::map<std::string, std::string> params;
  };
  // Reads the document as the agent does: the first CONNID, PROCNAME and
  // INSTANCE count (none when it has no text); a PROCPARAM's name is its
  // first attribute called name in any case (APR lists attributes last
  // first).
  bool parse(apr_pool_t* pool, const std::string& payload, Parsed* out) {
    const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, payload);
    if (!parsed.ok()) return false;
    bool connid = false, procname = false, instance = false;
    const auto first = [](bool& seen, std::optional<std::string>& field, const std::string& text) {
      if (seen) return;
      seen = true;
      if (!text.empty()) field = text;
    };
    for (const apr_xml_elem* e : kitbag::xml_children(parsed.root())) {
      const std::string name = e->name;
      const std::string text = kitbag::xml_text(e);
      if (name == persist::kStmt && !text.empty()) out->stmts.push_back(text);
      if (name == persist::kConnId) first(connid, out->connid, text);
      if (name == persist::kProcName) first(procname, out->procname, text);
      if (name == persist::kInstance) first(instance, out->instance, text);
      if (name == persist::kProcParam && !text.empty()) {
        // The document's first attribute so named: APR lists them last first.
        const char* param = nullptr;
        for (const apr_xml_attr* a = e->attr; a; a = a->next)
          if (kitbag::xml_name_is(a->name, persist::kProcParamName, kitbag::XmlNames::any_case)) param = a->value;
        if (param && *param) out->params[param] = text;
      }
    }
    return true;
  }

  Conn* borrow() {
    for (Conn& c : conns_)
      if (!c.pinned && !c.busy) return &c;
    if (static_cast<int>(conns_.size()) >= setup_.max_connections) return nullptr;
    SqlDBConn* conn = nullptr;
    const char* tempddl = setup_.tempddl.empty() ? nullptr : setup_.tempddl.c_str();
    if (sqlDBNewSystemConnection(&conn, pool_, setup_.maindb.c_str(), tempddl, setup_.databases, setup_.procedures,
                                 0, 0, 0, 0) != 0)
      return nullptr;
    conns_.push_back(Conn{conn, false, false});
    return &conns_.back();
  }
  Conn* pinned_conn(const std::string& id) {
    for (Conn& c : conns_)
      if (c.pinned && id == c.conn->connid) return &c;
    return nullptr;
  }

  // Runs on the serving thread with the base's lock held.
  Reply answer(const Request& r) {
    if (go_away_) return Reply::vanish();
    if (init_answers_ > 0) {
      --init_answers_;
      return Reply{TK_PERSIST_INITINPROGRESS, FM_UNDEFINED, {}};
    }
    if (refusals_ > 0) {
      --refusals_;
      return Reply{TK_SYS_NAK, FM_UNDEFINED, {}};
    }
    if (r.token == TK_PERSIST_GETINSTNBR) {
      return Reply{TK_SYS_ACK, FM_PARAM, persist::instance_count_answer({setup_.instances, setup_.instance_map})};
    }
    if (auto it = forced_.find(r.token); it != forced_.end()) {
      Forced f = it->second;
      forced_.erase(it);
      return error(r.token, f.rc, f.message);
    }
    if (r.format != FM_XML) return Reply{TK_SYS_NAK, FM_UNDEFINED, {}};
    apr_pool_t* scratch = nullptr;
    apr_pool_create(&scratch, pool_);
    Parsed req;
    Reply reply;
    if (!parse(scratch, r.payload, &req))
      reply = Reply{TK_SYS_NAK, FM_UNDEFINED, {}};
    else
      reply = execute(scratch, r.token, req);
    apr_pool_destroy(scratch);
    return reply;
  }

  Reply execute(apr_pool_t* scratch, int32_t token, const Parsed& req) {
    static const char* kInvalidConn = "Invalid connection ID (CONNID parameter).";
    static const char* kNoConn = "Unable to acquire a database connection at this time. Please, retry later.";
    if (token == TK_PERSIST_CONNALLOC) {
      Conn* c = borrow();
      if (!c) return error(token, 11, kNoConn);
      // A new id for every pin, as the agent gives: an id of an earlier pin
      // (or of an agent before its restart) is never found again.
      apr_uuid_t uuid;
      apr_uuid_get(&uuid);
      char text[APR_UUID_FORMATTED_LENGTH + 1];
      apr_uuid_format(text, &uuid);
      apr_cpystrn(c->conn->connid, text, sizeof(c->conn->connid));
      c->pinned = true;
      return response(token, head(0, 0) + "\n" + c->conn->connid + closing_tag());
    }
    if (token == TK_PERSIST_CONNRELEASE) {
      Conn* c = req.connid ? pinned_conn(*req.connid) : nullptr;
      if (!c) return error(token, 2, kInvalidConn);
      rollback(c->conn);
      c->pinned = false;
      return response(token, head(0, 0) + "\nDatabase connection was released" + closing_tag());
    }
    Conn* c = nullptr;
    if (req.connid) {
      c = pinned_conn(*req.connid);
      if (!c) return error(token, 2, kInvalidConn);
    } else {
      c = borrow();
      if (!c) return error(token, 11, kNoConn);
    }
    c->busy = true;
    RowWriter rows;
    int count = 0;
    int rc = 0;
    if (token == TK_PERSIST_QUERYEXEC) {
      if (req.stmts.empty()) {
        c->busy = false;
        return error(token, 22, "Invalid statement (STMT parameter).");
      }
      rc = sqlDBExecStmt(scratch, c->conn, req.stmts[0].c_str(), &count, write_row, &rows);
    } else if (token == TK_PERSIST_SCRIPTEXEC) {
      if (req.stmts.empty()) {
        c->busy = false;
        return error(token, 22, "Invalid statement array parameter (STMT list).");
      }
      std::string script;
      for (const std::string& s : req.stmts) script += (script.empty() ? "" : ";") + s;
      rc = sqlDBExecScrt(scratch, c->conn, script.c_str(), &count);
    } else if (token == TK_PERSIST_PROCEXEC) {
      params_ = &req.params;
      const bool uncommitted = read_uncommitted(req.procname.value_or(""));
      if (uncommitted) sqlDBExecScrt(scratch, c->conn, "PRAGMA read_uncommitted = 1;", nullptr);
      if (!req.params.empty()) {
        auto ints = req.params.find("PreparedIntegerTable");
        auto strs = req.params.find("PreparedStringTable");
        sqlDBResetPreparedIntegerTable(scratch, c->conn, ints == req.params.end() ? nullptr : ints->second.c_str());
        sqlDBResetPreparedStringTable(scratch, c->conn, strs == req.params.end() ? nullptr : strs->second.c_str());
      }
      rc = sqlDBExecPrepared(scratch, c->conn, req.procname ? req.procname->c_str() : "", lookup, write_row_proc,
                             this, &count);
      if (c->conn->prepared_integers) apr_array_clear(c->conn->prepared_integers);
      if (c->conn->prepared_strings) apr_array_clear(c->conn->prepared_strings);
      if (uncommitted) sqlDBExecScrt(scratch, c->conn, "PRAGMA read_uncommitted = 0;", nullptr);
      rows = std::move(proc_rows_);
      proc_rows_ = RowWriter{};
      params_ = nullptr;
    } else {
      c->busy = false;
      return Reply{TK_SYS_NAK, FM_UNDEFINED, {}};
    }
    c->busy = false;
    // An unknown procedure is a request error (rc 2 would tell the driver
    // that its connection is gone).
    if (rc == -2 && token == TK_PERSIST_PROCEXEC) return error(token, 22, "Invalid procedure (PROCNAME parameter).");
    if (rc < 0) return error(token, token == TK_PERSIST_PROCEXEC ? -rc : rc, token == TK_PERSIST_PROCEXEC ? std::string(strerror(-rc)) : "Query execution internal error.");
    if (rc > 0) return error(token, rc, sqlDBGetError(c->conn, rc));
    if (rows.unfit)
      return error(token, 22, "Result holds a name or value that XML cannot carry (control or non-UTF-8 bytes).");
    return response(token, head(0, count) + rows.lines + closing_tag());
  }

  // Whether the procedure runs in read-uncommitted mode.
  bool read_uncommitted(const std::string& name) const {
    for (const SqlDBProcedure* p = setup_.procedures; p; p = reinterpret_cast<const SqlDBProcedure*>(p->link.next))
      if (p->read_uncommitted && name == p->name) return true;
    return false;
  }

  static const char* lookup(void* user, const char* name) {
    auto* self = static_cast<FakePersistence*>(user);
    auto it = self->params_->find(name);
    return it == self->params_->end() ? nullptr : it->second.c_str();
  }
  static void write_row_proc(void* user, SqlDBRow* row) { write_row(&static_cast<FakePersistence*>(user)->proc_rows_, row); }

  Setup setup_;
  apr_pool_t* pool_ = nullptr;
  std::vector<Conn> conns_;  // a Conn* is used only while one request is answered
  int init_answers_ = 0;
  int refusals_ = 0;
  bool go_away_ = false;
  std::map<int32_t, Forced> forced_;
  const std::map<std::string, std::string>* params_ = nullptr;
  RowWriter proc_rows_;
};

}  // namespace persistence_test

#endif
