// Multicast between wardens without a network: the payloads are encoded
// and decoded in memory, and the server's callback `mcast` is called
// directly with forged messages on a test state. The state has no group
// and its announcer only records, so nothing is ever multicast here; the
// heartbeat tick is run without its send.
#include "multicast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "linkwright/mc_msg.h"
#include "peers.h"
#include "process.h"
#include "support/log_capture.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using quenzo_test::LogCapture;
using warden_test::StateGuard;

// This warden and the peer node2 use the same bus port here. The callback recognises its own
// datagrams by node id and bus port together, so the tests vary one of the two at a time.
constexpr uint32_t kOwnPort = 14000;

// Follows the list link to the next item. The cast from the link pointer to the item holds only
// while `links` is the first member of T, as the link's address is then also the item's address.
template <typename T>
T* next_of(T* item) {
  return reinterpret_cast<T*>(item->links.next);
}

// The string takes the length the encoder returned, not strlen, so the zero padding and the binary
// port inside the payload survive.
std::string peer_payload(const char* nodeid, uint32_t port) {
  unsigned char bytes[PEER_ANNOUNCEMENT_SIZE];
  const int32_t size = peer_announcement_encode(nodeid, port, bytes);
  return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
}

// The payload has no field for the service's address. `port` is the bus port of the announcing
// warden, `serviceport` the port of the service. A subscription uses the same layout, with the
// subject as name and the listener's port as service port.
std::string service_payload(const char* nodeid, uint32_t port, const char* type, const char* name,
                            uint32_t serviceport) {
  unsigned char bytes[SERVICE_ANNOUNCEMENT_SIZE];
  const int32_t size = service_announcement_encode(nodeid, port, type, name, serviceport, bytes);
  return std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
}

// Builds the data of a service notice as the tests expect it: every value is followed by a NUL,
// the last one too. An empty value thus leaves a lone NUL, so {"KDS1", ""} gives "KDS1" and two
// NULs, and the fields keep their positions.
std::string nul_joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    out += v;
    out.push_back('\0');
  }
  return out;
}

// An 80-byte text field and a 4-byte port make 84 bytes. The offsets are part of the wire format,
// so changing them would stop wardens with different builds from understanding each other.
TEST(AnnouncementPayload, PeerAnnouncementLayout) {
  const std::string p = peer_payload("store1", 14000);
  ASSERT_EQ(p.size(), 84u);
  EXPECT_EQ(p.substr(0, 7), std::string("store1\0", 7));
  // Starts at byte 6, the NUL right after "store1", and runs to byte 79, the end of the text
  // field.
  EXPECT_EQ(p.substr(6, 74), std::string(74, '\0')) << "zero-padded";
  // 14000 is 0x36B0, so the bytes are 00 00 36 B0. The length 4 must be given because the literal
  // starts with NULs and would otherwise make an empty string.
  EXPECT_EQ(p.substr(80), std::string("\x00\x00\x36\xb0", 4)) << "big-endian 14000";
  PeerAnnouncement a;
  ASSERT_EQ(peer_announcement_decode(p.data(), 84, &a), 0);
  EXPECT_STREQ(a.nodeid, "store1");
  EXPECT_EQ(a.port, 14000u);
}

// Three 80-byte texts and two 4-byte numbers make 248 bytes: node id at 0, bus port at 80, type at
// 84, name at 164, service port at 244. The service port 0x01020304 has four different bytes, so
// any swapped pair would show.
TEST(AnnouncementPayload, ServiceAnnouncementLayout) {
  const std::string p = service_payload("store1", 14000, "SALECTRL", "ORDERMGR1", 0x01020304);
  ASSERT_EQ(p.size(), 248u);
  EXPECT_EQ(p.substr(80, 4), std::string("\x00\x00\x36\xb0", 4));
  EXPECT_EQ(p.substr(84, 9), std::string("SALECTRL\0", 9));
  EXPECT_EQ(p.substr(164, 10), std::string("ORDERMGR1\0", 10));
  // The name starts at 164 and takes nine characters and a NUL, so the padding begins at 174 and
  // fills the 70 bytes up to the service port at 244.
  EXPECT_EQ(p.substr(174, 70), std::string(70, '\0'));
  EXPECT_EQ(p.substr(244), std::string("\x01\x02\x03\x04", 4));
  ServiceAnnouncement a;
  ASSERT_EQ(service_announcement_decode(p.data(), 248, &a), 0);
  EXPECT_STREQ(a.nodeid, "store1");
  EXPECT_EQ(a.port, 14000u);
  EXPECT_STREQ(a.type, "SALECTRL");
  EXPECT_STREQ(a.name, "ORDERMGR1");
  EXPECT_EQ(a.serviceport, 0x01020304u);
}

// A field holds 80 bytes including its NUL, so 79 characters of the 200 remain and the service
// port behind the name is not overwritten. A NULL text is encoded like an empty one.
TEST(AnnouncementPayload, TextsAreCutTo79CharactersAndNullTextsAreEmpty) {
  const std::string long_name(200, 'n');
  const std::string p = service_payload(nullptr, 1, nullptr, long_name.c_str(), 2);
  ServiceAnnouncement a;
  ASSERT_EQ(service_announcement_decode(p.data(), 248, &a), 0);
  EXPECT_STREQ(a.nodeid, "");
  EXPECT_STREQ(a.type, "");
  EXPECT_EQ(std::string(a.name), std::string(79, 'n'));
  EXPECT_EQ(a.serviceport, 2u);
}

