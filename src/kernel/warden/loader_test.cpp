// The active state on a state made for the test: the switch
// (change_warden_state) with its banners, the renaming under
// Identification.CheckDupNodes and the resync announcement; the initial
// state of start-up; TK_WARDEN_SETSTATE taken from a real bus context on a
// loopback port and handed to its handler, with and without a plug-in; and
// the test plug-in driving the state from its own threads. No component
// runs here (the node tests stop real ones).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_list.h"
#include "multicast.h"
#include "requests.h"
#include "support/bus_request.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"
#include "test_support.h"

namespace {

using quenzo_test::config_text;
using quenzo_test::Group;
using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;
using warden_test::StateGuard;

// Must stay identical to the line change_warden_state logs above and below its message, since the
// switch test searches the first and the third captured line for it.
const char* const kBanner = "##################################";

// What the announcer saw, for the state under test.
struct Announced {
  // An announcer is a plain function pointer, so what it sees has to go into statics. These
  // outlive a test, and the fixture's SetUp empties them before each one. The three vectors grow
  // together: index i describes the i-th announcement.
  static inline std::vector<int> types;
  static inline std::vector<bool> locked;
  static inline std::vector<int32_t> active;
  // Runs inside change_warden_state, at the moment of the announcement. Sampling the lock and the
  // active flag here is what lets a test prove the order of steps, which can no longer be seen
  // once the switch has returned.
  static void record(WardenState* state, int type, const void* what) {
    EXPECT_EQ(what, nullptr);
    types.push_back(type);
    locked.push_back(state->lock_since != 0);
    active.push_back(state->active);
  }
  static void clear() {
    types.clear();
    locked.clear();
    active.clear();
  }
};

// Copies the texts, so a snapshot taken before a switch stays usable even if the switch replaces
// strings of the entry. The array ends at a null pointer, and a null array gives an empty list.
std::vector<std::string> env_of(const ProcessEntry* e) {
  std::vector<std::string> out;
  for (char** v = e->env; v && *v; ++v) out.emplace_back(*v);
  return out;
}

// Compares whole texts, so OTHER=CURNODEID does not count as CURNODEID; lines_with below accepts a
// match anywhere in a line.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

// The lines of the capture that hold the text, in order.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Calls change_warden_state directly on a state with neither plug-in nor bus context. The entries
// are not running, so the loop over the processes rewrites identities but stops nothing.
class ActiveState : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(warden_set_text(&state_->address, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->bindaddr, "127.0.0.1"), 0);
    ASSERT_EQ(warden_set_text(&state_->nodeid, "node1"), 0);
    // Both ids are needed: change_warden_state builds the new id from nodeid, with or without the
    // suffix, and compares it with curnodeid to see whether anything has to be replaced.
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
    state_->port = 14000;
    state_->active = 1;
    Announced::clear();
    state_->announcer = &Announced::record;
  }

  // A new entry (not running) at the end of the table, with the bundle's
  // environment texts after the standard ones.
  ProcessEntry* add(const std::string& name, const std::vector<std::string>& envs = {}) {
    // Holds only pointers into envs, so envs must stay alive and unchanged until allocprocess has
    // returned.
    std::vector<const char*> v;
    for (const std::string& s : envs) v.push_back(s.c_str());
    int status = -1;
    ProcessEntry* e = allocprocess(state_.state, "/bin/sh", nullptr, 0, name.c_str(), "/tmp/b/loader.cfg",
                                   INITSTATE_AUTOMATIC, POLICY_IGNORE, POLICY_IGNORE, v.data(),
                                   static_cast<int32_t>(v.size()), 0, &status);
    EXPECT_EQ(status, 0);
    if (e) ll_insert(&state_->processes, nullptr, e);
    return e;
  }

  StateGuard state_;
};

