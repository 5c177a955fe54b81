// The launcher finds the update server: through a real hypervisor that
// runs `sower` and answers the multicast lookup, through announcements
// forged by the test (a service name in any case is taken, another name or
// another size is not), through wardens that answer the local lookup with
// an address of their own, and through a list whose first warden refuses
// every connection. Each case runs in a private network namespace with a
// multicast group and port of its own; the launcher runs in a node's
// working folder with a fake hypervisor and a fake file mover, and never
// sets the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kitbag/cxx/endian.h"
#include "launcher_node.h"
#include "linkwright/mc_msg.h"
#include "linkwright/mc_srv.h"
#include "node_harness.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/netns_guard.h"
#include "support/params.h"
#include "switchyard/tokens.h"
#include "update_server.h"

namespace {

using launcher_test::config_file;
using launcher_test::LauncherNode;
using quenzo_test::Group;
using namespace std::chrono_literals;

constexpr const char* kGroup = "225.9.8.7";
const std::string kBin = std::string("bin/") + launcher_test::kPlatform + "/";
constexpr uint32_t kQuerySize = 248;

// Answers every lookup query on the group with one announcement of the
// given service name, payload size and hypervisor port; records the
// queries.
class Announcer {
 public:
  Announcer(uint16_t port, std::string name, uint32_t size, uint32_t hypervisor_port)
      : port_(port), name_(std::move(name)), size_(size), hypervisor_port_(hypervisor_port) {
    int status = -1;
    server_ = mc_createsrv(kGroup, nullptr, port_, &Announcer::heard, this, &status);
    EXPECT_NE(server_, nullptr) << status;
  }
  ~Announcer() {
    if (server_) mc_freesrv(&server_);
  }
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  struct Query {
    int32_t arg1, arg2;
    std::string data;
  };
  std::vector<Query> queries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_;
  }

 private:
  static void heard(const mc_msg* message, const char* /*sender*/, apr_port_t /*port*/, void* user,
                    mc_msg** /*reply*/) {
    auto* self = static_cast<Announcer*>(user);
    if (message->code != 9) return;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->queries_.push_back({message->arg1, message->arg2, std::string(message->data, message->length)});
    }
    unsigned char data[kQuerySize] = {};
    std::snprintf(reinterpret_cast<char*>(data), 80, "%s", "storeA");
    kitbag::store_be32(data + 80, self->hypervisor_port_);
    std::snprintf(reinterpret_cast<char*>(data) + 84, 80, "%s", "SproutServer");
    std::snprintf(reinterpret_cast<char*>(data) + 164, 80, "%s", self->name_.c_str());
    kitbag::store_be32(data + 244, 15020);
    mc_msg* answer = mc_alloc(3, 0, 0, static_cast<int32_t>(self->size_), data, __FILE__, __LINE__);
    mc_sendto2(kGroup, self->port_, answer, 1000, nullptr);
    mc_release(&answer);
  }

  uint16_t port_;
  std::string name_;
  uint32_t size_;
  uint32_t hypervisor_port_;
  mc_srv* server_ = nullptr;
  mutable std::mutex lock_;
  std::vector<Query> queries_;
};

// A hypervisor that answers the local lookup of "SproutServer" with the
// address "0.0.0.0" and the update server's port.
class AnsweringHypervisor : public quenzo_test::FakeHypervisor {
 public:
  explicit AnsweringHypervisor(int server_port) {
    on(TK_WARDEN_QUERY_SERVICE, [server_port](const quenzo_test::Request& r) {
      if (r.payload != std::string("SproutServer", 13)) return quenzo_test::Reply::nak();
      return quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, quenzo_test::location("0.0.0.0", server_port)};
    });
  }
};

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    node_.fake_hypervisor();
    node_.fake_mover();
    node_.write("work/.sproutversion", "5");
    node_.write("repo/.sproutversion", "5");
    node_.write("repo/" + kBin + "prog", "prog\n", 0755);
    node_.write("repo/data/store1/notes.txt", "notes\n");
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- launcher log ----\n%s\n", node_.log().c_str());
  }

  // The configuration: node store1, no clock setting, the test's group and
  // port, and more elements.
  void configure(uint16_t mcport, const std::string& more = {}) {
    std::string text = config_file({{"NodeId", "store1"}, {"NoTimeSync", "1"}});
    text.insert(text.rfind("</SproutClient>"),
                "  <Multicast ip=\"" + std::string(kGroup) + "\" port=\"" + std::to_string(mcport) + "\"/>\n" + more);
    node_.config(text);
  }

  LauncherNode node_{GATHERER_PROGRAM};
};