TEST(AnnouncementPayload, MalformedPayloadsAreRefused) {
  PeerAnnouncement peer;
  ServiceAnnouncement service;
  const std::string p = peer_payload("node", 1);
  const std::string s = service_payload("node", 1, "T", "N", 2);
  // The size must match exactly; a longer payload is refused like a shorter one. The buffer holds
  // only 84 bytes, so for 85 and 248 the size has to be checked before anything is read from it.
  for (uint32_t size : {0u, 83u, 85u, 248u}) {
    EXPECT_EQ(peer_announcement_decode(p.data(), size, &peer), SE_BADPARAM) << size;
  }
  // 84 is the right size for a peer payload but not for a service payload, so one kind cannot pass
  // for the other.
  for (uint32_t size : {0u, 84u, 247u}) EXPECT_EQ(service_announcement_decode(s.data(), size, &service), SE_BADPARAM);
  EXPECT_EQ(peer_announcement_decode(nullptr, 84, &peer), SE_BADPARAM);
  EXPECT_EQ(peer_announcement_decode(p.data(), 84, nullptr), SE_BADPARAM);
  // A text field without its NUL: each of the three fields in turn.
  std::string unterminated = p;
  // Fills the whole text field but leaves the port bytes alone, so the missing NUL is the only
  // reason to refuse the payload.
  std::memset(unterminated.data(), 'x', 80);
  EXPECT_EQ(peer_announcement_decode(unterminated.data(), 84, &peer), SE_BADPARAM);
  // The offsets of node id, type and name. Each round starts from a fresh copy, so just one field
  // is broken at a time.
  for (size_t field : {0u, 84u, 164u}) {
    std::string broken = s;
    std::memset(broken.data() + field, 'x', 80);
    EXPECT_EQ(service_announcement_decode(broken.data(), 248, &service), SE_BADPARAM) << field;
  }
  // 79 characters and the NUL in the last byte are fine.
  std::string full = p;
  // Byte 79 keeps the zero the encoder put there, which is the terminator the decoder looks for.
  std::memset(full.data(), 'y', 79);
  ASSERT_EQ(peer_announcement_decode(full.data(), 84, &peer), 0);
  EXPECT_EQ(std::string(peer.nodeid), std::string(79, 'y'));
}

// What the state's announcer was handed.
struct Recorded {
  int type = 0;
  // The service name, the looked-up name or the subject, depending on `type`; empty for the other
  // types.
  std::string name;
  // Listener ports in list order, filled only for ANNOUNCE_SUBSCRIPTION.
  std::vector<int32_t> listeners;
};

// The announcer is a plain function pointer and gets no argument for the test's own data, so it
// finds the running fixture's vector here. It is set in SetUp and NULL between tests.
std::vector<Recorded>* g_recorded = nullptr;

// Casts `what` according to `type`, following the contract of announce. Names and ports are
// copied, so a record stays valid when the service or subscription it describes changes or goes
// away later.
void record_announcement(WardenState* /*state*/, int type, const void* what) {
  Recorded r;
  r.type = type;
  if (type == ANNOUNCE_SERVICE) r.name = static_cast<const ServiceEntry*>(what)->name;
  if (type == ANNOUNCE_LOOKUP) r.name = static_cast<const char*>(what);
  if (type == ANNOUNCE_SUBSCRIPTION) {
    const auto* subscription = static_cast<const EventSubscription*>(what);
    r.name = subscription->subject;
    for (EventListener* l = subscription->listeners; l; l = next_of(l)) r.listeners.push_back(l->port);
  }
  g_recorded->push_back(r);
}

// Fixture with a state that acts as the warden node1 at 10.0.0.1. Messages go in through deliver,
// and their effects are read back from the peer list, the notice list, the recorded announcements
// and the reply. The lists are read without locks, so helpers must not run while another thread
// changes the state.
class Mcast : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(state_.state, nullptr);
    ASSERT_EQ(warden_set_text(&state_->nodeid, "node1"), 0);
    // Two ids are kept because the slave fallback changes only the current one: after a duplicate
    // it is node1_slave.
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
    ASSERT_EQ(warden_set_text(&state_->address, "10.0.0.1"), 0);
    state_->port = kOwnPort;
    // Seconds between heartbeats; a peer silent for more than twice this, 10 seconds, is dropped
    // by the tick.
    state_->hbfreq = 5;
    g_recorded = &recorded_;
    state_->announcer = record_announcement;
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so recorded_ goes before state_. Unhooking the
    // announcer here keeps anything that runs while the state is torn down from writing to the
    // dead vector.
    state_->announcer = nullptr;
    g_recorded = nullptr;
  }

  // Hands one forged message to the callback; returns its reply (the
  // caller's, or NULL).
  mc_msg* deliver(int code, const std::string& payload, const char* sender) {
    mc_msg* message =
        mc_alloc(code, 0, 0, static_cast<int32_t>(payload.size()), payload.data(), __FILE__, __LINE__);
    mc_msg* reply = nullptr;
    // 7777 is the port the datagram came from, deliberately different from the bus port in the
    // payload. A peer recorded with port 14000 therefore shows that the payload's port was taken.
    mcast(message, sender, 7777, state_.state, &reply);
    // The message is gone once the callback has returned, so whatever the callback keeps in the
    // state must be its own copy. A reply, by contrast, belongs to the caller, who must release
    // it.
    mc_release(&message);
    return reply;
  }
  void deliver_noreply(int code, const std::string& payload, const char* sender) {
    mc_msg* reply = deliver(code, payload, sender);
    EXPECT_EQ(reply, nullptr) << "code " << code;
    // An unexpected reply fails the check above but is still released, so a failing test does not
    // leak it.
    if (reply) mc_release(&reply);
  }

  // The pointers lead into the live list. They go stale as soon as a later message, a tick or a
  // release removes the peer, so the tests call this again after such a step.
  std::vector<WardenPeer*> peers() {
    std::vector<WardenPeer*> out;
    for (WardenPeer* p = state_->peers; p; p = next_of(p)) out.push_back(p);
    return out;
  }
  std::vector<std::pair<int32_t, std::string>> notices() {
    std::vector<std::pair<int32_t, std::string>> out;
    // The size is passed on because the data contains NULs between its fields; reading it as a C
    // string would end after the service name.
    for (PendingNotice* n = state_->notices; n; n = next_of(n)) out.emplace_back(n->token, std::string(n->data, n->size));
    return out;
  }
  void clear_notices() {
    while (state_->notices) {
      PendingNotice* n = state_->notices;
      // Cutting the head moves state_->notices on to the next notice, which is what ends the loop.
      // The cut must come before the frees, as it still uses the links of `n`.
      ll_cut(&state_->notices, n);
      sys_free(n->data);
      sys_free(n);
    }
    // The count is kept separately from the list, so emptying the list by hand must reset it too.
    state_->noticecount = 0;
  }
  // A table entry with services, running or not.
  ProcessEntry* entry(const char* name, int32_t status, const std::vector<std::string>& services) {
    auto* e = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
    e->name = sys_strdup(name, nullptr, __FILE__, __LINE__);
    e->address = sys_strdup("10.0.0.1", nullptr, __FILE__, __LINE__);
    e->port = 15000;
    e->status = status;
    for (const std::string& s : services) addservice(&e->services, "T", s.c_str(), e->address, e->port);
    ll_insert(&state_->processes, nullptr, e);
    return e;
  }

  StateGuard state_;
  std::vector<Recorded> recorded_;
};

