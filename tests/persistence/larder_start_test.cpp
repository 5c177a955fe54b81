// The persistence component's start on a real node with the sample
// deployment: the answers while it starts, the start-up events, the
// instance map, the data file events of a first and a second start, and
// the agents' processes with their environment, and what the queues leave
// on the machine after a clean stop and after a killed node's next start.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "larder_node.h"
#include "support/eventually.h"

namespace persistence_test {
namespace {

using quenzo_test::Answer;
using quenzo_test::eventually;

class LarderStart : public LarderNodeTest {};

// The shared-memory segments of the machine that one of the processes made.
std::vector<std::string> segments_made_by(const std::set<pid_t>& pids) {
  std::vector<std::string> found;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, size = 0;
    std::string perms;
    pid_t cpid = 0;
    if (fields >> key >> id >> perms >> size >> cpid && pids.count(cpid) != 0) found.push_back(line);
  }
  return found;
}

// The files of the queues in the folder: their lock files, and the key
// files of the shared-memory layer of earlier versions.
std::vector<std::string> queue_files(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("conduit_lock_", 0) == 0 || name.rfind("qipc_", 0) == 0) found.push_back(name);
  }
  return found;
}

bool ended(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

TEST_F(LarderStart, AnswersInProgressUntilReadyThenServesAndAnnouncesItOnce) {
  const std::string record = scratch().file("watcher.txt");
  add_watcher({"PERSISTENCE_STARTUP", "DATAFILE_MODIFIED"}, record);
  add_bundle("larder", larder_after_watcher(quenzo_test::renamed_bundle(quenzo_test::deployment_bundle("larder"),
                                                                       larder_name())));
  start();
  ASSERT_TRUE(node_.wait_for_service("Persistence", 60s));

  // While it starts every request is answered TK_PERSIST_INITINPROGRESS
  // without data; sent again after the start it is served.
  int in_progress = 0;
  Answer answer;
  ASSERT_TRUE(eventually(
      [&] {
        answer = sql(TK_PERSIST_QUERYEXEC, RequestDocument().stmt("SELECT 1 AS one"));
        if (answer.token != TK_PERSIST_INITINPROGRESS) return true;
        EXPECT_TRUE(answer.data.empty());
        ++in_progress;
        return false;
      },
      90s, 200ms));
  EXPECT_GT(in_progress, 0);
  EXPECT_EQ(answer.token, TK_PERSIST_QUERYEXEC);
  EXPECT_EQ(response_rows(answer.data), std::vector<std::string>{"1"}) << answer.data;

  const Answer instances = ask_service("Persistence", TK_PERSIST_GETINSTNBR, "", FM_PARAM);
  EXPECT_EQ(instances.token, TK_SYS_ACK);
  EXPECT_EQ(instances.data, std::string("2\0" "1\0" "2", 5));

  // State 0 events, then exactly one state 1 event with an empty message.
  ASSERT_TRUE(eventually([&] { return !recorded_events(record, "DATAFILE_MODIFIED").empty(); }, 10s));
  std::this_thread::sleep_for(1s);  // events still on their way
  const std::vector<std::string> startup = recorded_events(record, "PERSISTENCE_STARTUP");
  ASSERT_FALSE(startup.empty());
  const std::string ready = R"(<Startup state="1" message=""/>)";
  size_t zero = 0;
  for (size_t i = 0; i < startup.size(); ++i) {
    if (startup[i].find(R"(<Startup state="0" message="Loading Persistence Component)") != std::string::npos) {
      ++zero;
    }
  }
  EXPECT_GT(zero, 0u);
  EXPECT_EQ(std::count_if(startup.begin(), startup.end(),
                          [&](const std::string& l) { return l.find(ready) != std::string::npos; }),
            1);
  EXPECT_NE(startup.back().find(ready), std::string::npos) << startup.back();
  EXPECT_NE(startup.front().find(R"(<Event subject="PERSISTENCE_STARTUP" type="STARTUP_STATUS">)"
                                 R"(<Persistence><Startup state="0")"),
            std::string::npos)
      << startup.front();
  EXPECT_NE(startup.front().find("\\0PERSISTENCE_START_STATUS_QUEUE"), std::string::npos) << startup.front();

  // One DATAFILE_MODIFIED per file the first start created.
  const std::vector<std::string> files = recorded_events(record, "DATAFILE_MODIFIED");
  std::set<std::string> names;
  const std::regex name(R"re(<DataFile node="store1" name="([^"]*)"/>)re");
  for (const std::string& line : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, name)) << line;
    names.insert(m[1]);
  }
  EXPECT_EQ(names.size(), files.size());
  EXPECT_EQ(names, (std::set<std::string>{datadir() + "/orderdb.db0", datadir() + "/orderdb.db1",
                                          datadir() + "/outletboard.db", datadir() + "/product.db",
                                          datadir() + "/punch.db", datadir() + "/rebater.db",
                                          datadir() + "/tillmind.db", datadir() + "/users.db"}));

  // A second start creates nothing and says so by sending no such event.
  const size_t before = quenzo_test::file_lines(record).size();
  const pid_t first = larder_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(client({"--compstop", larder_name()}).status, 0);
  // The stop ends larder and its agents; the bundle's restart policy may
  // start it again at once (the hypervisor's next monitor pass), else it is
  // started here.
  ASSERT_TRUE(eventually([&] { return larder_pid() != first; }, 60s)) << "larder " << first << " still runs";
  if (larder_pid() == 0) client({"--compstart", larder_name()});
  ASSERT_TRUE(wait_for_persistence());
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = quenzo_test::file_lines(record);
        for (size_t i = before; i < lines.size(); ++i)
          if (lines[i].find(R"(<Startup state="1")") != std::string::npos) return true;
        return false;
      },
      10s));
  const std::vector<std::string> after = quenzo_test::file_lines(record);
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("DATAFILE_MODIFIED"), std::string::npos);
  stop();
}