TEST_F(ActiveState, TheStateItIsAlreadyInChangesNothing) {
  struct Case {
    int32_t active;
    int value;
  };
  // Inactive is every value but 1.
  const std::vector<Case> cases = {{1, 1}, {0, 0}, {0, -1}, {0, 2}};
  // With checkdup on, a switch that wrongly went ahead would also rename the node and rewrite the
  // environment, so the checks below would notice it. In the case {0, 2} the value 2 maps to
  // inactive, equals the flag and returns at once.
  state_->checkdup = 1;
  ProcessEntry* e = add("comp");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> before = env_of(e);
  for (const Case& c : cases) {
    SCOPED_TRACE("active " + std::to_string(c.active) + " value " + std::to_string(c.value));
    // The flag is set by hand and not through a switch, so the node id is still the plain node1
    // even in the inactive cases.
    state_->active = c.active;
    LogCapture log;
    EXPECT_EQ(change_warden_state(c.value, state_.state), 0);
    EXPECT_EQ(state_->active, c.active);
    // The comparison with the current state comes before the banner, so a call that changes
    // nothing leaves no line at all.
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    EXPECT_STREQ(state_->curnodeid, "node1");
    EXPECT_EQ(state_->slave, 0);
    EXPECT_EQ(env_of(e), before);
  }
  EXPECT_TRUE(Announced::types.empty());
}