TEST_F(Mcast, AServiceAnnouncementAddsThePeerAndQueuesOneOnlineNotice) {
  // One datagram does three things: it creates the unknown peer, records the service under it, and
  // queues a notice that the service is online.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "SALECTRL", "ORDERS", 15001), "10.0.0.2");
  const std::vector<WardenPeer*> list = peers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0]->name, "node2");
  EXPECT_STREQ(list[0]->address, "10.0.0.2");
  EXPECT_EQ(list[0]->port, 14000);
  ASSERT_NE(list[0]->services, nullptr);
  EXPECT_STREQ(list[0]->services->name, "ORDERS");
  EXPECT_STREQ(list[0]->services->type, "SALECTRL");
  EXPECT_STREQ(list[0]->services->address, "10.0.0.2") << "the sender's address";
  EXPECT_EQ(list[0]->services->port, 15001);
  const auto queued = notices();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, TK_WARDEN_SERVICEONLINE);
  // The notice carries name, type, address and port in this order, with the port as decimal text.
  EXPECT_EQ(queued[0].second, nul_joined({"ORDERS", "SALECTRL", "10.0.0.2", "15001"}));

  // The same service at the same address and port changes nothing.
  clear_notices();
  // The name differs only in case and still counts as the same service, so there is neither a
  // second record nor a notice. A lookup, in contrast, compares names with case.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "SALECTRL", "orders", 15001), "10.0.0.2");
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(next_of(peers()[0]->services), nullptr);

  // Another port replaces the record and notifies.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "SALECTRL", "ORDERS", 15002), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  ServiceEntry* only = peers()[0]->services;
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(next_of(only), nullptr);
  EXPECT_EQ(only->port, 15002);
  // The list was empty after the repeated announcement, so this one notice comes from the port
  // change alone. Replacing a service queues no offline notice for the old port.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].second, nul_joined({"ORDERS", "SALECTRL", "10.0.0.2", "15002"}));

  // A second service of the peer, an empty type, and a renamed node.
  clear_notices();
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2b", 14000, "", "KDS1", 15003), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_STREQ(peers()[0]->name, "node2b");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].second, nul_joined({"KDS1", "", "10.0.0.2", "15003"}));
  // The same node id at another address or bus port is another peer.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2b", 14001, "", "KDS1", 15003), "10.0.0.2");
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2b", 14000, "", "KDS1", 15003), "10.0.0.3");
  EXPECT_EQ(peers().size(), 3u);
}

// A service announced again at its address and port with another type (or
// without one) is recorded anew and notified, so that a lookup by type
// finds it under the type it has now; the same type changes nothing.
TEST_F(Mcast, AServiceAnnouncedAgainWithAnotherTypeIsRecordedAnew) {
  struct Step {
    const char* type;
    bool notified;
  };
  // In turn: a new service, the same again, a changed type, a dropped type, and no type again. The
  // last step makes sure that an empty type equals the missing type already recorded; otherwise
  // each repeat of an untyped service would notify again.
  const Step steps[] = {{"SALECTRL", true}, {"SALECTRL", false}, {"KDS", true}, {"", true}, {"", false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.type);
    clear_notices();
    deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, s.type, "ORDERS", 15001), "10.0.0.2");
    ASSERT_EQ(peers().size(), 1u);
    ServiceEntry* only = peers()[0]->services;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(next_of(only), nullptr);
    // A service without a type may be stored with a NULL type, which must not be handed to
    // std::string.
    EXPECT_EQ(std::string(only->type ? only->type : ""), s.type);
    if (s.notified) {
      EXPECT_EQ(notices(), (std::vector<std::pair<int32_t, std::string>>{
                               {TK_WARDEN_SERVICEONLINE, nul_joined({"ORDERS", s.type, "10.0.0.2", "15001"})}}));
    } else {
      EXPECT_TRUE(notices().empty());
    }
  }
}

