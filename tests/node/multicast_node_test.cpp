// Multicast between wardens against a real node: `warden --service` runs in
// the test's private network namespace with its own multicast group and
// port, and the test plays the other wardens of the store, forging their
// announcements with linkwright and listening on the group with a
// multicast server of its own. Every wait is bounded and polls for its
// outcome; the node is ended by its pid when a test fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linkwright/mc_msg.h"
#include "linkwright/mc_srv.h"
#include "node_harness.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/context.h"
#include "warden/announcements.h"

namespace {

using quenzo_test::Answer;
using quenzo_test::config_text;
using quenzo_test::event_values;
using quenzo_test::Group;
using quenzo_test::location;
using Node = quenzo_test::NodeTest;
using quenzo_test::run_child;

constexpr const char* kGroup = "225.7.7.7";
constexpr apr_port_t kMcastPort = 7788;
constexpr auto kPatience = std::chrono::seconds(20);

// Polls `done` every 100 ms until it holds or the patience runs out.
bool eventually(const std::function<bool()>& done) {
  return quenzo_test::eventually(done, kPatience, std::chrono::milliseconds(100));
}

// Multicasts one forged announcement to the node's group.
void forge(int code, const unsigned char* payload, int32_t size) {
  mc_msg* message = mc_alloc(code, 0, 0, size, payload, __FILE__, __LINE__);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(mc_sendto2(kGroup, kMcastPort, message, 1000, nullptr), 0);
  mc_release(&message);
}

void forge_peer(int code, const char* nodeid, uint32_t port) {
  unsigned char payload[PEER_ANNOUNCEMENT_SIZE];
  forge(code, payload, peer_announcement_encode(nodeid, port, payload));
}

void forge_service(int code, const char* nodeid, uint32_t port, const char* type, const char* name,
                   uint32_t serviceport) {
  unsigned char payload[SERVICE_ANNOUNCEMENT_SIZE];
  forge(code, payload, service_announcement_encode(nodeid, port, type, name, serviceport, payload));
}

// Everything heard on the group by the test's own multicast server.
class Listener {
 public:
  Listener() {
    int status = -1;
    server_ = mc_createsrv(kGroup, nullptr, kMcastPort, &Listener::heard, this, &status);
    EXPECT_NE(server_, nullptr) << status;
  }
  ~Listener() {
    if (server_) mc_freesrv(&server_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The first service announcement (code 3, 5 or 9) heard with the code
  // and name, when there is one.
  bool find_service(int code, const std::string& name, ServiceAnnouncement* out) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [c, payload] : heard_) {
      ServiceAnnouncement a;
      if (c == code && service_announcement_decode(payload.data(), static_cast<uint32_t>(payload.size()), &a) == 0 &&
          name == a.name) {
        *out = a;
        return true;
      }
    }
    return false;
  }
  bool find_peer(int code, const std::string& nodeid, PeerAnnouncement* out) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [c, payload] : heard_) {
      PeerAnnouncement a;
      if (c == code && peer_announcement_decode(payload.data(), static_cast<uint32_t>(payload.size()), &a) == 0 &&
          nodeid == a.nodeid) {
        *out = a;
        return true;
      }
    }
    return false;
  }

 private:
  static void heard(const mc_msg* message, const char* /*sender*/, apr_port_t /*port*/, void* user, mc_msg** /*reply*/) {
    auto* self = static_cast<Listener*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->heard_.emplace_back(message->code, std::string(message->data, message->length));
  }
  mc_srv* server_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<int, std::string>> heard_;
};

