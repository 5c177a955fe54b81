// The routing pieces that need no process: agent keys and queue names, the
// request buffer byte for byte, the split of an answer buffer, the
// automatic choice of an agent, and the instance list.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "larder.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

// A literal's bytes, NULs included (without the literal's own terminator).
template <size_t N>
std::string bytes(const char (&text)[N]) {
  // N counts the literal's terminator, hence N - 1. The explicit length is needed because a string
  // built from the pointer alone would end at the first inner NUL.
  return std::string(text, N - 1);
}

// The key is one Z for each full 25 in agent + 1, then a letter for the remainder. Agent 23 gives
// 24, so X; agent 24 gives 25, so Z and no letter; agent 48 gives 49, so Z and X. The remainder is
// at most 24, so Y cannot occur.
TEST(AgentKey, FollowsTheLetterRuleWithoutY) {
  struct Case {
    int agent;
    const char* key;
  };
  for (const Case& c : {Case{0, "A"}, Case{1, "B"}, Case{23, "X"}, Case{24, "Z"}, Case{25, "ZA"}, Case{48, "ZX"},
                        Case{49, "ZZ"}, Case{50, "ZZA"}}) {
    EXPECT_EQ(genkey(c.agent), c.key) << c.agent;
  }
  // Two agents with the same key would share a request queue, because the key is the only part of
  // the queue name that differs between agents of one component.
  std::set<std::string> keys;
  for (int k = 0; k < 1000; ++k) {
    const std::string key = genkey(k);
    EXPECT_EQ(key.find('Y'), std::string::npos) << k;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 1000u);
}

TEST(QueueNames, CarryTheComponentNameAndTheAgentKey) {
  EXPECT_EQ(request_queue_name("larder", 0), "QZSNDQueuelarderA");
  EXPECT_EQ(request_queue_name("larder", 1), "QZSNDQueuelarderB");
  EXPECT_EQ(response_queue_name("larder"), "QZRSPQueuelarder");
  EXPECT_EQ(replication_queue_name("larder"), "QZRPLQueuelarder");
}

// The expected literals are split after a NUL wherever a digit follows, since the compiler would
// otherwise read the backslash, the 0 and that digit as one octal escape.
TEST(RequestBuffer, IsTheFiveFieldsEachEndedByANul) {
  const std::string buffer = request_buffer(42, "TK_PERSIST_PROCEXEC", 1700000000, 7, "<Request/>");
  EXPECT_EQ(buffer, bytes("42\0TK_PERSIST_PROCEXEC\0" "1700000000\0" "7\0<Request/>\0"));
  // A document is taken up to its first NUL, as the format's "%s" does.
  EXPECT_EQ(request_buffer(1, "T", -5, 999, bytes("<a/>\0junk")), bytes("1\0T\0-5\0" "999\0<a/>\0"));
  // The largest id must not turn negative, and an empty document still leaves its own NUL, so the
  // buffer ends in two of them.
  EXPECT_EQ(request_buffer(UINT64_MAX, "T", 0, 0, ""), bytes("18446744073709551615\0T\0" "0\0" "0\0\0"));
}

// An empty host adds nothing, not even a NUL, so the buffer then keeps its five texts.
TEST(RequestBuffer, CarriesTheRequesterHostAsASixthTextWhenThereIsOne) {
  EXPECT_EQ(request_buffer(3, "T", 1, 2, "<a/>", "local"), bytes("3\0T\0" "1\0" "2\0<a/>\0local\0"));
  EXPECT_EQ(request_buffer(3, "T", 1, 2, "<a/>", ""), bytes("3\0T\0" "1\0" "2\0<a/>\0"));
}