// A flood of forged announcements, without heartbeats to expire anything:
// ever new wardens, services of one warden, subjects of one warden. Each
// table stops at its bound (the wardens heard in a heartbeat are kept, the
// oldest forged ones go), the pending notices too, and a full table is
// reported once, not once per datagram.
TEST_F(Mcast, AFloodOfForgedAnnouncementsFillsEveryTableOnlyUpToItsBound) {
  state_->hbfreq = 0;
  LogCapture log;
  // A real peer that answered a heartbeat.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("real", 14000, "T", "REAL", 15000), "10.0.0.2");
  // The heartbeat answer marks this peer as heard. Without it the peer would be the oldest entry
  // and the first to go in the flood below.
  deliver_noreply(ANNOUNCE_HEARTBEAT_REPLY, peer_payload("real", 14000), "10.0.0.2");
  for (uint32_t i = 1; i <= 3000; ++i) {
    const std::string node = "forged" + std::to_string(i);
    // Each forged warden gets its own bus port, 20001 to 23000. With one address and one port they
    // would be a single peer that is renamed 3000 times, and the table would never fill.
    deliver_noreply(ANNOUNCE_SERVICE, service_payload(node.c_str(), 20000 + i, "T", "S", 15000), "10.0.0.66");
  }
  std::vector<WardenPeer*> list = peers();
  // The real peer and 1023 forged ones: forged1978 to forged3000 are exactly 1023 names.
  EXPECT_EQ(list.size(), 1024u);
  EXPECT_STREQ(list.front()->name, "real");
  EXPECT_STREQ(list.back()->name, "forged3000");
  EXPECT_STREQ(list[1]->name, "forged1978");  // the oldest forged ones went first
  EXPECT_EQ(log.count("Peer warden list full (1024 wardens)"), 1u) << log.text();
  // One notice for REAL and 3000 for the forged services. The sum leaves no room for offline
  // notices, so pushing a peer out of a full list queues none.
  EXPECT_EQ(state_->noticecount, 3001);

  // One peer, ever new service names: its oldest services go.
  for (uint32_t i = 1; i <= 1500; ++i) {
    const std::string name = "SVC" + std::to_string(i);
    // These go to the real peer, as address and bus port match. With REAL it is offered 1501
    // services; keeping the newest 1024 drops REAL and SVC1 to SVC476, so SVC477 comes first.
    deliver_noreply(ANNOUNCE_SERVICE, service_payload("real", 14000, "T", name.c_str(), 15000), "10.0.0.2");
  }
  WardenPeer* real = peers().front();
  ASSERT_STREQ(real->name, "real");
  std::vector<std::string> names;
  for (ServiceEntry* s = real->services; s; s = next_of(s)) names.emplace_back(s->name);
  ASSERT_EQ(names.size(), 1024u);
  EXPECT_EQ(names.front(), "SVC477");
  EXPECT_EQ(names.back(), "SVC1500");
  EXPECT_EQ(log.count("Services of a peer warden full (1024)"), 1u);
  // 4501 notices arose; the newest 4096 wait.
  EXPECT_EQ(state_->noticecount, 4096);
  // 3001 earlier notices and 1500 new ones make 4501, so the oldest 405 were dropped. The newest
  // notice must still stand at the end.
  const auto queued = notices();
  ASSERT_EQ(queued.size(), 4096u);
  EXPECT_EQ(queued.back().second, nul_joined({"SVC1500", "T", "10.0.0.2", "15000"}));
  EXPECT_EQ(log.count("Pending service notices full (4096)"), 1u);

  // One peer, ever new subjects: new listeners are refused once it has 1024.
  for (uint32_t i = 1; i <= 1500; ++i) {
    const std::string subject = "SUBJECT" + std::to_string(i);
    deliver_noreply(ANNOUNCE_SUBSCRIPTION, service_payload("real", 14000, "", subject.c_str(), 15000), "10.0.0.2");
  }
  // The bound counts listeners, not subjects; here every subject has one listener, so both numbers
  // agree. Unlike the other tables this one keeps its old entries and refuses new ones, hence
  // SUBJECT1024 is present and SUBJECT1025 is not.
  EXPECT_EQ(evt_listener_count(real->lock, real->subscriptions), 1024);
  EXPECT_NE(apr_hash_get(real->subscriptions, "SUBJECT1024", APR_HASH_KEY_STRING), nullptr);
  EXPECT_EQ(apr_hash_get(real->subscriptions, "SUBJECT1025", APR_HASH_KEY_STRING), nullptr);
  EXPECT_EQ(log.count("Subscriptions of a peer warden full (1024 listeners)"), 1u);
}

TEST_F(Mcast, OwnAnnouncementsAreIgnoredExceptResync) {
  // Gives the warden something to announce. Without a service, the start-up and list request below
  // would record nothing even if they were not ignored.
  entry("comp", PROCESS_RUNNING, {"SVC"});
  // Same node id (any case) and the own bus port: this warden itself.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("NODE1", kOwnPort, "T", "X", 1), "10.0.0.1");
  deliver_noreply(ANNOUNCE_SUBSCRIPTION, service_payload("node1", kOwnPort, "", "NEWS", 20001), "10.0.0.1");
  deliver_noreply(ANNOUNCE_STARTUP, peer_payload("node1", kOwnPort), "10.0.0.1");
  deliver_noreply(ANNOUNCE_LIST_REQUEST, peer_payload("node1", kOwnPort), "10.0.0.1");
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(recorded_.empty());

  // Another bus port is another warden.
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node1", kOwnPort + 1, "T", "X", 1), "10.0.0.1");
  ASSERT_EQ(peers().size(), 1u);
  deliver_noreply(ANNOUNCE_SHUTDOWN, peer_payload("node1", kOwnPort), "10.0.0.1");
  EXPECT_EQ(peers().size(), 1u) << "its own shutdown removes nothing";

  // Its own resync empties its own list.
  deliver_noreply(ANNOUNCE_RESYNC, peer_payload("node1", kOwnPort), "10.0.0.1");
  EXPECT_TRUE(peers().empty());
}

// Going offline is reported per service, in the order the services were announced, while the
// services of other peers are left alone.
TEST_F(Mcast, AShutdownRemovesThePeerAndQueuesOneOfflineNoticePerService) {
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "A", "ONE", 15001), "10.0.0.2");
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "B", "TWO", 15002), "10.0.0.2");
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node3", 14000, "C", "THREE", 15003), "10.0.0.3");
  clear_notices();
  // Another port of the same address is not that peer.
  deliver_noreply(ANNOUNCE_SHUTDOWN, peer_payload("node2", 14001), "10.0.0.2");
  EXPECT_EQ(peers().size(), 2u);
  EXPECT_TRUE(notices().empty());

  deliver_noreply(ANNOUNCE_SHUTDOWN, peer_payload("node2", 14000), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  EXPECT_STREQ(peers()[0]->name, "node3");
  const auto queued = notices();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], std::make_pair(TK_WARDEN_SERVICEOFFLINE, nul_joined({"ONE", "A", "10.0.0.2", "15001"})));
  EXPECT_EQ(queued[1], std::make_pair(TK_WARDEN_SERVICEOFFLINE, nul_joined({"TWO", "B", "10.0.0.2", "15002"})));
}

