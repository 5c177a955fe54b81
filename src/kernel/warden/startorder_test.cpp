// The start handshake and the start order, driven directly against the
// process table: the entries are records without processes, and their bus
// port is a fake component (the fake hypervisor's bus context on a loopback
// port), which answers from its script and records what it was asked.
#include "startorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "support/fake_hypervisor.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "test_support.h"

namespace {

using quenzo_test::FakeHypervisor;
using quenzo_test::LogCapture;
using quenzo_test::Reply;
using quenzo_test::Request;
using warden_test::StateGuard;

// The fixture of these tests: table entries are built by hand in a WardenState and the code under
// test talks to one fake component. `add` links a record, `serves` and `needs` fill its lists
// through the real reply parser and mark the answers as known, and `sorted` resolves and sorts. A
// test that wants an entry treated as not yet asked leaves `serves` or `needs` out, because the
// known flags then stay 0.
class StartOrder : public testing::Test {
 protected:
  // A table entry without a process, "running" unless told otherwise.
  ProcessEntry* add(const std::string& name, int32_t status = PROCESS_RUNNING) {
    // Zeroed memory gives the entry pid 0, empty lists and cleared known and started flags; that
    // is why the expected log lines say "pid: 0".
    auto* e = static_cast<ProcessEntry*>(sys_calloc(sizeof(ProcessEntry)));
    e->name = sys_strdup(name.c_str(), nullptr, __FILE__, __LINE__);
    e->address = sys_strdup("127.0.0.1", nullptr, __FILE__, __LINE__);
    // All entries share the one port of the fake, so a recorded request can be told apart only by
    // the service name it carries.
    e->port = static_cast<uint16_t>(fake_.port());
    // The creation number is the sort key of startorder_sort, so the order of the `add` calls is
    // the creation order the tests reason about.
    e->creation = state_->created++;
    e->status = status;
    // A count of 1 makes sendstart treat the entry as a first start and send FRESH_STARTUP.
    e->restartcount = 1;
    ll_insert(&state_->processes, nullptr, e);
    return e;
  }
  // An empty text adds no service but still sets the flag, which checknsort needs before it sends
  // a start. A failing ASSERT here leaves only this helper; the calling test runs on.
  void serves(ProcessEntry* e, const std::string& services) {
    ASSERT_EQ(startorder_add_services(e, services.c_str()), 0);
    e->servicesknown = 1;
  }
  void needs(ProcessEntry* e, const std::string& depends) {
    ASSERT_EQ(startorder_add_depends(e, depends.c_str()), 0);
    e->dependsknown = 1;
  }
  // Resolving must come first: the sort looks only at the provider pointers, and with those unset
  // each entry would count as ready and keep its creation order. Both steps require the instance
  // lock.
  std::vector<std::string> sorted() {
    WARDEN_LOCK(state_.state);
    startorder_resolve(state_.state);
    startorder_sort(state_.state);
    WARDEN_UNLOCK(state_.state);
    return warden_test::names(state_.state);
  }
  // The fake acknowledges TK_CMP_START.
  void acknowledge_starts() {
    // Without an acknowledgement sendstart would not set the started flag, which the start tests
    // check.
    fake_.script([](const Request& r) -> std::optional<Reply> {
      if (r.token == TK_CMP_START) return Reply{TK_SYS_ACK, 0, {}};
      return std::nullopt;
    });
  }