class MulticastNode : public Node {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    if (IsSkipped()) return;
    // The namespace routes the groups to lo without a source address, so
    // datagrams would leave from 0.0.0.0: give them the node's address, as
    // a real interface would.
    const quenzo_test::ChildResult routed =
        run_child({"/bin/sh", "-c", "ip route replace 224.0.0.0/4 dev lo src 127.0.0.1"}, std::chrono::seconds(10));
    ASSERT_EQ(routed.status, 0) << routed.output;
  }

  // The node's configuration: its multicast group and port, the heartbeat
  // and announcement frequencies.
  void configure(int hbfrequency, int frequency) {
    scratch().write("data/bundles/loader.cfg",
                   config_text({Group{"Identification",
                                      {{"NodeId", {"store1"}}, {"IP", {"127.0.0.1"}}, {"Port", {std::to_string(kPort)}}},
                                      {}},
                                Group{"Threadpool",
                                      {{"InitialThreadCount", {"2"}}, {"MaxThreadCount", {"8"}},
                                       {"IdleThreadCount", {"2"}}},
                                      {}},
                                Group{"Multicast",
                                      {{"Group", {kGroup}},
                                       {"Port", {std::to_string(kMcastPort)}},
                                       {"HBFrequency", {std::to_string(hbfrequency)}},
                                       {"Frequency", {std::to_string(frequency)}}},
                                      {}},
                                Group{"Nodes", {}, {}}}));
  }

  // A test component that answers the stop, with its record file; returns
  // the record's name.
  std::string add_component(const std::string& name, const std::vector<std::string>& extra = {}) {
    const std::string record = name + ".record";
    std::vector<std::string> args = {"--name", name, "--exit-after", "60", "--record", scratch().path() + "/" + record};
    args.insert(args.end(), extra.begin(), extra.end());
    add_bundle(name, quenzo_test::bundle_text(name, WARDEN_TEST_COMPONENT, args));
    return record;
  }

  bool record_has(const std::string& record, const std::string& text) { return file_has(record, text, kPatience); }
  std::string wardens() { return ask(TK_WARDEN_LISTWARDENS, "", FM_UNDEFINED).data; }
};

TEST_F(MulticastNode, AnAnnouncedPeerServiceIsFoundAndNoticedAndItsShutdownTakesItAway) {
  configure(0, 10);
  const std::string record = add_component("comp");
  start();
  ASSERT_TRUE(record_has(record, "start 1")) << scratch().read(record);

  forge_service(ANNOUNCE_SERVICE, "store2", 14500, "PT", "PEERSVC", 15555);
  Answer found;
  EXPECT_TRUE(eventually([&] {
    found = ask(TK_WARDEN_FIND_SERVICE, "PEERSVC", FM_STRING);
    return found.token == TK_SYS_ACK;
  }));
  EXPECT_EQ(found.data, location("127.0.0.1", 15555)) << "the peer's address and the announced port";
  EXPECT_EQ(ask(TK_WARDEN_QUERY_SERVICE, "PEERSVC", FM_STRING).token, TK_SYS_NAK) << "not a local service";
  EXPECT_NE(wardens().find("\t<hypervisor name=\"store2\" ip=\"127.0.0.1\" port=\"14500\" />\n"), std::string::npos)
      << wardens();
  // The running component is told within a monitor pass.
  EXPECT_TRUE(record_has(record, "TK_WARDEN_SERVICEONLINE 2 PEERSVC\\0PT\\0127.0.0.1\\015555\\0"))
      << scratch().read(record);

  forge_peer(ANNOUNCE_SHUTDOWN, "store2", 14500);
  EXPECT_TRUE(record_has(record, "TK_WARDEN_SERVICEOFFLINE 2 PEERSVC\\0PT\\0127.0.0.1\\015555\\0"))
      << scratch().read(record);
  EXPECT_EQ(wardens().find("store2"), std::string::npos) << wardens();
  EXPECT_EQ(ask(TK_WARDEN_FIND_SERVICE, "PEERSVC", FM_STRING).token, TK_SYS_NAK);
  stop();
}

TEST_F(MulticastNode, AnEventReachesTheListenerAPeerAnnouncedAndPeerNamesAreEscaped) {
  configure(0, 10);
  start();
  // The listener of the other node: a bus endpoint of the test's own.
  MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
  int status = -1;
  MB_Context* listener = MB_Initialize(own, "Remote", &status, __FILE__, __LINE__);
  MB_ReleaseService(own);
  ASSERT_NE(listener, nullptr) << status;
  forge_service(ANNOUNCE_SUBSCRIPTION, "st\"<2&", 14500, "", "NEWS", static_cast<uint32_t>(listener->port));
  // The node id of the peer is written escaped into the warden list.
  EXPECT_TRUE(eventually([&] {
    return wardens().find("\t<hypervisor name=\"st&quot;&lt;2&amp;\" ip=\"127.0.0.1\" port=\"14500\" />") !=
           std::string::npos;
  })) << wardens();

  EXPECT_EQ(ask(TK_EVT_EVENT, event_values("hello", "NEWS", false, 5), FM_PARAM).token, TK_SYS_ACK);
  MB_Message* delivered = nullptr;
  EXPECT_TRUE(eventually([&] {
    MB_Message* peek = MB_PeekMessage(listener, 0, 0, __FILE__, __LINE__);
    if (!peek) return false;
    MB_ReleaseMessage(peek);
    delivered = MB_GetMessage(listener, 0, 0, __FILE__, __LINE__);
    return true;
  }));
  if (delivered) {
    EXPECT_EQ(delivered->token, TK_EVT_EVENT);
    EXPECT_EQ(std::string(delivered->data, static_cast<size_t>(delivered->size)).substr(0, 11),
              std::string("hello\0NEWS\0", 11));
    MB_ReleaseMessage(delivered);
  }
  MB_Shutdown(listener);
  MB_Finalize(listener);
  stop();
}