// The subject travels in the name field and the listener's port in the service port field; the
// listener's address is the sender's. Repeating the same address and port adds nothing, while a
// new port adds a second listener to the same subject.
TEST_F(Mcast, ASubscriptionAddsTheListenerToThePeersTable) {
  deliver_noreply(ANNOUNCE_SUBSCRIPTION, service_payload("node2", 14000, "", "NEWS", 20001), "10.0.0.2");
  deliver_noreply(ANNOUNCE_SUBSCRIPTION, service_payload("node2", 14000, "", "NEWS", 20001), "10.0.0.2");
  deliver_noreply(ANNOUNCE_SUBSCRIPTION, service_payload("node2", 14000, "", "NEWS", 20002), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  WardenPeer* peer = peers()[0];
  auto* subscription =
      static_cast<EventSubscription*>(apr_hash_get(peer->subscriptions, "NEWS", APR_HASH_KEY_STRING));
  ASSERT_NE(subscription, nullptr);
  std::vector<std::pair<std::string, int32_t>> listeners;
  for (EventListener* l = subscription->listeners; l; l = next_of(l)) listeners.emplace_back(l->address, l->port);
  EXPECT_EQ(listeners, (std::vector<std::pair<std::string, int32_t>>{{"10.0.0.2", 20001}, {"10.0.0.2", 20002}}));
  EXPECT_EQ(apr_hash_get(state_->subscriptions, "NEWS", APR_HASH_KEY_STRING), nullptr) << "not the local table";
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(recorded_.empty()) << "a peer's subscription is not announced again";
}

TEST_F(Mcast, AStartingWardenLearnsEveryLocalServiceAndSubject) {
  entry("one", PROCESS_RUNNING, {"A", "B"});
  entry("two", PROCESS_ENDED, {"C"});
  // Puts a listener directly into the local table. It must not show up in the answer to the list
  // request, but must in the answer to the start-up.
  ASSERT_EQ(evt_subscription(state_.state, state_->sublock, state_->subscriptions, 1, "NEWS", "10.0.0.1", 20001, 0), 0);
  LogCapture log;
  deliver_noreply(ANNOUNCE_LIST_REQUEST, peer_payload("node2", 14000), "10.0.0.2");
  ASSERT_EQ(recorded_.size(), 3u) << "a list request gets the services only";
  EXPECT_TRUE(log.contains("DEBUG", "hypervisor requesting list of services warden:node2 (ip:10.0.0.2 port:14000)"));
  recorded_.clear();
  deliver_noreply(ANNOUNCE_STARTUP, peer_payload("node2", 14000), "10.0.0.2");
  EXPECT_TRUE(log.contains("DEBUG", "hypervisor starting up warden:node2 (ip:10.0.0.2 port:14000)"));
  ASSERT_EQ(recorded_.size(), 4u);
  // Services come in table order, A and B of the running entry and then C of the ended one. Unlike
  // a lookup, this answer does not look at the entry's status.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorded_[i].type, ANNOUNCE_SERVICE);
    EXPECT_EQ(recorded_[i].name, std::string(1, static_cast<char>('A' + i))) << "whatever the entry's status";
  }
  EXPECT_EQ(recorded_[3].type, ANNOUNCE_SUBSCRIPTION);
  EXPECT_EQ(recorded_[3].name, "NEWS");
  // The announcer gets the whole subscription and sends one datagram per listener, so a single
  // call stands for the subject with its listeners.
  EXPECT_EQ(recorded_[3].listeners, std::vector<int32_t>{20001});
  EXPECT_TRUE(peers().empty()) << "a start-up announcement adds no peer";
}

TEST_F(Mcast, ALookupIsAnsweredForARunningProviderOnly) {
  entry("stopped", PROCESS_ENDED, {"UPDATES"});
  LogCapture log;
  deliver_noreply(ANNOUNCE_LOOKUP, service_payload("node2", 14000, "", "UPDATES", 0), "10.0.0.2");
  EXPECT_TRUE(recorded_.empty()) << "only a stopped entry offers it";
  entry("running", PROCESS_RUNNING, {"OTHER", "UPDATES"});
  deliver_noreply(ANNOUNCE_LOOKUP, service_payload("node2", 14000, "", "updates", 0), "10.0.0.2");
  EXPECT_TRUE(recorded_.empty()) << "the name is compared case-sensitively";
  // The running entry also offers OTHER, but only the service that was asked for is announced, not
  // everything the process provides.
  deliver_noreply(ANNOUNCE_LOOKUP, service_payload("node2", 14000, "", "UPDATES", 0), "10.0.0.2");
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].type, ANNOUNCE_SERVICE);
  EXPECT_EQ(recorded_[0].name, "UPDATES");
  EXPECT_TRUE(log.contains("DEBUG", "Announcing service 'UPDATES' requested by: 'node2' (10.0.0.2)"));
  EXPECT_TRUE(log.contains("DEBUG", "Finished announcing service 'UPDATES' requested by: 'node2' (10.0.0.2)"));
}

TEST_F(Mcast, ADuplicateLookupForThisNodeIdFromElsewhereIsAnswered) {
  LogCapture log;
  // The first lookup is this warden's own, known by its address, and the second asks about another
  // node id. Both must stay unanswered: answering its own lookup would make a warden see itself as
  // a duplicate. The payload carries port 0, so the decision rests on node id and address.
  deliver_noreply(ANNOUNCE_DUP_LOOKUP, peer_payload("node1", 0), "10.0.0.1");
  deliver_noreply(ANNOUNCE_DUP_LOOKUP, peer_payload("node7", 0), "10.0.0.7");
  EXPECT_TRUE(recorded_.empty());
  deliver_noreply(ANNOUNCE_DUP_LOOKUP, peer_payload("NODE1", 0), "10.0.0.7");
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].type, ANNOUNCE_DUP_FOUND);
  EXPECT_TRUE(log.contains("WARN", "LOOKUP from Sender Node:IP [NODE1:10.0.0.7] - this instance Node:IP [node1:10.0.0.1]"));
}

TEST_F(Mcast, ADuplicateAnswerStopsTheWardenOrCountsWithTheSlaveFallback) {
  // ondup 1 stands for the slave fallback being enabled. An answer from a duplicate raises it to
  // 2, which tells the waiting start-up check that one arrived; with 0 the answer sets `leave`
  // instead.
  state_->ondup = 1;
  deliver_noreply(ANNOUNCE_DUP_FOUND, peer_payload("node1", 0), "10.0.0.1");
  deliver_noreply(ANNOUNCE_DUP_FOUND, peer_payload("node9", 0), "10.0.0.9");
  EXPECT_EQ(state_->ondup, 1) << "its own address, or another node id";
  deliver_noreply(ANNOUNCE_DUP_FOUND, peer_payload("node1", 0), "10.0.0.9");
  EXPECT_EQ(state_->ondup, 2);
  EXPECT_EQ(state_->leave, 0);

  state_->ondup = 0;
  LogCapture log;
  deliver_noreply(ANNOUNCE_DUP_FOUND, peer_payload("Node1", 0), "10.0.0.9");
  EXPECT_EQ(state_->leave, 1);
  EXPECT_TRUE(log.contains("FATAL", "FOUND same node [Node1] at IP [10.0.0.9]"));
}

