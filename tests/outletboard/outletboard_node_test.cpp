// The store configuration service on a real store node: `warden` in a
// private network namespace, the sample deployment's `larder` with its
// agents, `outletboard` from the sample bundle and a test component that
// records DATAFILE_MODIFIED. The table after start and a change through
// the bus; then changes while the service, or the persistence component,
// is killed at random moments: every acknowledged change is what GET
// answers, what the file holds and what the table holds.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "almanac/cfgeasy.h"
#include "larder_node.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;

const std::vector<std::string> kKeys = {"Store.Id", "Currency.Code"};

class OutletboardNode : public persistence_test::LarderNodeTest {
 protected:
  void start_node() {
    record_ = scratch().file("events.txt");
    add_watcher({"DATAFILE_MODIFIED"}, record_);
    add_deployment_bundle("outletboard");
    start_sample();
    ASSERT_TRUE(node_.wait_for_service("StoreWideConfig", 60s)) << node_.output_tail();
    ASSERT_TRUE(quenzo_test::eventually([&] { return get("Store.Id").token == TK_SYS_ACK; }, 60s)) << node_.output_tail();
  }

  Answer get(const std::string& path) const {
    return ask_service("StoreWideConfig", TK_OUTLETBOARD_GET, path, FM_PARAM, 10'000'000);
  }
  Answer set(const std::string& path, const std::string& value, int64_t timeout = 30'000'000) const {
    return ask_service("StoreWideConfig", TK_OUTLETBOARD_SET, quenzo_test::params({path, value}, false), FM_PARAM,
                       timeout);
  }

  std::string bundle_file() const { return datadir() + "/bundles/outletboard/loader.cfg"; }

  // The first value of the published key as the bundle file holds it.
  std::string file_value(const std::string& path) const {
    int status = 0;
    almanac_config* config = almanac_Read(bundle_file().c_str(), &status);
    if (!config) return "<unreadable " + std::to_string(status) + ">";
    const std::string value = cfgeasy_GetKeyValue(config, ("PublishedConfiguration." + path).c_str(), "<none>");
    almanac_Release(config);
    return value;
  }

  // The published table: "path|value" rows in insertion order.
  std::vector<std::string> table() const {
    return persistence_test::response_rows(
        query("SELECT KeyPath, KeyValue FROM outletboard.Configuration ORDER BY rowid"));
  }
  std::string table_value(const std::string& path) const {
    for (const std::string& row : table())
      if (row.rfind(path + "|", 0) == 0) return row.substr(path.size() + 1);
    return "<none>";
  }

  // outletboard's pid from the component list (0 when it does not run).
  pid_t service_pid() {
    const quenzo_test::Listed entry = quenzo_test::listed(client({"--list"}).output, "outletboard");
    return entry.found && entry.status == 1 ? entry.pid : 0;
  }

  // Changes of increasing values to every key while `victim` gives a pid
  // to kill with SIGKILL: after every kill the killer waits until a change
  // was acknowledged again, then kills at a random moment. For each key:
  // the last value acknowledged and the values sent after it that got no
  // answer at all (any of them may have been applied before a kill).
  using Unanswered = std::map<std::string, std::set<std::string>>;
  template <typename Victim>
  void changes_under_kills(Victim victim, int rounds, std::map<std::string, std::string>* acked,
                           Unanswered* unanswered) {
    std::atomic<bool> done{false};
    std::atomic<int> acks_since_kill{0};
    std::atomic<int> kills{0};
    std::thread killer([&] {
      std::mt19937 random(12345);
      std::uniform_int_distribution<int> pause(0, 300);
      while (!done) {
        if (acks_since_kill == 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (done) break;
        if (const pid_t pid = victim(); pid > 0 && ::kill(pid, SIGKILL) == 0) {
          ++kills;
          acks_since_kill = 0;
        }
      }
    });
    for (int round = 1; round <= rounds; ++round) {
      for (const std::string& key : kKeys) {
        const std::string value = "v" + std::to_string(1000 + round);
        const Answer a = set(key, value, 20'000'000);
        if (a.token == TK_SYS_ACK) {
          (*acked)[key] = value;
          (*unanswered)[key].clear();
          ++acks_since_kill;
        } else if (!a.arrived) {
          (*unanswered)[key].insert(value);
          std::this_thread::sleep_for(20ms);  // the service is being restarted
        }
      }
    }
    done = true;
    killer.join();
    EXPECT_GT(kills.load(), 0);
  }

  // Every key: what GET answers, the file and the table agree, and they
  // hold the acknowledged value or that of a later change that got no
  // answer at all; never an older one nor one that was refused.
  void expect_durable(const std::map<std::string, std::string>& acked, const Unanswered& unanswered) {
    // The persistence component back (it is restarted when killed); the
    // first request after a failed change publishes the group again.
    ASSERT_TRUE(wait_for_persistence());
    for (const std::string& key : kKeys) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(acked.count(key)) << "no change was acknowledged";
      Answer now;
      ASSERT_TRUE(quenzo_test::eventually([&] { return (now = get(key)).token == TK_SYS_ACK; }, 60s));
      const std::string& last = acked.at(key);
      const auto maybe = unanswered.find(key);
      EXPECT_TRUE(now.data == last || (maybe != unanswered.end() && maybe->second.count(now.data)))
          << now.data << " acknowledged " << last;
      EXPECT_EQ(file_value(key), now.data);
      EXPECT_EQ(table_value(key), now.data);
    }
  }