  FakeHypervisor fake_;
  StateGuard state_;
};

// One table to sort: each row of `entries` is added in turn, so the row order is also the creation
// order, and `expected` lists the names after the sort.
struct OrderCase {
  const char* title;
  // name, services, dependencies in bundle order
  std::vector<std::vector<std::string>> entries;
  std::vector<std::string> expected;
};

TEST_F(StartOrder, ProvidersStartBeforeTheirUsersChroniclerFirst) {
  // In "user, unrelated, provider", user (created first) waits for P, so unrelated is placed; user
  // still waits, so provider follows, then user. With several providers, user needs both P1 and
  // P2: p2 is placed before p1 because it was created earlier. CHRONICLER comes before store
  // although it depends on it, since chroniclers are taken out before dependencies are looked at.
  const std::vector<OrderCase> cases = {
      {"the example of the handbook",
       {{"provider", "Persistence:DB", ""}, {"user", "", "Persistence"}, {"chronicler", "", ""}},
       {"chronicler", "provider", "user"}},
      {"user, unrelated, provider",
       {{"user", "", "P"}, {"unrelated", "U:T", ""}, {"provider", "P:T", ""}},
       {"unrelated", "provider", "user"}},
      {"a chain read backwards", {{"c", "C:T", "B"}, {"b", "B:T", "A"}, {"a", "A:T", ""}}, {"a", "b", "c"}},
      {"unrelated entries keep their creation order", {{"x", "", ""}, {"y", "", ""}, {"z", "", ""}}, {"x", "y", "z"}},
      {"a dependency served elsewhere changes nothing",
       {{"first", "", "Remote"}, {"second", "", ""}},
       {"first", "second"}},
      {"chronicler in capitals, with a dependency of its own",
       {{"store", "S:T", ""}, {"CHRONICLER", "", "S"}},
       {"CHRONICLER", "store"}},
      {"several providers of one user",
       {{"user", "", "P1|P2:T"}, {"p2", "P2:T", ""}, {"p1", "P1:T", ""}},
       {"p2", "p1", "user"}},
  };
  for (const OrderCase& c : cases) {
    StateGuard fresh;
    // `add` and `sorted` work on state_, so the case's empty state is swapped in and swapped back
    // at the end of the round; each guard then ends with the state it began with, and no entry of
    // one case reaches the next.
    std::swap(state_.state, fresh.state);
    for (const auto& row : c.entries) {
      ProcessEntry* e = add(row[0]);
      serves(e, row[1]);
      needs(e, row[2]);
    }
    EXPECT_EQ(sorted(), c.expected) << c.title;
    std::swap(state_.state, fresh.state);
  }
}

TEST_F(StartOrder, UnresolvedDependencyIsLoggedAndLeftEmpty) {
  ProcessEntry* e = add("lonely");
  needs(e, "Nowhere");
  // The capture has to exist before `sorted`, because the INFO line is written while the
  // dependencies are resolved.
  LogCapture log;
  sorted();
  ASSERT_NE(e->depends, nullptr);
  EXPECT_EQ(e->depends->provider, nullptr);
  EXPECT_TRUE(log.contains("INFO", "dependency Nowhere not found locally for process lonely pid: 0"));
}

// "A:X|B" must give A with type X and B without a type; "P|Q:T" gives P without a type and Q with
// type T. The address and port of a service come from the entry, not from the reply.
TEST_F(StartOrder, RepliesAreSplitIntoServicesAndDependencies) {
  fake_.script([](const Request& r) -> std::optional<Reply> {
    if (r.token == TK_CMP_GETSERVICES) return Reply{TK_SYS_ACK, FM_PARAM, "A:X|B"};
    if (r.token == TK_CMP_GETDEPENDS) return Reply{TK_SYS_ACK, FM_PARAM, "P|Q:T"};
    return std::nullopt;
  });
  ProcessEntry* e = add("comp");
  // The last argument is 0 because the test does not hold the instance lock, so there is none to
  // give up.
  EXPECT_EQ(getservices(state_.state, e, 1000000, 0), 0);
  EXPECT_EQ(getdepends(state_.state, e, 1000000, 0), 0);
  EXPECT_EQ(e->servicesknown, 1);
  EXPECT_EQ(e->dependsknown, 1);
  ASSERT_EQ(ll_count(&e->services), 2);
  EXPECT_STREQ(e->services->name, "A");
  EXPECT_STREQ(e->services->type, "X");
  EXPECT_STREQ(e->services->address, "127.0.0.1");
  EXPECT_EQ(e->services->port, e->port);
  auto* second = reinterpret_cast<ServiceEntry*>(e->services->links.next);
  EXPECT_STREQ(second->name, "B");
  // A piece without ":" gets a null type, not an empty string.
  EXPECT_EQ(second->type, nullptr);
  ASSERT_EQ(ll_count(&e->depends), 2);
  EXPECT_STREQ(e->depends->name, "P");
  EXPECT_EQ(e->depends->type, nullptr);
  auto* q = reinterpret_cast<DependencyEntry*>(e->depends->links.next);
  EXPECT_STREQ(q->name, "Q");
  EXPECT_STREQ(q->type, "T");
  const std::vector<Request> asked = fake_.requests(TK_CMP_GETSERVICES);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].service.value_or(""), "comp");
}