TEST_F(Mcast, HeartbeatsAreAnsweredAndRefreshThePeer) {
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "T", "S", 1), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  // Five seconds after the epoch, so far in the past that a refresh cannot be missed.
  peers()[0]->lastseen = 5;
  mc_msg* reply = deliver(ANNOUNCE_HEARTBEAT, peer_payload("node2", 14000), "10.0.0.2");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, ANNOUNCE_HEARTBEAT_REPLY);
  EXPECT_EQ(reply->arg1, 0);
  EXPECT_EQ(reply->arg2, 0);
  // The answer names the answering warden with its own bus port, not the one that asked.
  EXPECT_EQ(std::string(reply->data, reply->length), peer_payload("node1", kOwnPort));
  mc_release(&reply);
  const int64_t now = apr_time_sec(apr_time_now());
  // `now` is read after the callback ran, so the clock may have moved to the next second in
  // between; one second of slack covers that.
  EXPECT_GE(peers()[0]->lastseen, now - 1);

  // A reply refreshes too; an unknown sender adds no peer.
  peers()[0]->lastseen = 5;
  deliver_noreply(ANNOUNCE_HEARTBEAT_REPLY, peer_payload("node2", 14000), "10.0.0.2");
  EXPECT_GE(peers()[0]->lastseen, now - 1);
  deliver_noreply(ANNOUNCE_HEARTBEAT_REPLY, peer_payload("node3", 14000), "10.0.0.3");
  // An unknown warden gets its answer but is not listed. Peers enter the list through their
  // announcements, so a heartbeat alone does not make one.
  mc_msg* other = deliver(ANNOUNCE_HEARTBEAT, peer_payload("node3", 14000), "10.0.0.3");
  EXPECT_NE(other, nullptr);
  if (other) mc_release(&other);
  EXPECT_EQ(peers().size(), 1u);

  // Its own heartbeat is heard: no reply, the flags say so.
  state_->hbflags = HB_SENT | HB_MISSED1 | HB_MISSED2 | HB_NETDOWN;
  deliver_noreply(ANNOUNCE_HEARTBEAT, peer_payload("node1", kOwnPort), "10.0.0.1");
  // Hearing its own heartbeat clears the sent and missed flags and sets HB_HEARD, so 0x1E becomes
  // 0x11. HB_NETDOWN must stay: the next tick needs it together with HB_HEARD to see that the
  // network is back and to return a resync.
  EXPECT_EQ(state_->hbflags, HB_HEARD | HB_NETDOWN);
}

TEST_F(Mcast, AHeartbeatIsAnsweredWhileTheInstanceLockIsBusy) {
  mc_msg* first = deliver(ANNOUNCE_HEARTBEAT, peer_payload("node2", 14000), "10.0.0.2");
  ASSERT_NE(first, nullptr);
  mc_release(&first);
  // A component stop may hold the instance lock for seconds.
  WARDEN_LOCK(state_.state);
  auto answered = std::async(std::launch::async, [&] {
    mc_msg* reply = deliver(ANNOUNCE_HEARTBEAT, peer_payload("node2", 14000), "10.0.0.2");
    const bool ok = reply && std::string(reply->data, reply->length) == peer_payload("node1", kOwnPort);
    if (reply) mc_release(&reply);
    return ok;
  });
  const bool done = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The lock must be released before get below. If the callback did wait for it, get would block
  // for good instead of letting the test fail.
  WARDEN_UNLOCK(state_.state);
  EXPECT_TRUE(done) << "the heartbeat waited for the instance lock";
  EXPECT_TRUE(answered.get());
}

TEST_F(Mcast, MalformedDatagramsAreDroppedWithoutEffect) {
  // A running service makes wrongly accepted datagrams visible, since a start-up taken as valid
  // would then record an announcement.
  entry("comp", PROCESS_RUNNING, {"SVC"});
  std::string unterminated = service_payload("node2", 14000, "T", "S", 1);
  std::memset(unterminated.data() + 164, 'x', 80);
  struct Case {
    const char* what;
    int code;
    std::string payload;
  };
  // Each payload breaks one rule. 0x10000 + 14000 is 79536, which would turn into the plausible
  // port 14000 if cut to 16 bits before the range check. The overlong duplicate answer names this
  // warden's own id from another address, so accepting it would set `leave`.
  const std::vector<Case> cases = {
      {"service as a peer payload", ANNOUNCE_SERVICE, peer_payload("node2", 14000)},
      {"service one byte short", ANNOUNCE_SERVICE, service_payload("node2", 14000, "T", "S", 1).substr(0, 247)},
      {"subscription without data", ANNOUNCE_SUBSCRIPTION, ""},
      {"start-up as a service payload", ANNOUNCE_STARTUP, service_payload("node2", 14000, "T", "S", 1)},
      {"lookup as a peer payload", ANNOUNCE_LOOKUP, peer_payload("node2", 14000)},
      {"heartbeat one byte short", ANNOUNCE_HEARTBEAT, peer_payload("node2", 14000).substr(0, 83)},
      {"dup found one byte long", ANNOUNCE_DUP_FOUND, peer_payload("node1", 0) + "x"},
      {"a name without its NUL", ANNOUNCE_SERVICE, unterminated},
      {"a service port above 65535", ANNOUNCE_SERVICE, service_payload("node2", 14000, "T", "S", 70000)},
      {"a bus port above 65535", ANNOUNCE_SERVICE, service_payload("node2", 0x10000 + 14000, "T", "S", 1)},
      {"code 0", 0, peer_payload("node2", 14000)},
      {"code 6", 6, peer_payload("node2", 14000)},
      {"code 15", 15, service_payload("node2", 14000, "T", "S", 1)},
      {"a negative code", -3, peer_payload("node2", 14000)},
  };
  // The state is not reset between the cases, so an effect left by one makes the later ones fail
  // too; the first text printed names the culprit.
  for (const Case& c : cases) {
    deliver_noreply(c.code, c.payload, "10.0.0.2");
    EXPECT_TRUE(peers().empty()) << c.what;
    EXPECT_TRUE(notices().empty()) << c.what;
    EXPECT_TRUE(recorded_.empty()) << c.what;
    EXPECT_EQ(state_->leave, 0) << c.what;
  }
  // No state, a foreign user pointer, no message.
  mc_msg* reply = nullptr;
  mc_msg* message = mc_alloc(ANNOUNCE_RESYNC, 0, 0, 84, peer_payload("x", 1).data(), __FILE__, __LINE__);
  // Has the size and alignment of a state, so the callback may look into it without leaving the
  // block, but it was not set up as one and must be turned away.
  alignas(WardenState) unsigned char foreign[sizeof(WardenState)] = {};
  mcast(message, "10.0.0.2", 7777, nullptr, &reply);
  mcast(message, "10.0.0.2", 7777, foreign, &reply);
  mcast(nullptr, "10.0.0.2", 7777, state_.state, &reply);
  mcast(message, nullptr, 7777, state_.state, nullptr);
  mc_release(&message);
  EXPECT_EQ(reply, nullptr);
}