  std::string record_;
};

TEST_F(OutletboardNode, PublishesThroughThePersistenceComponentAndAnnouncesAChange) {
  start_node();
  EXPECT_EQ(table(), (std::vector<std::string>{"Store.Id|1", "Store.Name|Sample store", "Store.Languages|en",
                                               "Currency.Code|EUR", "Currency.Decimals|2"}));
  EXPECT_EQ(get("Store.Languages").data, quenzo_test::params({"en", "fr"}, false));

  const Answer changed = set("Store.Name", "Corner store");
  EXPECT_EQ(changed.token, TK_SYS_ACK);
  EXPECT_EQ(table_value("Store.Name"), "Corner store");
  EXPECT_EQ(file_value("Store.Name"), "Corner store");
  // The event names the node and the bundle file the hypervisor handed the
  // service (its path as the hypervisor writes it).
  const std::regex event(R"re(TK_EVT_EVENT \d+ <Event subject="DATAFILE_MODIFIED" type="DATAFILE_MODIFIED">)re"
                         R"re(<DataFile node="store1" name="([^"]*/outletboard/loader\.cfg)"/></Event>\\0)re"
                         R"re(DATAFILE_MODIFIED\\0DATAFILE_MODIFIED\\0false\\00\\0-1\\0)re");
  std::smatch found;
  std::string text;
  EXPECT_TRUE(quenzo_test::eventually([&] {
    text = quenzo_test::read_text(record_);
    return std::regex_search(text, found, event);
  }, 20s)) << text;
  if (!found.empty()) {
    EXPECT_TRUE(std::filesystem::equivalent(found[1].str(), bundle_file())) << found[1];
  }

  // The service's own code logged no warning and no error (the driver
  // waits out the persistence component's start with a warning, and the
  // harness's probe of the service's port is a connection without data).
  const std::regex own(R"re(^<(WARN|ERROR|FATAL).*\[StoreWideConfig - \w+ - (main|publish|requests)\.cpp:)re");
  for (const std::string& line : log_lines("[StoreWideConfig - ")) EXPECT_FALSE(std::regex_search(line, own)) << line;
  // From the change on, nothing at all above INFO (the announcement's
  // exchange with the hypervisor included). The service's lines reach the
  // log through a pipe: a request after the change, logged in order after
  // it, tells that every line of the change is there.
  EXPECT_EQ(get("No.Such.Key").token, TK_SYS_NAK);
  ASSERT_TRUE(node_.log_has("Requested key is invalid or is not published [No.Such.Key]"));
  const std::vector<std::string> lines = log_lines("[StoreWideConfig - ");
  const auto change = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Published key [Store.Name] reset successfully") != std::string::npos;
  });
  ASSERT_NE(change, lines.end());
  const std::regex raised(R"re(^<(WARN|ERROR|FATAL))re");
  for (auto line = change; line != lines.end(); ++line) EXPECT_FALSE(std::regex_search(*line, raised)) << *line;
}

TEST_F(OutletboardNode, AcknowledgedChangesSurviveTheServiceBeingKilled) {
  start_node();
  std::map<std::string, std::string> acked;
  Unanswered unanswered;
  changes_under_kills([&] { return service_pid(); }, 40, &acked, &unanswered);
  expect_durable(acked, unanswered);
}

TEST_F(OutletboardNode, AChangeThePersistenceComponentCouldNotTakeChangesNothing) {
  start_node();
  std::map<std::string, std::string> acked;
  Unanswered unanswered;
  changes_under_kills([&] { return larder_pid(); }, 40, &acked, &unanswered);
  expect_durable(acked, unanswered);
}

}  // namespace