TEST_F(MulticastNode, ALookupForARunningServiceIsAnsweredOnTheGroup) {
  // No repeated announcements: only the lookup makes the node announce.
  configure(0, 0);
  const std::string record = add_component("updater", {"--service", "UPDATES:UPD"});
  Listener listener;
  start();
  ASSERT_TRUE(record_has(record, "start 1")) << scratch().read(record);
  // The node announced its start-up on the group.
  PeerAnnouncement startup;
  EXPECT_TRUE(eventually([&] { return listener.find_peer(ANNOUNCE_STARTUP, "store1", &startup); }));
  EXPECT_EQ(startup.port, static_cast<uint32_t>(kPort));
  const quenzo_test::Listed updater = quenzo_test::listed(client({"--list"}).output, "updater");
  ASSERT_TRUE(updater.found);

  ServiceAnnouncement answer;
  EXPECT_FALSE(listener.find_service(ANNOUNCE_SERVICE, "UPDATES", &answer)) << "announced before it was asked";
  forge_service(ANNOUNCE_LOOKUP, "gatherer", 0, "", "UPDATES", 0);
  ASSERT_TRUE(eventually([&] { return listener.find_service(ANNOUNCE_SERVICE, "UPDATES", &answer); }));
  EXPECT_STREQ(answer.nodeid, "store1");
  EXPECT_EQ(answer.port, static_cast<uint32_t>(kPort));
  EXPECT_STREQ(answer.type, "UPD");
  EXPECT_EQ(answer.serviceport, static_cast<uint32_t>(updater.port));
  EXPECT_TRUE(log_has("Announcing service 'UPDATES' requested by: 'gatherer' (127.0.0.1)"));

  // The leave is announced at shut-down.
  stop();
  PeerAnnouncement leave;
  EXPECT_TRUE(eventually([&] { return listener.find_peer(ANNOUNCE_SHUTDOWN, "store1", &leave); }));
}

TEST_F(MulticastNode, ASilentPeerExpiresAfterMoreThanTwoHeartbeatPeriods) {
  configure(1, 10);
  start();
  const auto sent = std::chrono::steady_clock::now();
  forge_service(ANNOUNCE_SERVICE, "store2", 14500, "PT", "PEERSVC", 15555);
  ASSERT_TRUE(eventually([&] { return wardens().find("name=\"store2\"") != std::string::npos; })) << wardens();
  ASSERT_TRUE(eventually([&] { return wardens().find("name=\"store2\"") == std::string::npos; })) << wardens();
  EXPECT_GT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2)) << "dropped too early";
  EXPECT_TRUE(log_has("WARDEN node [store2] is outdated => "));
  stop();
}

TEST_F(MulticastNode, ARestartAnnouncementEndsTheNodeWith200AndAStoreWideRestartIsAnnounced) {
  configure(0, 10);
  Listener listener;
  start();
  forge_peer(ANNOUNCE_RESTART, "store2", 14500);
  EXPECT_EQ(wait_exit(), 200);

  // A store-wide restart requested from this node goes to every warden.
  start();
  EXPECT_EQ(ask(TK_WARDEN_GLOBALRESTART, "", FM_UNDEFINED).token, TK_SYS_ACK);
  EXPECT_EQ(wait_exit(), 200);
  PeerAnnouncement restart;
  EXPECT_TRUE(eventually([&] { return listener.find_peer(ANNOUNCE_RESTART, "store1", &restart); }));
  EXPECT_EQ(restart.port, static_cast<uint32_t>(kPort));
}

}  // namespace