// Also serves as the plug-in handle: its address is a unique value that the callback must pass
// through unchanged.
int g_ioctl_size = 0;
std::string g_ioctl_data;
int record_ioctl(void* handle, const void* data, int size) {
  EXPECT_EQ(handle, &g_ioctl_size);
  g_ioctl_size = size;
  g_ioctl_data.assign(static_cast<const char*>(data), static_cast<size_t>(size));
  return 0;
}

TEST_F(Mcast, AnIoctlGoesToThePluginWith512Bytes) {
  // With no plug-in function set, the datagram is ignored.
  deliver_noreply(ANNOUNCE_IOCTL, "ignored without a plug-in", "10.0.0.2");
  state_->ldr_ioctl = record_ioctl;
  state_->ldr_handle = &g_ioctl_size;
  deliver_noreply(ANNOUNCE_IOCTL, "switch", "10.0.0.2");
  EXPECT_EQ(g_ioctl_size, ANNOUNCE_IOCTL_SIZE);
  // The payload has 6 bytes, so 506 zero bytes follow. A plug-in may thus read the full 512 bytes
  // whatever the sender put in.
  EXPECT_EQ(g_ioctl_data, "switch" + std::string(ANNOUNCE_IOCTL_SIZE - 6, '\0'));
  // Cleared before the fixture's state is torn down, because the handle is only the address of a
  // variable and not a loaded plug-in.
  state_->ldr_ioctl = nullptr;
  state_->ldr_handle = nullptr;
}