TEST_F(LarderStart, TwoAgentsRunWithTheirQueuesInTheirEnvironment) {
  start_sample();
  const pid_t larder = larder_pid();
  ASSERT_GT(larder, 0);
  ASSERT_TRUE(eventually([&] { return agent_pids().size() == 2; }, 10s));
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance);
    const pid_t agent = agent_of(instance);
    ASSERT_GT(agent, 0);
    const std::vector<std::string> env = environment_of(agent);
    const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("STOWAGEPID=" + std::to_string(larder)));
    EXPECT_TRUE(has("SNDQueue=QZSNDQueue" + larder_name() + (instance == 0 ? "A" : "B")));
    EXPECT_TRUE(has("RSPQueue=QZRSPQueue" + larder_name()));
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("RPLQueue=", 0) == 0; }));
    // larder's own environment reaches it too.
    EXPECT_TRUE(has("WARDENCOMPNAME=" + larder_name()));
  }
  stop();
  EXPECT_TRUE(agent_pids().empty());
  EXPECT_FALSE(log_lines("All agents finished. Exiting from the monitor thread ...").empty());
  EXPECT_FALSE(log_lines("[NewPersistence] finalized successfully.").empty());
}

TEST_F(LarderStart, NothingOfTheQueuesOutlivesACleanStopOrAKilledNodesNextStart) {
  const std::string tmp = scratch().path() + "/tmp";
  std::filesystem::create_directories(tmp);
  const quenzo_test::NodeEnvironment env = {{"TMPDIR", tmp}};
  add_deployment_bundle("larder");
  // The node's processes: larder and its two agents.
  const auto run = [&]() -> std::set<pid_t> {
    start(env);
    if (!wait_for_persistence()) return {};
    std::vector<pid_t> agents;
    eventually([&] { return (agents = agent_pids()).size() == 2; }, 10s);
    std::set<pid_t> pids(agents.begin(), agents.end());
    pids.insert(larder_pid());
    return pids;
  };
  const auto expect_nothing_left = [&](const std::set<pid_t>& pids) {
    EXPECT_EQ(queue_resources(), 0u);
    const std::vector<std::string> files = queue_files(tmp);
    EXPECT_TRUE(files.empty()) << files.size() << " files, the first " << files.front();
    const std::vector<std::string> segments = segments_made_by(pids);
    EXPECT_TRUE(segments.empty()) << segments.front();
  };

  // A clean stop: larder closes its queues last and removes them.
  const std::set<pid_t> first = run();
  ASSERT_EQ(first.size(), 3u);
  // Two request queues and the response queue, each a segment and a semaphore.
  ASSERT_EQ(queue_resources(), 6u);
  ASSERT_EQ(queue_files(tmp).size(), 3u);
  stop();
  expect_nothing_left(first);

  // A killed node leaves its queues; its next start removes them, and its
  // clean stop what that start made.
  const std::set<pid_t> second = run();
  ASSERT_EQ(second.size(), 3u);
  node_.kill_now();
  for (pid_t pid : second) kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return std::all_of(second.begin(), second.end(), ended); }, 30s));
  EXPECT_EQ(queue_resources(), 6u);
  EXPECT_EQ(queue_files(tmp).size(), 3u);
  EXPECT_EQ(segments_made_by(second).size(), 3u);

  const std::set<pid_t> third = run();
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(log_lines("(before) IPC resource info (cpid:").size(), 6u);
  EXPECT_EQ(log_lines("IPC resource released successfully (").size(), 6u);
  EXPECT_TRUE(segments_made_by(second).empty());
  EXPECT_EQ(queue_resources(), 6u);
  stop();
  std::set<pid_t> all = second;
  all.insert(third.begin(), third.end());
  expect_nothing_left(all);
}

}  // namespace
}  // namespace persistence_test
