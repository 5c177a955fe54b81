/*
 * The hypervisor's handling of the other wardens' multicast datagrams: a
 * sequence of announcements (well-formed ones from the encoders, and raw
 * bytes) from a few senders, this warden's own address among them, handed
 * to the server's callback one by one. After each:
 *   - the peer list holds each address and port once, within its bound,
 *     and every peer's services are its own address's, each name once;
 *   - the pending notices are counted right, within their bound, each an
 *     online or offline notice of four values ending with a port;
 *   - a service announced by another warden is then in its peer's list as
 *     announced, with its online notice last when one was queued; a warden
 *     that shut down is no longer listed; this warden's own announcements
 *     change no peer.
 * Leaks and memory faults are the sanitizers' to find.
 *
 * Input: datagrams, each a code byte, a sender byte, a form byte (the
 * high bit: raw bytes follow, their count in the low bits), then for the
 * encoders the node id (one byte chooses it), two port bytes, and for a
 * service payload the type, the name (up to 0x1F) and two port bytes.
 */
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "kitbag/cxx/list.h"
#include "linkwright/mc_msg.h"
#include "multicast.h"
#include "peers.h"
#include "switchyard/tokens.h"
#include "warden/announcements.h"
#include "warden_state.h"

namespace {

constexpr const char* kOwnAddress = "10.0.0.1";
constexpr uint32_t kOwnPort = 14000;
constexpr size_t kMaxPeers = 1024;
constexpr size_t kMaxNotices = 4096;

// The codes handed to the callback: every one but the restart, which
// would make the warden send itself a request over the network.
constexpr int kCodes[] = {ANNOUNCE_STARTUP,   ANNOUNCE_SHUTDOWN,   ANNOUNCE_SERVICE,        ANNOUNCE_LIST_REQUEST,
                          ANNOUNCE_SUBSCRIPTION, ANNOUNCE_RESYNC,  ANNOUNCE_LOOKUP,         ANNOUNCE_IOCTL,
                          ANNOUNCE_DUP_LOOKUP, ANNOUNCE_DUP_FOUND, ANNOUNCE_HEARTBEAT,      ANNOUNCE_HEARTBEAT_REPLY,
                          0,                   99};
constexpr const char* kSenders[] = {kOwnAddress, "10.0.0.2", "10.0.0.3", "10.0.0.02"};
constexpr const char* kNodes[] = {"node1", "node2", "NODE2", "node3", ""};

void ignore_announcement(WardenState*, int, const void*) {}

// Reads the input as it goes; missing bytes read as 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t port() {
    const uint32_t hi = byte();
    return (hi << 8) | byte();
  }
  std::string text(size_t most) {
    std::string out;
    while (at < size && out.size() < most && data[at] != 0x1F) out.push_back(static_cast<char>(data[at++]));
    if (at < size && data[at] == 0x1F) ++at;
    return out;
  }
};

std::vector<std::string> split_notice(const PendingNotice* n) {
  std::vector<std::string> out;
  std::string_view rest(n->data, static_cast<size_t>(n->size));
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    FUZZ_CHECK(nul != std::string_view::npos, "a notice value without its NUL");
    out.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return out;
}

void check_tables(WardenState* state) {
  std::set<std::pair<std::string, uint16_t>> seen;
  size_t peers = 0;
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) {
    ++peers;
    FUZZ_CHECK(p->address && seen.insert({p->address, p->port}).second, "a peer listed twice");
    std::set<std::string> names;
    for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(p->services)) {
      FUZZ_CHECK(s->name && s->address && std::strcmp(s->address, p->address) == 0,
                 "a peer's service at another address");
      for (const std::string& other : names)
        FUZZ_CHECK(apr_strnatcasecmp(other.c_str(), s->name) != 0, "a peer's service listed twice: %s", s->name);
      names.insert(s->name);
    }
  }
  FUZZ_CHECK(peers <= kMaxPeers, "%zu peers", peers);
  size_t notices = 0;
  for (PendingNotice* n : kitbag::ll_items<PendingNotice>(state->notices)) {
    ++notices;
    FUZZ_CHECK(n->token == TK_WARDEN_SERVICEONLINE || n->token == TK_WARDEN_SERVICEOFFLINE, "notice token %d",
               n->token);
    const std::vector<std::string> values = split_notice(n);
    FUZZ_CHECK(values.size() == 4, "a notice of %zu values", values.size());
    const std::string& port = values[3];
    FUZZ_CHECK(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(port) <= 65535,
               "a notice's port [%s]", port.c_str());
  }
  FUZZ_CHECK(notices == static_cast<size_t>(state->noticecount), "%zu notices counted %d", notices,
             state->noticecount);
  FUZZ_CHECK(notices <= kMaxNotices, "%zu notices", notices);
}

WardenPeer* peer_of(WardenState* state, const char* address, uint32_t port) {
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers))
    if (p->port == port && std::strcmp(p->address, address) == 0) return p;
  return nullptr;
}