// A TK_SYS_NAK to the two questions still counts as an answer: the lists stay empty and the known
// flags are set. For TK_CMP_START only TK_SYS_ACK counts, so the same reply leaves the entry not
// started.
TEST_F(StartOrder, RefusalCountsAsAnAnswerWithoutServices) {
  fake_.script([](const Request&) -> std::optional<Reply> { return Reply{TK_SYS_NAK, 0, {}}; });
  ProcessEntry* e = add("shy");
  EXPECT_EQ(getservices(state_.state, e, 1000000, 0), 0);
  EXPECT_EQ(getdepends(state_.state, e, 1000000, 0), 0);
  EXPECT_EQ(e->services, nullptr);
  EXPECT_EQ(e->depends, nullptr);
  EXPECT_EQ(e->servicesknown + e->dependsknown, 2);
  EXPECT_NE(sendstart(state_.state, e, 1000000, 0), 0) << "a refused start is no start";
  EXPECT_EQ(e->started, 0);
}

// No reply at all differs from a refusal: the services-known flag stays 0, so the entry would be
// asked again and would get no start. The retries sleep between attempts, so this test takes a few
// seconds.
TEST_F(StartOrder, SilentComponentIsReportedAndStaysUnknown) {
  ProcessEntry* e = add("silent");
  {
    FakeHypervisor gone;
    e->port = static_cast<uint16_t>(gone.port());
  }  // nothing listens there any more
  LogCapture log;
  WARDEN_LOCK(state_.state);
  // With releaselock 1 the lock must be held on entry, and it is held again on return even after a
  // failure, so the unlock below still matches.
  EXPECT_EQ(getservices(state_.state, e, 200000, 1),
            SE_MB_SNDMSG);  // lock released around the request
  WARDEN_UNLOCK(state_.state);
  EXPECT_EQ(e->servicesknown, 0);
  EXPECT_TRUE(log.contains("WARN", "process: silent pid: 0 is not responding to get services command"));
}