TEST_F(ActiveState, ASwitchLogsItsBannerAndAnnouncesAResyncUnderTheLock) {
  ProcessEntry* e = add("comp");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> before = env_of(e);
  {
    LogCapture log;
    EXPECT_EQ(change_warden_state(0, state_.state), 0);
    EXPECT_EQ(state_->active, 0);
    const std::vector<std::string> lines = log.lines();
    // Exactly three lines also means that no error about an identity or the node id was logged in
    // between.
    ASSERT_EQ(lines.size(), 3U) << testing::PrintToString(lines);
    // Searching backwards from position 0 can match only at the start of the line, so this tests
    // the level prefix.
    EXPECT_EQ(lines[0].rfind("<INFO", 0), 0U) << lines[0];
    EXPECT_NE(lines[0].find(kBanner), std::string::npos);
    EXPECT_NE(lines[1].find("# Changing WARDEN state to: INACTIVE #"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(kBanner), std::string::npos);
  }
  {
    LogCapture log;
    EXPECT_EQ(change_warden_state(1, state_.state), 0);
    EXPECT_EQ(state_->active, 1);
    // The switch pads ACTIVE with two spaces to the width of INACTIVE, and the format adds one
    // more before the closing sign, hence three spaces here.
    EXPECT_EQ(lines_with(log, "# Changing WARDEN state to: ACTIVE   #").size(), 1U)
        << testing::PrintToString(log.lines());
  }
  // The resync goes out once per switch, with the lock held and the new
  // state already set.
  EXPECT_EQ(Announced::types, (std::vector<int>{ANNOUNCE_RESYNC, ANNOUNCE_RESYNC}));
  // Recorded during the call, while the check of lock_since further down is made after it:
  // together they show that the lock was held for the announcement and released on return.
  EXPECT_EQ(Announced::locked, (std::vector<bool>{true, true}));
  EXPECT_EQ(Announced::active, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(state_->lock_since, 0);
  // Without Identification.CheckDupNodes the identity stays.
  EXPECT_STREQ(state_->curnodeid, "node1");
  EXPECT_EQ(state_->slave, 0);
  EXPECT_EQ(env_of(e), before);
}

TEST_F(ActiveState, TwoSwitchesToOneStateAtOnceSwitchOnce) {
  LogCapture log;
  // Holding the lock here stops both threads between their unlocked look at the flag and the
  // guard. The values 0 and -1 both mean inactive, so they ask for the same switch.
  WARDEN_LOCK(state_.state);
  std::thread first([&] { change_warden_state(0, state_.state); });
  std::thread second([&] { change_warden_state(-1, state_.state); });
  // Both have seen the node active and wait for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The banner is logged before the lock is requested, so two banners show that both threads have
  // passed the unlocked check. Releasing the lock earlier could let one thread return there, and
  // the second check under the lock would go untested.
  while (lines_with(log, "# Changing WARDEN state to: INACTIVE #").size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not an ASSERT: leaving the test here would skip the unlock and destroy threads that are still
  // joinable, which ends the whole process.
  EXPECT_EQ(lines_with(log, "# Changing WARDEN state to: INACTIVE #").size(), 2U);
  WARDEN_UNLOCK(state_.state);
  first.join();
  second.join();
  EXPECT_EQ(state_->active, 0);
  // The first thread to get the lock sets the flag to 0 and announces; the second reads the flag
  // again under the lock, finds 0 and returns before the announcement. So there are two banners
  // but one resync.
  EXPECT_EQ(Announced::types, std::vector<int>{ANNOUNCE_RESYNC});
}

TEST_F(ActiveState, WithoutAnAnnouncerTheSwitchStillHappens) {
  state_->announcer = nullptr;
  EXPECT_EQ(change_warden_state(-1, state_.state), 0);
  EXPECT_EQ(state_->active, 0);
}

TEST_F(ActiveState, AContextThatIsNotAStateIsRefused) {
  int not_a_state = 0;
  EXPECT_EQ(change_warden_state(0, nullptr), SE_BADPARAM);
  // This pointer passes the null test, so the refusal has to come from the comparison of the magic
  // number.
  EXPECT_EQ(change_warden_state(0, &not_a_state), SE_BADPARAM);
  EXPECT_EQ(state_->active, 1);
}

TEST_F(ActiveState, WithCheckDupNodesTheIdentityFollowsTheState) {
  state_->checkdup = 1;
  // Bundle texts that begin with the names in another case are rewritten
  // too; a text that only holds the name further on is not.
  ProcessEntry* first = add("first", {"curnodeid=fromthebundle", "WardenType=x", "OTHER=CURNODEID"});
  ProcessEntry* second = add("second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  ASSERT_EQ(change_warden_state(0, state_.state), 0);
  EXPECT_EQ(state_->slave, 1);
  EXPECT_STREQ(state_->curnodeid, "node1_slave");
  for (ProcessEntry* e : {first, second}) {
    const std::vector<std::string> env = env_of(e);
    // The standard texts fill indexes 0 to 12, with the node id at 3 and the type at 9. A change
    // in their number or order means changing these indexes and the 13 below.
    EXPECT_EQ(env[3], "CURNODEID=node1_slave") << e->name;
    EXPECT_EQ(env[9], "WARDENTYPE=slave") << e->name;
  }
  std::vector<std::string> env = env_of(first);
  // From index 13 on come the bundle's own texts, in the order given to add. Thus
  // curnodeid=fromthebundle at 13 has become CURNODEID=node1_slave: the name is matched in any
  // case and written back in capitals.
  EXPECT_EQ(std::vector<std::string>(env.begin() + 13, env.end()),
            (std::vector<std::string>{"CURNODEID=node1_slave", "WARDENTYPE=slave", "OTHER=CURNODEID"}));

  ASSERT_EQ(change_warden_state(1, state_.state), 0);
  EXPECT_EQ(state_->slave, 0);
  EXPECT_STREQ(state_->curnodeid, "node1");
  env = env_of(first);
  EXPECT_EQ(env[3], "CURNODEID=node1");
  EXPECT_EQ(env[9], "WARDENTYPE=master");
  EXPECT_TRUE(contains(env, "OTHER=CURNODEID"));
  EXPECT_EQ(env_of(second)[9], "WARDENTYPE=master");
}

TEST_F(ActiveState, TheNodeIdsOfTheTwoStatesStayValidWhileTheStateLives) {
  // Other threads read the current node id without the instance lock: a
  // switch back takes the text of before again instead of freeing it.
  state_->checkdup = 1;
  // Keeps the address, not a copy. The first switch allocates node1_slave and puts this text aside
  // as the other node id; the next one finds it equal to the wanted id and swaps the two pointers.
  const char* plain = state_->curnodeid;
  ASSERT_EQ(change_warden_state(0, state_.state), 0);
  const char* slave = state_->curnodeid;
  EXPECT_STREQ(plain, "node1");
  EXPECT_STREQ(slave, "node1_slave");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(change_warden_state(1, state_.state), 0);
    // Compares addresses, not texts: an equal string in new memory would fail, because it would
    // mean the old one had been replaced under its readers.
    EXPECT_EQ(state_->curnodeid, plain);
    ASSERT_EQ(change_warden_state(0, state_.state), 0);
    EXPECT_EQ(state_->curnodeid, slave);
  }
  EXPECT_STREQ(plain, "node1");
}

// ---- the initial state ----

struct FakeStart {
  static inline int status = 0;
  static inline int answer = 0;
  static inline bool write = true;
  // What the caller had put in the variable before the call, which shows that decide_initial_state
  // starts from -1, a value that does not count as active.
  static inline int preset = 0;
  static inline int calls = 0;
  static int start(void* /*handle*/, int* active) {
    ++calls;
    preset = *active;
    // When write is false the caller's -1 stays, and as only 1 means active, the node starts
    // inactive.
    if (write) *active = answer;
    return status;
  }
};

TEST(InitialState, ThePlugInDecidesThenTheTypeOfTheHypervisor) {
  struct Case {
    const char* name;
    bool plugin;
    int status;
    bool write;
    int answer;
    int32_t slave;
    int32_t expected;
  };
  // In each plug-in row the expected state is the opposite of what the type alone would give:
  // slave 1 would start inactive but 1 is expected, and slave 0 would start active but 0 is
  // expected. A result taken from the type by mistake therefore fails.
  const std::vector<Case> cases = {
      {"plug-in says 1", true, 0, true, 1, 1, 1},
      {"plug-in says 0", true, 0, true, 0, 0, 0},
      {"plug-in says 2", true, 0, true, 2, 0, 0},
      {"plug-in leaves the preset", true, 0, false, 0, 0, 0},
      {"plug-in fails saying 1", true, 4, true, 1, 0, 0},
      {"master without plug-in", false, 0, false, 0, 0, 1},
      {"slave without plug-in", false, 0, false, 0, 1, 0},
  };
  int handle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateGuard state;
    state->slave = c.slave;
    // Starts from the opposite of the expected value, so a flag that was never written cannot
    // pass.
    state->active = 1 - c.expected;
    if (c.plugin) {
      state->ldr_handle = &handle;
      state->ldr_start = &FakeStart::start;
    }
    FakeStart::status = c.status;
    FakeStart::answer = c.answer;
    FakeStart::write = c.write;
    FakeStart::calls = 0;
    FakeStart::preset = 0;
    LogCapture log;
    EXPECT_EQ(decide_initial_state(state.state), c.expected);
    EXPECT_EQ(state->active, c.expected);
    EXPECT_EQ(FakeStart::calls, c.plugin ? 1 : 0);
    if (c.plugin) {
      EXPECT_EQ(FakeStart::preset, -1);
    }
    const std::string error = std::string("Error ") + sys_errget(c.status) + " - executing ldr_start";
    // Checked both ways: the error line must be there when the status is not 0 and must be missing
    // otherwise.
    EXPECT_EQ(log.contains("ERROR", error), c.status != 0) << testing::PrintToString(log.lines());
    EXPECT_EQ(state->slave, c.slave) << "the type stays";
  }
}

TEST(InitialState, AHandleWithoutStartEntryFollowsTheType) {
  StateGuard state;
  int handle = 0;
  // Only the handle is set. The plug-in branch needs the start entry too, so the type decides
  // here.
  state->ldr_handle = &handle;
  state->slave = 1;
  EXPECT_EQ(decide_initial_state(state.state), 0);
  state->slave = 0;
  EXPECT_EQ(decide_initial_state(state.state), 1);
}

// ---- TK_WARDEN_SETSTATE ----

using quenzo_test::Answer;

// Records the value and returns the chosen status but never calls change_warden_state. Any change
// of the flag while it is installed would have to come from the request handler itself.
struct FakeSetState {
  static inline int status = 0;
  static inline std::vector<int> values;
  static int setstate(void* /*handle*/, int state) {
    values.push_back(state);
    return status;
  }
};

class SetState : public testing::Test {
 protected:
  void SetUp() override {
    MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = -1;
    state_->context = MB_Initialize(own, "Hypervisor", &status, __FILE__, __LINE__);
    MB_ReleaseService(own);
    ASSERT_NE(state_->context, nullptr) << status;
    // The service was created with port 0, so the port to send requests to is read back from the
    // context.
    state_->port = state_->context->port;
    ASSERT_EQ(warden_set_text(&state_->nodeid, "node1"), 0);
    ASSERT_EQ(warden_set_text(&state_->curnodeid, "node1"), 0);
    state_->active = 1;
    FakeSetState::values.clear();
  }
  void TearDown() override {
    // The plug-in ends before the context and the state go away, because its threads may still
    // call change_warden_state with this state.
    if (state_->ldr_handle && state_->ldr_finalize) state_->ldr_finalize(&state_->ldr_handle);
    if (state_->context) {
      MB_Shutdown(state_->context);
      MB_Finalize(state_->context);
      state_->context = nullptr;
    }
  }

  // Sends the request from another thread, hands it to the handler of the
  // dispatch table and returns the reply.
  Answer request(const std::string& data, int32_t format) {
    // Copied into locals so that the sending thread does not read state_ while the handler works
    // on it in this thread.
    const int port = state_->port;
    MB_Context* context = state_->context;
    std::future<Answer> reply = std::async(std::launch::async, [=] {
      const Answer a = quenzo_test::ask("127.0.0.1", port, TK_WARDEN_SETSTATE, data, format, 10'000'000, "Hypervisor");
      if (!a.arrived) MB_Shutdown(context);  // ends the wait for the request below
      return a;
    });
    // The request is taken and handled on the test's own thread. Without a plug-in the switch is
    // therefore complete when request returns; with one it may still be under way on the plug-in's
    // thread, and the tests wait with active_becomes.
    MB_Message* m = MB_GetMessage(state_->context, 0, 0, __FILE__, __LINE__);
    EXPECT_NE(m, nullptr);
    if (m) {
      warden_request_fn handle = warden_request_handler(TK_WARDEN_SETSTATE);
      EXPECT_NE(handle, nullptr);
      if (handle) handle(state_.state, m);
    }
    return reply.get();
  }

  // Loads the test plug-in as the node configuration names it.
  void load_test_plugin(const std::vector<quenzo_test::Key>& extra = {}) {
    ASSERT_EQ(warden_set_text(&state_->datadir, scratch_.path().c_str()), 0);
    // Library comes first and the extra keys follow, the order in which the plug-in is handed
    // them. The tests that read its log skip one line for the initialisation and one for each key.
    std::vector<quenzo_test::Key> keys = {{"Library", {WARDEN_TEST_LOADER}}};
    keys.insert(keys.end(), extra.begin(), extra.end());
    scratch_.write("bundles/loader.cfg", config_text({Group{"Identification", {{"NodeId", {"node1"}}}, {}},
                                                      Group{"Nodes", {}, {}}, Group{"Loader", keys, {}}}));
    ASSERT_EQ(load_hypervisor_conf(state_.state), 0);
    ASSERT_NE(state_->ldr_handle, nullptr);
    // The file's default port is not the test context's.
    state_->port = state_->context->port;
    // Set again after loading, so that a request for 0 is a real switch.
    state_->active = 1;
  }

  // Waits (bounded) until the active flag holds the value.
  bool active_becomes(int32_t value) {
    // The acquire load pairs with the release store in change_warden_state, which runs on a thread
    // of the plug-in.
    return quenzo_test::eventually([&] { return __atomic_load_n(&state_->active, __ATOMIC_ACQUIRE) == value; },
                                   std::chrono::seconds(10), std::chrono::milliseconds(10));
  }

  std::vector<std::string> plugin_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(scratch_.read("plugin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  StateGuard state_;
};

TEST_F(SetState, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::string data;
    int32_t format;
  };
  // The empty first value is two literals because a backslash, 0 and 1 in one literal would be
  // read as a single octal escape. The length 2 keeps the leading NUL, which would otherwise end
  // the string.
  const std::vector<Case> cases = {
      {"value 2", "2", FM_PARAM},
      {"value -2", "-2", FM_PARAM},
      {"not a number", "on", FM_PARAM},
      {"a number and more", "1x", FM_PARAM},
      {"an empty first value", std::string("\0" "1", 2), FM_PARAM},
      {"no data", "", FM_PARAM},
      {"FM_STRING", "0", FM_STRING},
      {"FM_XML", "0", FM_XML},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Answer a = request(c.data, c.format);
    EXPECT_TRUE(a.arrived);
    EXPECT_EQ(a.token, TK_SYS_NAK);
    EXPECT_EQ(state_->active, 1);
    EXPECT_TRUE(lines_with(log, "Changing WARDEN state").empty());
  }
}

TEST_F(SetState, WithoutPlugInTheSwitchHappensAtOnce) {
  {
    // The state it is in: acknowledged, nothing changes.
    LogCapture log;
    const Answer a = request("1", FM_PARAM);
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.format, FM_PARAM);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(state_->active, 1);
    EXPECT_TRUE(lines_with(log, "Changing WARDEN state").empty());
  }
  // A second value is ignored: the first one counts.
  EXPECT_EQ(request(std::string("-1\0" "1", 4), FM_PARAM).token, TK_SYS_ACK);
  // The data was the four bytes of -1, a NUL and 1. Had the second value counted, the node would
  // have stayed active.
  EXPECT_EQ(state_->active, 0);
  EXPECT_EQ(request("1", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(state_->active, 1);
  EXPECT_EQ(request("0", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_EQ(state_->active, 0);
}

TEST_F(SetState, ThePlugInDecidesAndOnlyItsCallbackSwitches) {
  int handle = 0;
  state_->ldr_handle = &handle;
  state_->ldr_setstate = &FakeSetState::setstate;
  // Refused: NAK, nothing changes.
  FakeSetState::status = 5;
  EXPECT_EQ(request("0", FM_PARAM).token, TK_SYS_NAK);
  EXPECT_EQ(state_->active, 1);
  // Accepted: ACK, and still nothing changes until the plug-in calls back.
  FakeSetState::status = 0;
  const Answer a = request("-1", FM_PARAM);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.format, FM_PARAM);
  EXPECT_EQ(state_->active, 1);
  // A bad value never reaches the plug-in.
  EXPECT_EQ(request("3", FM_PARAM).token, TK_SYS_NAK);
  // Two of the three requests arrived: the 0 that was refused and the -1 that was accepted. The 3
  // was turned down before the plug-in was asked.
  EXPECT_EQ(FakeSetState::values, (std::vector<int>{0, -1}));
  // The handle is the address of a local variable, so it is taken out of the state before the test
  // returns and TearDown looks at it.
  state_->ldr_handle = nullptr;
}

TEST_F(SetState, TheTestPlugInSwitchesFromItsOwnThread) {
  // Set before the plug-in is loaded, so that the log also holds the calls made during loading,
  // which the check at the end skips by count.
  setenv("WARDEN_TEST_LOADER_LOG", (scratch_.path() + "/plugin.log").c_str(), 1);
  load_test_plugin();
  setenv("WARDEN_TEST_LOADER_SETSTATE", "3", 1);
  EXPECT_EQ(request("0", FM_PARAM).token, TK_SYS_NAK);
  EXPECT_EQ(state_->active, 1);
  unsetenv("WARDEN_TEST_LOADER_SETSTATE");
  LogCapture log;
  EXPECT_EQ(request("0", FM_PARAM).token, TK_SYS_ACK);
  // Waits for the first switch before asking for the next. Otherwise the request for 1 could find
  // the node still active and change nothing, and the two banners expected below would not be
  // certain.
  EXPECT_TRUE(active_becomes(0));
  EXPECT_EQ(request("1", FM_PARAM).token, TK_SYS_ACK);
  EXPECT_TRUE(active_becomes(1));
  // Called here and not left to TearDown, so that its line is in the log when the calls are read.
  state_->ldr_finalize(&state_->ldr_handle);
  EXPECT_EQ(lines_with(log, "# Changing WARDEN state to: ").size(), 2U);
  const std::vector<std::string> calls = plugin_calls();
  // Skips the initialisation and the single key Library. The value 0 appears twice because the
  // refused request reached the plug-in as well.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            (std::vector<std::string>{"setstate 0", "setstate 0", "setstate 1", "finalize"}));
}

TEST_F(SetState, TheTestPlugInSwitchesByItselfThroughItsControlFile) {
  setenv("WARDEN_TEST_LOADER_LOG", (scratch_.path() + "/plugin.log").c_str(), 1);
  const std::string control = scratch_.path() + "/control";
  load_test_plugin({{"ControlFile", {control}}});
  setenv("WARDEN_TEST_LOADER_START", "0,0", 1);
  // The flag was 1 after loading, so 0 shows that the plug-in's start decided, and it makes the
  // first order a real switch.
  EXPECT_EQ(decide_initial_state(state_.state), 0);
  // The value is written under another name and then renamed within the directory, which is
  // atomic, so the plug-in cannot read a half-written file.
  auto order = [&](const std::string& value) {
    scratch_.write("control.new", value);
    std::filesystem::rename(scratch_.path() + "/control.new", control);
  };
  order("1");
  EXPECT_TRUE(active_becomes(1));
  order("-1");
  EXPECT_TRUE(active_becomes(0));
  // The control file is taken away once read.
  for (int i = 0; i < 200 && std::filesystem::exists(control); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(control));
  // The initialiser fills the rest of the 512 bytes with zeros, so the text is terminated and the
  // whole block can be passed with its full size.
  char data[512] = "mode=pair";
  EXPECT_EQ(state_->ldr_ioctl(state_->ldr_handle, data, 512), 0);
  state_->ldr_finalize(&state_->ldr_handle);
  const std::vector<std::string> calls = plugin_calls();
  // Three lines are skipped here, the initialisation and the keys Library and ControlFile; start
  // follows them because decide_initial_state ran only after loading.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"start", "switch 1 0", "switch -1 0", "ioctl 512 mode=pair", "finalize"}));
}

}  // namespace