std::vector<std::pair<std::string, uint16_t>> peer_keys(WardenState* state) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (WardenPeer* p : kitbag::ll_items<WardenPeer>(state->peers)) out.emplace_back(p->address, p->port);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int status = 0;
  WardenState* state = warden_state_create(&status);
  FUZZ_CHECK(state && status == 0, "state %d", status);
  FUZZ_CHECK(warden_set_text(&state->nodeid, "node1") == 0 && warden_set_text(&state->curnodeid, "node1") == 0 &&
                 warden_set_text(&state->address, kOwnAddress) == 0,
             "texts");
  state->port = kOwnPort;
  state->hbfreq = 0;
  state->announcer = ignore_announcement;

  Reader in{data, size};
  for (int n = 0; n < 64 && in.more(); ++n) {
    const int code = kCodes[in.byte() % std::size(kCodes)];
    const char* sender = kSenders[in.byte() % std::size(kSenders)];
    const uint8_t form = in.byte();
    std::string payload;
    bool service_form = false;
    std::string nodeid, type, name;
    uint32_t port = 0, serviceport = 0;
    if (form & 0x80) {
      for (size_t k = form & 0x7F; k > 0 && in.more(); --k) payload.push_back(static_cast<char>(in.byte()));
    } else {
      const uint8_t which = in.byte();
      nodeid = which < 0xF0 ? kNodes[which % std::size(kNodes)] : in.text(90);
      port = in.byte() & 1 ? kOwnPort : in.port();
      unsigned char bytes[SERVICE_ANNOUNCEMENT_SIZE];
      if (code == ANNOUNCE_SERVICE || code == ANNOUNCE_SUBSCRIPTION || code == ANNOUNCE_LOOKUP) {
        type = in.text(90);
        name = in.text(90);
        serviceport = in.port();
        const int32_t length =
            service_announcement_encode(nodeid.c_str(), port, type.c_str(), name.c_str(), serviceport, bytes);
        payload.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
        service_form = true;
      } else {
        const int32_t length = peer_announcement_encode(nodeid.c_str(), port, bytes);
        payload.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
      }
    }
    const auto before = peer_keys(state);
    const int32_t notices_before = state->noticecount;
    mc_msg* message = mc_alloc(code, 0, 0, static_cast<int32_t>(payload.size()), payload.data(), __FILE__, __LINE__);
    FUZZ_CHECK(message != nullptr, "message");
    mc_msg* reply = nullptr;
    mcast(message, sender, 7777, state, &reply);
    mc_release(&message);
    if (reply) {
      FUZZ_CHECK(code == ANNOUNCE_HEARTBEAT && reply->code == ANNOUNCE_HEARTBEAT_REPLY, "a reply to code %d", code);
      mc_release(&reply);
    }
    check_tables(state);

    // What a well-formed announcement must have done.
    if (form & 0x80) continue;
    // The encoders cut texts to 79 characters; the node id compares as
    // the callback compares it with its own.
    const auto cut = [](const std::string& t) { return t.substr(0, t.find('\0')).substr(0, ANNOUNCE_TEXT_SIZE - 1); };
    const std::string cut_node = cut(nodeid);
    const bool own = apr_strnatcasecmp(cut_node.c_str(), "node1") == 0 && port == kOwnPort;
    if (own && code != ANNOUNCE_RESYNC)
      FUZZ_CHECK(peer_keys(state) == before, "this warden's own announcement %d changed the peers", code);
    if (code == ANNOUNCE_SHUTDOWN && !own)
      FUZZ_CHECK(peer_of(state, sender, port) == nullptr, "a warden that shut down is still listed");
    if (code == ANNOUNCE_SERVICE && service_form && !own) {
      const std::string cut_name = cut(name);
      const std::string cut_type = cut(type);
      WardenPeer* peer = peer_of(state, sender, port);
      FUZZ_CHECK(peer != nullptr, "the announcing warden is not listed");
      FUZZ_CHECK(apr_strnatcasecmp(peer->name, cut_node.c_str()) == 0, "the peer's name [%s] is not [%s]",
                 peer->name, cut_node.c_str());
      ServiceEntry* found = nullptr;
      for (ServiceEntry* s : kitbag::ll_items<ServiceEntry>(peer->services))
        if (apr_strnatcasecmp(s->name, cut_name.c_str()) == 0) found = s;
      FUZZ_CHECK(found != nullptr, "the service announced is not listed");
      FUZZ_CHECK(found->port == serviceport, "the service's port");
      if (state->noticecount > notices_before) {
        PendingNotice* last = nullptr;
        for (PendingNotice* notice : kitbag::ll_items<PendingNotice>(state->notices)) last = notice;
        FUZZ_CHECK(last != nullptr, "no notice");
        const std::vector<std::string> values = split_notice(last);
        FUZZ_CHECK(last->token == TK_WARDEN_SERVICEONLINE && values[0] == found->name &&
                       values[1] == (found->type ? found->type : "") && values[2] == sender &&
                       values[3] == std::to_string(serviceport),
                   "the last notice is not the service's online notice");
      }
      FUZZ_CHECK((found->type ? std::string(found->type) : std::string()) == cut_type, "the service's type");
    }
  }
  warden_state_destroy(state);
  return 0;
}