// The entries are created as user, provider, chronicler, stopped, unknown, so the expected order
// shows both the chronicler rule and the provider rule at work.
TEST_F(StartOrder, StartsGoOutInOrderWithFreshStartupOnTheFirstStartOnly) {
  acknowledge_starts();
  ProcessEntry* user = add("user");
  ProcessEntry* provider = add("provider");
  ProcessEntry* chronicler = add("chronicler");
  // An ended entry is passed over before its known flags are looked at, so it gets neither a start
  // nor the WARN line that `unknown` gets.
  ProcessEntry* stopped = add("stopped", PROCESS_ENDED);
  ProcessEntry* unknown = add("unknown");
  serves(provider, "Persistence:DB");
  needs(user, "Persistence");
  serves(chronicler, "");
  needs(chronicler, "");
  serves(user, "");
  needs(provider, "");
  provider->restartcount = 2;  // restarted before: no FRESH_STARTUP
  unknown->servicesknown = 1;  // its dependencies were never answered
  LogCapture log;
  EXPECT_EQ(checknsort(state_.state), 0);
  std::vector<std::string> order;
  std::vector<std::string> data;
  for (const Request& r : fake_.requests(TK_CMP_START)) {
    order.push_back(r.service.value_or(""));
    data.push_back(r.payload);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chronicler", "provider", "user"}));
  // The length 14 is the 13 characters of FRESH_STARTUP plus the NUL, which sendstart sends too; a
  // plain literal would drop the NUL and not match.
  EXPECT_EQ(data, (std::vector<std::string>{std::string("FRESH_STARTUP", 14), "", std::string("FRESH_STARTUP", 14)}));
  EXPECT_EQ(fake_.requests(TK_CMP_START)[0].format, FM_PARAM);
  EXPECT_EQ(user->started + provider->started + chronicler->started, 3);
  EXPECT_EQ(stopped->started + unknown->started, 0);
  EXPECT_TRUE(log.contains("WARN", "START message not received by process unknown pid: 0"));
  EXPECT_FALSE(log.contains("WARN", "START message not received by process stopped"));
}

TEST_F(StartOrder, AnswerOfAProcessStartedAgainDuringTheRequestIsDropped) {
  ProcessEntry* e = add("comp");
  // No such process is needed: the number is only compared before and after the request.
  e->proc.pid = 100;
  std::atomic<bool> restart{true};
  fake_.script([&](const Request& r) -> std::optional<Reply> {
    if (restart) {
      // A request stops and starts the entry while the lock is free.
      WARDEN_LOCK(state_.state);
      // The lock can be taken here only because the requests below pass releaselock 1. On the
      // first request the pid goes from 100 to 101 and the restart count from 1 to 2; `ask`
      // compares them with the values it noted before sending and drops the answer, although it is
      // a proper TK_SYS_ACK.
      e->proc.pid += 1;
      e->restartcount += 1;
      WARDEN_UNLOCK(state_.state);
    }
    if (r.token == TK_CMP_GETSERVICES) return Reply{TK_SYS_ACK, FM_PARAM, "SVC:T"};
    if (r.token == TK_CMP_GETDEPENDS) return Reply{TK_SYS_ACK, FM_PARAM, "DEP"};
    return Reply{TK_SYS_ACK, 0, {}};
  });
  WARDEN_LOCK(state_.state);
  EXPECT_EQ(getservices(state_.state, e, 1000000, 1), SE_MB_SNDMSG);
  EXPECT_EQ(getdepends(state_.state, e, 1000000, 1), SE_MB_SNDMSG);
  EXPECT_NE(sendstart(state_.state, e, 1000000, 1), 0);
  WARDEN_UNLOCK(state_.state);
  EXPECT_EQ(e->services, nullptr);
  EXPECT_EQ(e->depends, nullptr);
  EXPECT_EQ(e->servicesknown + e->dependsknown + e->started, 0) << "the new process has not answered yet";

  // The same process answering counts.
  restart = false;
  WARDEN_LOCK(state_.state);
  EXPECT_EQ(getservices(state_.state, e, 1000000, 1), 0);
  EXPECT_EQ(getdepends(state_.state, e, 1000000, 1), 0);
  EXPECT_EQ(sendstart(state_.state, e, 1000000, 1), 0);
  WARDEN_UNLOCK(state_.state);
  ASSERT_NE(e->services, nullptr);
  EXPECT_STREQ(e->services->name, "SVC");
  EXPECT_EQ(e->servicesknown + e->dependsknown + e->started, 3);
}

// The check comes before the sort and the starts, so one cycle keeps the whole table from being
// started.
TEST_F(StartOrder, DependencyCycleStopsWith1001AndSendsNoStart) {
  struct Case {
    const char* title;
    std::vector<std::vector<std::string>> entries;
    // The text looked for in the log; the three-entry case gives only its beginning and leaves the
    // second name open.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two entries",
       {{"alpha", "A:T", "B"}, {"beta", "B:T", "A"}},
       "cyclic reference between process: alpha and beta"},
      {"three entries",
       {{"a", "A:T", "C"}, {"b", "B:T", "A"}, {"c", "C:T", "B"}},
       "cyclic reference between process: a and "},
      {"itself", {{"self", "S:T", "S"}}, "cyclic reference between process: self and self"},
  };
  acknowledge_starts();
  for (const Case& c : cases) {
    StateGuard fresh;
    std::swap(state_.state, fresh.state);
    for (const auto& row : c.entries) {
      ProcessEntry* e = add(row[0]);
      serves(e, row[1]);
      needs(e, row[2]);
    }
    LogCapture log;
    EXPECT_EQ(checknsort(state_.state), SE_CYCLIC) << c.title;
    EXPECT_TRUE(log.contains("ERROR", c.error)) << c.title;
    std::swap(state_.state, fresh.state);
  }
  // The fake is shared by all cases, so this one count covers the three of them.
  EXPECT_EQ(fake_.count(TK_CMP_START), 0u);
}

// Searching for A from a visits b, then c, and skips b the second time; without the visited list
// the recursion would not end. Searching for B from b finds c, whose own dependency names B.
TEST_F(StartOrder, CycleSearchVisitsEachProviderOnce) {
  // a -> b -> c -> b: a cycle that does not lead back to a's service.
  ProcessEntry* a = add("a");
  ProcessEntry* b = add("b");
  ProcessEntry* c = add("c");
  serves(a, "A:T");
  serves(b, "B:T");
  serves(c, "C:T");
  needs(a, "B");
  needs(b, "C");
  needs(c, "B");
  WARDEN_LOCK(state_.state);
  // checkcyclic follows the provider pointers, so without this step it would find nothing in
  // either search.
  startorder_resolve(state_.state);
  EXPECT_EQ(checkcyclic("A", a->depends), nullptr);
  EXPECT_EQ(checkcyclic("B", b->depends), c);
  WARDEN_UNLOCK(state_.state);
}

}  // namespace
