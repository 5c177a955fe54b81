/*
 * The sale control on a real store node (store_node.h): the sample
 * deployment's persistence component and sale control bundles, listeners
 * played by the test component program, and the order services asked as
 * a front end would (XML requests to ORDERMGRn, located through the
 * hypervisor). Shared by the sale acceptance tests and the crash test.
 */
#ifndef QUENZO_TEST_SALE_FIXTURE_H
#define QUENZO_TEST_SALE_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

// A positive number from the environment, or the fallback.
inline int env_setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// What one front end (SaleNode::sell_orders) had acknowledged.
struct Acknowledged {
  std::vector<std::string> orders;                      // in the order they were made
  std::set<std::pair<std::string, std::string>> lines;  // (order, line number)
  std::set<std::string> paid;
  std::vector<std::chrono::steady_clock::time_point> successes;
  std::map<int, int> codes;           // reply code (-1: none) -> requests
  std::map<int, std::string> sample;  // reply code -> its first message
  int requests = 0;
  std::atomic<int> served{0};  // successes so far, for readers while the front end runs
  std::atomic<int> sold{0};    // sales answered 0, for readers while the front end runs
};

// Prints what each front end was answered (its requests, orders, payments,
// replies by code and each code's first message); the requests of all.
inline int print_acknowledged(const std::map<std::string, Acknowledged>& acks) {
  int requests = 0;
  for (const auto& [pos, ack] : acks) {
    requests += ack.requests;
    std::string codes;
    for (const auto& [code, n] : ack.codes) codes += " " + std::to_string(code) + ":" + std::to_string(n);
    std::printf("POS %s: %d requests, %zu orders, %zu paid; replies by code:%s\n", pos.c_str(), ack.requests,
                ack.orders.size(), ack.paid.size(), codes.c_str());
    for (const auto& [code, text] : ack.sample) std::printf("  code %d first: %s\n", code, text.c_str());
  }
  return requests;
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

  // The sample deployment's larder, with the connections a client left
  // idle (a killed sale control's) released after `seconds` instead of
  // the sample's 900.
  void add_deployment_larder(int inactive_seconds) {
    std::string larder = quenzo_test::deployment_bundle("larder");
    const std::string timeout = "<key name=\"inactivetimeout\"><string>900</string></key>";
    ASSERT_NE(larder.find(timeout), std::string::npos);
    larder.replace(larder.find(timeout), timeout.size(),
                   "<key name=\"inactivetimeout\"><string>" + std::to_string(inactive_seconds) + "</string></key>");
    add_bundle("larder", quenzo_test::renamed_bundle(larder, larder_name()));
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

  // A front end of the POS, until `stop`: one order after the other, three
  // sales (the first makes the order), the total and a cash payment of
  // the total; on any failure the order is given up (voided, whatever the
  // answer) and a new one begins. Every request takes one from `budget`;
  // what was answered 0 goes into `ack`.
  void sell_orders(const std::string& pos, Acknowledged& ack, const std::atomic<bool>& stop,
                   std::atomic<int>& budget) const {
    const std::string service = "ORDERMGR" + pos;
    const std::string posid = "posId=\"" + pos + "\"";
    const auto request = [&](int32_t token, const std::string& attributes) {
      --budget;
      ++ack.requests;
      Reply r = order(service, token, posid + " " + attributes, 20'000'000);
      if (r.code == 0) {
        ack.successes.push_back(std::chrono::steady_clock::now());
        ++ack.served;
      }
      if (ack.codes[r.code]++ == 0) ack.sample[r.code] = r.code < 0 ? r.raw.substr(0, 120) : r.message;
      return r;
    };
    const char* items[] = {"1001", "5001", "1102"};
    std::string current;  // the order the last sale went to
    while (!stop) {
      bool whole = true;
      for (const char* item : items) {
        const Reply sold =
            request(TK_SLCTRL_OMGR_DOSALE, std::string("itemId=\"") + item + "\" qty=\"1\" priceList=\"1\"");
        if (sold.code != 0) {
          whole = false;
          break;
        }
        ++ack.sold;
        // A sale on an order that is no longer in progress (its total
        // answered, its payment or void not) adds no line and names none.
        const std::string id = attribute(sold.body, "orderId");
        const std::string line = attribute(sold.body, "lineNumber");
        if (id.empty() || line.empty()) {
          whole = false;
          break;
        }
        if (current != id) {
          current = id;
          ack.orders.push_back(id);
        }
        ack.lines.insert({id, line});
      }
      if (whole) {
        const Reply total = request(TK_SLCTRL_OMGR_ORDERTOTAL, "");
        const std::string amount = attribute(total.body, "totalAmount");
        if (total.code == 0 && !amount.empty()) {
          const Reply paid = request(TK_SLCTRL_OMGR_DOTENDER, "tenderId=\"1\" amount=\"" + amount + "\"");
          if (paid.code == 0) {
            ack.paid.insert(current);
            continue;
          }
        }
      }
      if (stop) break;
      request(TK_SLCTRL_OMGR_VOIDORDER, "");
      // A POS that refuses at once is not asked again at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // What the front end of the POS had acknowledged is stored: each line
  // (in progress or stored), each payment (the order PAID); each of its
  // order ids is new to `ids` (no id served two orders).
  void expect_acknowledged_stored(const std::string& pos, const Acknowledged& ack, std::set<std::string>& ids) const {
    // The sold lines of an order in progress and of a stored one.
    const std::string lines_of_both_tables =
        "(SELECT OrderId, LineNumber FROM %CurrentOrderItem WHERE Level = '0' UNION "
        "SELECT OrderId, LineNumber FROM %OrderItem WHERE Level = '0')";
    const auto in_schema = [&](const std::string& schema) {
      return std::regex_replace(lines_of_both_tables, std::regex("%"), schema);
    };
    std::vector<std::string> stored_lines;
    std::vector<std::string> stored_paid;
    if (pos == "9") {
      stored_lines = file_rows(pos9_orders(), "SELECT OrderId || ':' || LineNumber FROM " + in_schema(""));
      stored_paid = file_rows(pos9_orders(), "SELECT OrderId FROM Orders WHERE StateId = 5");
    } else {
      const std::string instance = pos == "1" ? "0" : "1";
      stored_lines = rows("SELECT OrderId || ':' || LineNumber FROM " + in_schema("orderdb."), instance);
      stored_paid = rows("SELECT OrderId FROM orderdb.Orders WHERE StateId = 5", instance);
    }
    const std::set<std::string> lines(stored_lines.begin(), stored_lines.end());
    const std::set<std::string> paid(stored_paid.begin(), stored_paid.end());
    for (const auto& [order_id, line] : ack.lines)
      EXPECT_TRUE(lines.count(order_id + ":" + line)) << "POS " << pos << " order " << order_id << " line " << line;
    for (const std::string& order_id : ack.paid) EXPECT_TRUE(paid.count(order_id)) << "POS " << pos << " " << order_id;
    for (const std::string& order_id : ack.orders)
      EXPECT_TRUE(ids.insert(order_id).second) << "order id " << order_id << " given twice (POS " << pos << ")";
  }
};

}  // namespace sale_test

#endif