// The IPv6 form of an IPv4 address loses its prefix before the loopback test, which is why the
// mapped row is local too. A null or empty sender gives an empty host, which request_buffer leaves
// out.
TEST(RequesterHost, IsLocalForThisMachineAndTheAddressForAnyOther) {
  const struct {
    const char* sender;
    const char* host;
  } cases[] = {
      {"127.0.0.1", "local"},       {"127.3.4.5", "local"}, {"::1", "local"},
      {"::ffff:127.0.0.1", "local"}, {"192.0.2.44", "192.0.2.44"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(requester_host(c.sender), c.host) << c.sender;
  EXPECT_EQ(requester_host(nullptr), "");
}

// Twenty NULs would make twenty empty texts, but the default limit stops at ten. A last text
// without its NUL still counts, so a, NUL, b gives two.
TEST(SplitBuffer, GivesAtMostTenTextsAndKeepsAnUnendedLastOne) {
  const std::string answer = bytes("7\0TK\0" "1\0" "2\0<Response/>\0");
  const auto texts = split_buffer(answer);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "7");
  EXPECT_EQ(texts[4], "<Response/>");
  EXPECT_EQ(split_buffer(bytes("a\0b")).size(), 2u);
  EXPECT_EQ(split_buffer(std::string(20, '\0')).size(), 10u);
  EXPECT_TRUE(split_buffer("").empty());
}

// The first child of a name wins, so component a is taken and b is not. PROCNAME is read only for
// TK_PERSIST_PROCEXEC, and an empty INSTANCE counts as no instance, which leaves the agent at -1
// for choose_agent to settle.
TEST(RoutedRequest, ReadsTheNamedAgentComponentAndProcedureOrRefusesTheDocument) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  struct Case {
    const char* document;
    int32_t token;
    int status;
    int agent;
    const char* component;
    const char* procedure;
  };
  const Case cases[] = {
      {"<Request><COMPONENT>tabulon</COMPONENT><INSTANCE>1</INSTANCE></Request>", TK_PERSIST_QUERYEXEC, 0, 1,
       "tabulon", ""},
      {"<Request><PROCNAME>item</PROCNAME><COMPONENT>a</COMPONENT><COMPONENT>b</COMPONENT></Request>",
       TK_PERSIST_PROCEXEC, 0, -1, "a", "item"},
      {"<Request><PROCNAME>item</PROCNAME></Request>", TK_PERSIST_QUERYEXEC, 0, -1, "", ""},
      {"<Request><INSTANCE></INSTANCE></Request>", TK_PERSIST_QUERYEXEC, 0, -1, "", ""},
      {"<Request><INSTANCE>2</INSTANCE></Request>", TK_PERSIST_QUERYEXEC, 22, -1, "", ""},
      {"<Request><INSTANCE>-1</INSTANCE></Request>", TK_PERSIST_QUERYEXEC, 22, -1, "", ""},
      {"<Request><INSTANCE>1x</INSTANCE></Request>", TK_PERSIST_QUERYEXEC, 22, -1, "", ""},
      {"<Request><STMT>x</Request>", TK_PERSIST_QUERYEXEC, 20014, -1, "", ""},
      {"", TK_PERSIST_QUERYEXEC, 20014, -1, "", ""},
  };
  for (const Case& c : cases) {
    RoutedRequest out;
    // The document may name instance 0 or 1 here, so 2 is the first number past the range and gets
    // 22. Text that does not parse as XML gives 20014 instead.
    EXPECT_EQ(read_routed_request(pool, c.document, c.token, 2, out), c.status) << c.document;
    EXPECT_EQ(out.agent, c.agent) << c.document;
    EXPECT_EQ(out.component, c.component) << c.document;
    EXPECT_EQ(out.procedure, c.procedure) << c.document;
  }
  apr_pool_destroy(pool);
  apr_terminate();
}

// Agents that do not run are passed over even with no pending requests, so the third one wins with
// 9. In the last row 0xFFFFFFFF would be -1 as a signed number and win; compared unsigned, the
// agent with 1 does.
TEST(AgentChoice, TakesTheRunningAgentWithFewestPendingRequestsLowestIndexFirst) {
  struct Case {
    const char* label;
    std::vector<int> states;
    std::vector<uint32_t> pending;
    int chosen;
  };
  const Case cases[] = {
      {"2, 0, 0", {AGENT_RUNNING, AGENT_RUNNING, AGENT_RUNNING}, {2, 0, 0}, 1},
      {"ties go low", {AGENT_RUNNING, AGENT_RUNNING}, {3, 3}, 0},
      {"only running ones", {AGENT_IDLE, AGENT_ENDED, AGENT_RUNNING, AGENT_DISABLED}, {0, 0, 9, 0}, 2},
      {"none running", {AGENT_CRASHED, AGENT_DISABLED}, {0, 0}, -1},
      {"no agents", {}, {}, -1},
      {"compared unsigned", {AGENT_RUNNING, AGENT_RUNNING}, {0xFFFFFFFFu, 1}, 1},
  };
  for (const Case& c : cases) {
    // The slots are built in place at their final count, since the atomic counter in each one can
    // be neither copied nor moved.
    std::vector<AgentSlot> slots(c.states.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i].state = c.states[i];
      slots[i].pendingCount = c.pending[i];
    }
    EXPECT_EQ(choose_agent(slots), c.chosen) << c.label;
  }
}

// The count in front is the configured one, whatever the number of names: one name for two
// instances still starts with 2, and a third name is cut.
TEST(InstanceList, IsTheCountThenAtMostThatManyNames) {
  EXPECT_EQ(instance_list(2, {}), "2");
  EXPECT_EQ(instance_list(2, {"1", "2"}), "2|1|2");
  EXPECT_EQ(instance_list(2, {"7"}), "2|7");
  EXPECT_EQ(instance_list(2, {"1", "2", "3"}), "2|1|2");
  EXPECT_EQ(instance_list(0, {"1"}), "0");
}

}  // namespace
}  // namespace larder