TEST_F(Mcast, ARestartAnnouncementMakesTheWardenSendItselfARestart) {
  // Port 0 leaves the choice of a free port to the system; the actual one is read from the context
  // afterwards.
  MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
  int status = -1;
  MB_Context* context = MB_Initialize(own, "Hypervisor", &status, __FILE__, __LINE__);
  MB_ReleaseService(own);
  ASSERT_NE(context, nullptr) << status;
  ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
  // The state now names this context as the warden's own address and port, so the request the
  // callback sends to itself arrives here and can be checked.
  state_->port = context->port;
  const uint32_t port = static_cast<uint32_t>(context->port);

  // Its own restart announcement is not for it.
  deliver_noreply(ANNOUNCE_RESTART, peer_payload("node1", port), "127.0.0.1");
  MB_Message* early = MB_PeekMessage(context, 0, 0, __FILE__, __LINE__);
  EXPECT_EQ(early, nullptr);
  MB_ReleaseMessage(early);

  // Runs on a second thread so that this one is free to receive the request and acknowledge it
  // while the callback is sending.
  auto sent = std::async(std::launch::async, [&] { deliver_noreply(ANNOUNCE_RESTART, peer_payload("node2", 14000), "10.0.0.2"); });
  MB_Message* request = nullptr;
  // Polls for up to 200 times 50 ms, 10 seconds. MB_GetMessage is called only after a peek found
  // something, so a request that does not come ends in the assertion below and not in an endless
  // wait.
  for (int i = 0; i < 200 && !request; ++i) {
    if (MB_Message* peek = MB_PeekMessage(context, 0, 0, __FILE__, __LINE__)) {
      MB_ReleaseMessage(peek);
      request = MB_GetMessage(context, 0, 0, __FILE__, __LINE__);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->token, TK_WARDEN_RESTART);
  EXPECT_EQ(request->size, 0);
  request->token = TK_SYS_ACK;
  MB_ReplyMessage(context, request, 0, FM_UNDEFINED, nullptr);
  // The sender must have finished before the context is shut down, since it talks to this context.
  EXPECT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  MB_Shutdown(context);
  MB_Finalize(context);
}

// ---- the heartbeat tick ----

class HeartbeatTick : public Mcast {
 protected:
  WardenPeer* peer(const char* name, int64_t seen_ago) {
    // Adds the peer directly, past the callback, so that its age can be chosen. The peers share
    // one address and port, which does not matter to the tick: it goes by lastseen.
    WardenPeer* p = addWarden(state_->pool, &state_->peers, name, "10.0.0.9", 14000);
    p->lastseen = apr_time_sec(apr_time_now()) - seen_ago;
    return p;
  }
  std::vector<std::string> peer_names() {
    std::vector<std::string> out;
    for (WardenPeer* p : peers()) out.emplace_back(p->name);
    return out;
  }
};

// With a frequency of 5 the limit is 10 seconds: 0 and 9 stay, 13 and 30 go. 9 leaves room for the
// clock to advance by one second before the tick reads it.
TEST_F(HeartbeatTick, APeerSilentForMoreThanTwoPeriodsIsDropped) {
  state_->hbfreq = 5;
  peer("fresh", 0);
  peer("nine", 9);
  peer("old", 13);
  peer("stale", 30);
  LogCapture log;
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
  EXPECT_EQ(peer_names(), (std::vector<std::string>{"fresh", "nine"}));
  EXPECT_TRUE(log.contains("DEBUG", "WARDEN node [old] is outdated => "));
  EXPECT_TRUE(log.contains("DEBUG", "WARDEN node [stale] is outdated => "));
  EXPECT_EQ(state_->hbflags & HB_SENT, HB_SENT);
}

TEST_F(HeartbeatTick, WithoutHeartbeatsNoPeerExpires) {
  // Twice a frequency of 0 is a limit of 0 seconds, by which almost every peer would be outdated.
  // The tick must skip the expiry altogether in this case.
  state_->hbfreq = 0;
  peer("static", 100000);
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
  EXPECT_EQ(peer_names(), std::vector<std::string>{"static"});
}

TEST_F(HeartbeatTick, TheFlagsAgeUntilTheNetworkIsDeclaredDownAndUpAgain) {
  state_->hbfreq = 5;
  // Never heard: the flags age and start again, the peers stay.
  peer("kept", 0);
  // The ticks give 0x02, 0x06, 0x0E and then 0x02 again. A warden that has not yet heard itself
  // cannot tell a lost network from one that never delivered its multicasts, so the count restarts
  // and the peers are kept.
  const int32_t expected[] = {HB_SENT, HB_SENT | HB_MISSED1, HB_SENT | HB_MISSED1 | HB_MISSED2, HB_SENT};
  for (int32_t flags : expected) {
    EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
    EXPECT_EQ(state_->hbflags, flags);
  }
  EXPECT_EQ(peer_names(), std::vector<std::string>{"kept"});

  // Heard once, then three ticks without hearing it: the network is down.
  deliver_noreply(ANNOUNCE_HEARTBEAT, peer_payload("node1", kOwnPort), "10.0.0.1");
  EXPECT_EQ(state_->hbflags, HB_HEARD);
  LogCapture log;
  // HB_HEARD makes the difference to the first half. Three silent ticks are still tolerated; the
  // fourth frees the peers and leaves HB_NETDOWN and HB_SENT, 0x12.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
  EXPECT_EQ(peer_names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
  EXPECT_TRUE(peers().empty());
  EXPECT_EQ(state_->hbflags, HB_NETDOWN | HB_SENT);
  EXPECT_TRUE(log.contains("DEBUG", "WARDEN node [node1] network went down! Cleaning internal WARDEN list to force a resync ..."));

  // Still down while it is not heard; heard again: a resync in place of
  // the heartbeat.
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
  deliver_noreply(ANNOUNCE_HEARTBEAT, peer_payload("node1", kOwnPort), "10.0.0.1");
  // The callback set HB_HEARD and left HB_NETDOWN; the tick sees both, clears HB_NETDOWN and
  // returns the resync once. The next tick returns a plain heartbeat again.
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_RESYNC);
  EXPECT_EQ(state_->hbflags, HB_HEARD | HB_SENT);
  EXPECT_TRUE(log.contains("DEBUG", "WARDEN node [node1] network went up! Force global WARDEN list resync ..."));
  EXPECT_EQ(multicast_heartbeat_tick(state_.state), ANNOUNCE_HEARTBEAT);
}

TEST_F(Mcast, AnnounceWithoutAGroupSendsNothingAndShutDownFreesPeersAndNotices) {
  // No group: announce returns at once (nothing could be sent anyway).
  announce(state_.state, ANNOUNCE_STARTUP, nullptr);
  deliver_noreply(ANNOUNCE_SERVICE, service_payload("node2", 14000, "T", "S", 1), "10.0.0.2");
  ASSERT_EQ(peers().size(), 1u);
  ASSERT_EQ(notices().size(), 1u);
  // Frees peers and notices in one call, so nothing of the multicast data is left for the rest of
  // the shut-down.
  multicast_release_peers(state_.state);
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(Mcast, TheDuplicateCheckRefusesALoopbackAddress) {
  ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
  LogCapture log;
  // The callback treats a duplicate answer from its own address as its own. Every host has the
  // same loopback address, so a real duplicate could not be told apart. The check therefore
  // refuses before it sends a lookup, which the empty record confirms.
  EXPECT_EQ(multicast_check_duplicates(state_.state), SE_BADPARAM);
  EXPECT_TRUE(log.contains("ERROR", "Invalid configuration 'Identification.CheckDupNodes' while using localhost as bind address."));
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(Mcast, TheDuplicateCheckBecomesASlaveAfterADuplicateAnswer) {
  state_->ondup = 1;
  state_->active = 1;
  // The answer arrives while the check waits (the announcer stands in for
  // the other warden).
  state_->announcer = [](WardenState* s, int type, const void*) {
    // The lambda captures nothing, as it must convert to the announcer's plain function type. It
    // reacts to the lookup only, so other announcements made by the check bring no answer.
    if (type != ANNOUNCE_DUP_LOOKUP) return;
    unsigned char bytes[PEER_ANNOUNCEMENT_SIZE];
    peer_announcement_encode("node1", 0, bytes);
    mc_msg* m = mc_alloc(ANNOUNCE_DUP_FOUND, 0, 0, PEER_ANNOUNCEMENT_SIZE, bytes, __FILE__, __LINE__);
    // The answer comes from another address than the state's, or it would be ignored. It is
    // delivered inside the check's own announcer call, so it is already counted when that call
    // returns.
    mcast(m, "10.0.0.5", 7777, s, nullptr);
    mc_release(&m);
  };
  EXPECT_EQ(multicast_check_duplicates(state_.state), 0);
  EXPECT_STREQ(state_->curnodeid, "node1_slave");
  EXPECT_EQ(state_->slave, 1);
  EXPECT_EQ(state_->active, 0);
  // The callback raised it from 1 to 2, and the check puts it back to 1 after using it.
  EXPECT_EQ(state_->ondup, 1);

  // Without the fallback the same answer ends the start with 2008.
  ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
  state_->ondup = 0;
  LogCapture log;
  EXPECT_EQ(multicast_check_duplicates(state_.state), SE_MB_DUPLICATED);
  EXPECT_TRUE(log.contains("ERROR", "Duplicate hypervisor node: node1. Exiting ..."));
}

}  // namespace