TEST_F(Discovery, AHypervisorRunningSowerAnswersAndTheUpdateComesFromIt) {
  constexpr uint16_t kMcast = 7801;
  quenzo_test::WardenNode server;
  server.configure("storeA", {}, {Group{"Multicast", {{"Group", {kGroup}}, {"Port", {std::to_string(kMcast)}}}, {}}});
  server.add_bundle("sower", quenzo_test::config_text({
                                 Group{"Identification", {{"ComponentName", {"sower"}}}, {}},
                                 Group{"Process",
                                       {{"ExecutableModule", {"sower"}},
                                        {"InitialState", {"automatic"}},
                                        quenzo_test::Key{"Arguments", {}, true}},
                                       {}},
                                 Group{"SproutServer", {{"rootFolder", {node_.dir("repo")}}}, {}},
                             }));
  node_.write("repo/.sproutversion", "6");
  ASSERT_TRUE(server.start()) << server.output_tail();
  ASSERT_TRUE(server.wait_for_service("SproutServer")) << server.log();
  configure(kMcast);

  const quenzo_test::ChildResult r = node_.run({}, 60s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(node_.log().find("Sprout Server found on: 127.0.0.1:14000"), std::string::npos);
  // Staged from sower's repository, handed to the mover.
  EXPECT_EQ(node_.read("updates/bin/prog"), "prog\n");
  EXPECT_EQ(node_.read("updates/data/notes.txt"), "notes\n");
  EXPECT_FALSE(node_.mover_args().empty());
  EXPECT_NE(node_.config().find("<SproutServerWARDEN>127.0.0.1:14000</SproutServerWARDEN>"), std::string::npos)
      << node_.config();
  EXPECT_EQ(node_.read("log/clock.record"), "") << "NoTimeSync";
  EXPECT_EQ(server.client({"--stop"}).status, 0);
  EXPECT_EQ(server.wait_exit(), 0);
}

struct AnnouncementCase {
  const char* name;
  std::string service;
  uint32_t size;
  bool taken;
};

TEST_F(Discovery, OnlyAnAnnouncementOfTheUpdateServerIsTaken) {
  const std::vector<AnnouncementCase> cases = {
      {"the name in lower case", "sproutserver", 248, true},
      {"another service", "SproutServerX", 248, false},
      {"a peer announcement's size", "SproutServer", 84, false},
  };
  uint16_t mcport = 7810;
  for (const AnnouncementCase& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherNode node(GATHERER_PROGRAM);
    node.fake_hypervisor();
    node.fake_mover();
    node.write("work/.sproutversion", "5");
    node.write("repo/.sproutversion", "5");
    node.write("repo/" + kBin + "prog", "prog\n");
    node.write("repo/data/store1/notes.txt", "notes\n");
    sprout_test::ScriptedUpdateServer updates(node.dir("repo"));
    AnsweringHypervisor hypervisor(updates.port());
    Announcer announcer(++mcport, c.service, c.size, static_cast<uint32_t>(hypervisor.port()));
    std::string text = config_file({{"NodeId", "store1"}, {"NoTimeSync", "1"}});
    text.insert(text.rfind("</SproutClient>"),
                "  <Multicast ip=\"" + std::string(kGroup) + "\" port=\"" + std::to_string(mcport) + "\"/>\n");
    node.config(text);

    const auto began = std::chrono::steady_clock::now();
    const std::unique_ptr<quenzo_test::Child> launcher = node.spawn({});
    if (c.taken) {
      EXPECT_EQ(launcher->exit_code(60s), 0);
      EXPECT_NE(node.log().find("Sprout Server found on: 127.0.0.1:" + std::to_string(hypervisor.port())),
                std::string::npos);
      // The update server at the answering warden's address and the port
      // of its answer.
      EXPECT_EQ(updates.count(TK_SPROUT_GETVERSION), 1u);
      EXPECT_EQ(node.hypervisor_starts().size(), 1u);
      EXPECT_NE(node.config().find("<SproutServerWARDEN>127.0.0.1:" + std::to_string(hypervisor.port())),
                std::string::npos)
          << node.config();
    } else {
      ASSERT_TRUE(node.log_count("Could not find any Hypervisor running Sprout Server.", 1, 20s));
      EXPECT_GE(quenzo_test::seconds_since(began), 9.5) << "the search waits its 10 s";
      EXPECT_EQ(hypervisor.count(), 0u);
      EXPECT_TRUE(node.hypervisor_starts().empty());
      launcher->kill_now();
    }
    // The query: code 9, arguments 0 and 0, 248 bytes: the node id, and
    // the service name at 164.
    const std::vector<Announcer::Query> queries = announcer.queries();
    ASSERT_FALSE(queries.empty());
    std::string expected(kQuerySize, '\0');
    expected.replace(0, 6, "store1");
    expected.replace(164, 12, "SproutServer");
    EXPECT_EQ(queries[0].data, expected);
    EXPECT_EQ(queries[0].arg1, 0);
    EXPECT_EQ(queries[0].arg2, 0);
  }
}

TEST_F(Discovery, AWardenAnsweringWithItsOwnAddressLeadsToTheServerAtTheWardensAddress) {
  sprout_test::ScriptedUpdateServer updates(node_.dir("repo"));
  AnsweringHypervisor hypervisor(updates.port());
  configure(7820, "  <SproutServerWARDEN>127.0.0.1:" + std::to_string(hypervisor.port()) + "</SproutServerWARDEN>\n");
  const quenzo_test::ChildResult r = node_.run({}, 60s);
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(hypervisor.count(TK_WARDEN_QUERY_SERVICE), 1u);
  EXPECT_EQ(hypervisor.requests(TK_WARDEN_QUERY_SERVICE)[0].format, FM_STRING);
  EXPECT_EQ(updates.count(TK_SPROUT_GETVERSION), 1u);
  EXPECT_EQ(node_.hypervisor_starts().size(), 1u);
}

TEST_F(Discovery, AWardenThatRefusesIsAskedElevenTimesASecondApartBeforeTheNext) {
  sprout_test::ScriptedUpdateServer updates(node_.dir("repo"));
  AnsweringHypervisor hypervisor(updates.port());
  // Nothing listens on port 9 in the namespace.
  configure(7830, "  <SproutServerWARDEN>127.0.0.1:9</SproutServerWARDEN>\n  <SproutServerWARDEN>127.0.0.1:" +
                      std::to_string(hypervisor.port()) + "</SproutServerWARDEN>\n");
  const auto began = std::chrono::steady_clock::now();
  const std::unique_ptr<quenzo_test::Child> launcher = node_.spawn({});
  ASSERT_TRUE(hypervisor.wait_for(TK_WARDEN_QUERY_SERVICE, 1, 30s));
  const double asked_second = quenzo_test::seconds_since(began);
  EXPECT_EQ(launcher->exit_code(30s), 0);
  EXPECT_GE(asked_second, 9.5);
  const std::string log = node_.log();
  EXPECT_EQ(LauncherNode::count(log, "MB_SendMessage failed with status: "), 10u) << log;
  for (int left = 10; left >= 1; --left)
    EXPECT_NE(log.find("Retries left: " + std::to_string(left) + "."), std::string::npos) << left;
  EXPECT_EQ(updates.count(TK_SPROUT_GETVERSION), 1u);
}

// A slave whose "./wardenudp.cfg" begins with "1" asks each warden 4 times
// and gives up once a walk ends more than 5 s after it began; the search
// between the walks finds the same dead warden again, which is not listed
// twice, in this pass or the next.
TEST_F(Discovery, ASlaveSearchesBrieflyAndRepeatedSearchesListAWardenOnce) {
  constexpr uint16_t kMcast = 7840;
  Announcer announcer(kMcast, "SproutServer", 248, 9);  // a warden at 127.0.0.1:9, where nothing listens
  node_.fake_hypervisor({"200", "0"});
  node_.write("work/wardenudp.cfg", "1\n");
  configure(kMcast, "  <HypervisorType>slave</HypervisorType>\n");
  const quenzo_test::ChildResult r = node_.run({}, 60s);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string log = node_.log();
  // Two passes, each: a walk, a search, a walk; each walk asks 4 times.
  EXPECT_EQ(LauncherNode::count(log, "Could not locate SproutServer - retrying"), 2u) << log;
  EXPECT_EQ(LauncherNode::count(log, "Retries left: 3."), 4u) << log;
  EXPECT_EQ(LauncherNode::count(log, "Retries left: 1."), 4u) << log;
  EXPECT_EQ(LauncherNode::count(log, "Retries left: 4."), 0u) << log;
  EXPECT_EQ(node_.hypervisor_starts(),
            (std::vector<std::string>{"start 1: --service --type slave --data ../data",
                                      "start 2: --service --type slave --data ../data"}));
  EXPECT_EQ(LauncherNode::count(node_.config(), "<SproutServerWARDEN>127.0.0.1:9</SproutServerWARDEN>"), 1u)
      << node_.config();
  EXPECT_GE(announcer.queries().size(), 3u);
}

}  // namespace
