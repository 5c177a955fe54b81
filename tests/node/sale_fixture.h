/*
 * The sale control on a real store node (store_node.h): the sample
 * deployment's persistence component and sale control bundles, listeners
 * played by the test component program, and the order services asked as
 * a front end would (XML requests to ORDERMGRn, located through the
 * hypervisor). Shared by the sale acceptance tests and the crash test.
 */
#ifndef QUENZO_TEST_SALE_FIXTURE_H
#define QUENZO_TEST_SALE_FIXTURE_H

#include <sqlite3.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "kitbag/cxx/xml.h"
#include "store_node.h"
#include "support/bus_request.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/tokens.h"

namespace sale_test {

// One reply of an order service: its code, message and body (the
// TabulonRSP element of an XML request), or arrived false.
struct Reply {
  bool arrived = false;
  int code = -1;
  std::string message;
  std::string body;
  std::string raw;
};

inline Reply parse_reply(const quenzo_test::Answer& a) {
  Reply r;
  r.raw = a.data;
  // Failures come with TK_SYS_NAK, in the same element.
  if (a.token != TK_SYS_ACK && a.token != TK_SYS_NAK) return r;
  static const std::regex head("<TabulonRSP rc=\"([0-9]+)\" msg=\"([^\"]*)\"(/>|>)");
  std::smatch m;
  if (!std::regex_search(a.data, m, head)) return r;
  r.arrived = true;
  r.code = std::stoi(m[1]);
  r.message = m[2];
  if (m[3] == ">") {
    const size_t start = static_cast<size_t>(m.position(0) + m.length(0));
    const size_t end = a.data.rfind("</TabulonRSP>");
    if (end != std::string::npos && end >= start) r.body = a.data.substr(start, end - start);
  }
  return r;
}

// An attribute's value in a text, or empty.
inline std::string attribute(const std::string& text, const std::string& name) {
  const std::regex value(" " + name + "=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(text, m, value) ? m[1].str() : std::string();
}

// The rows of a query on an SQLite file (columns joined with "|").
inline std::vector<std::string> file_rows(const std::string& file, const std::string& query) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    out.push_back("<cannot open " + file + ">");
    return out;
  }
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    out.push_back(std::string("<") + sqlite3_errmsg(db) + ">");
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (i) row += '|';
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// A bundle text without the named group (the first one of that name).
inline std::string without_group(std::string text, const std::string& name) {
  const size_t start = text.find("<group name=\"" + name + "\">");
  if (start == std::string::npos) return text;
  size_t at = start + 1;
  int depth = 1;
  while (depth > 0) {
    const size_t open = text.find("<group ", at);
    const size_t close = text.find("</group>", at);
    if (close == std::string::npos) return text;
    if (open != std::string::npos && open < close) {
      ++depth;
      at = open + 1;
    } else {
      --depth;
      at = close + 8;
    }
  }
  return text.erase(start, at - start);
}

class SaleNode : public quenzo_test::StoreNodeTest {
 protected:
  // A listener component (the test component program) subscribed to the
  // subjects, answering as the --answer entries say (their markup is
  // escaped for the bundle file); it records what it takes into `record`
  // when that is not empty.
  void add_listener(const std::string& name, const std::vector<std::string>& subjects,
                    const std::vector<std::string>& answers, const std::string& record = {}, int life_seconds = 600) {
    std::vector<std::string> args = {"--name", name};
    for (const std::string& s : subjects) args.insert(args.end(), {"--subscribe", s});
    for (const std::string& a : answers) args.insert(args.end(), {"--answer", kitbag::xml_escaped(a)});
    if (!record.empty()) args.insert(args.end(), {"--record", record});
    args.insert(args.end(), {"--exit-after", std::to_string(life_seconds)});
    add_bundle(name, quenzo_test::bundle_text(name, quenzo_test::program("test_component"), args));
  }

  // One XML request to an order service: the attributes of the Request
  // element.
  Reply order(const std::string& service, int32_t token, const std::string& attributes,
              int64_t timeout_usec = 120'000'000) const {
    const quenzo_test::Answer found = ask(TK_WARDEN_FIND_SERVICE, service, FM_STRING, 5'000'000);
    const std::vector<std::string> at = quenzo_test::split_params(found.data);
    if (found.token != TK_SYS_ACK || at.size() < 2) return {};
    return parse_reply(quenzo_test::ask(at[0], std::atoi(at[1].c_str()), token, "<Request " + attributes + "/>",
                                        FM_XML, timeout_usec, service.c_str()));
  }
  // Waits (bounded) until the service answers an order picture.
  bool wait_for_orders(const std::string& service, const std::string& posid,
                       std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    return quenzo_test::eventually(
        [&] { return order(service, TK_SLCTRL_OMGR_ORDERPICT, "posId=\"" + posid + "\"", 5'000'000).arrived; },
        limit, std::chrono::milliseconds(200));
  }

  // A statement list or query on an order database instance of the
  // persistence service ("0" is POS 1's, "1" POS 2's); its rows.
  std::vector<std::string> rows(const std::string& statement, const std::string& instance = "0") const {
    persistence_test::RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", instance).component("tester.(1:0x1)");
    const quenzo_test::Answer a = ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000);
    return persistence_test::response_rows(a.data);
  }
  int run_sql(const std::string& statement, const std::string& instance = "0") const {
    persistence_test::RequestDocument doc;
    doc.stmt(statement).element("INSTANCE", instance).component("tester.(1:0x1)");
    return persistence_test::response_rc(
        ask_service("Persistence", TK_PERSIST_QUERYEXEC, doc, FM_XML, 60'000'000).data);
  }
  // The order database file of the embedded POS 9.
  std::string pos9_orders() const { return datadir() + "/pos9/orderdb.db"; }
};

}  // namespace sale_test

#endif
