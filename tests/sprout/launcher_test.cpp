// The launcher as a process in a node's working folder: its command line
// and configuration file, its passes around a fake hypervisor (and a fake
// or the real file mover), the pause after passes that end without a
// hypervisor, the restore with its deletion markers, and its log sink.
// Each case runs in a private network namespace (nothing a pass might send
// leaves it); the launcher is the test build with a recording clock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher_node.h"
#include "sprout/tgz.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/netns_guard.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::config_file;
using launcher_test::LauncherNode;
using namespace std::chrono_literals;

// Builds a scratch node, starts the launcher in it as a child process and judges it by what it
// leaves behind: exit status, output, configuration file, log, staging folder and the record the
// fake hypervisor writes. The broad tests are tables whose rows each get a LauncherNode of their
// own, so start counters, locks and files do not carry over; the single scenarios use the
// fixture's node. The programs and files of a node must be in place before the launcher starts,
// and its records are read once it has ended, except in the pacing test, which follows the log of
// a running launcher. Two scenarios use the real file mover and therefore also wait for the second
// launcher that it starts.
const std::string kBin = std::string("bin/") + launcher_test::kPlatform + "/";

// The help text, option by option as the help lists them.
std::string help_text() {
  // The result is compared as a whole with the launcher's output, so the order, the wording and
  // the spacing here all count.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--data -d <ARG>", "data path"},
      {"--force -f <ARG>", "force updates verification"},
      {"--sower -s <ARG>", "specify address:port to locate hypervisor running sprout server"},
      {"--help -h", "show help information"},
      {"--local -l <ARG>",
       "run in \"local updates\" mode - no network communication is done, updates are retrieved from a local "
       "sprout folder"},
      {"--multicast -m <ARG>", "alternative multicast group address:port to locate hypervisor running sprout server"},
      {"--node -n <ARG>", "specify local node id (e.g. POS01)"},
      {"--notime -i <ARG>", "do not perform date/time synchronization with the server"},
      {"--tcp -t <ARG>", "specify current node hypervisor address:port"},
      {"--usetimestamp -T <ARG>", "use file timestamp instead of MD5 (faster but less reliable)"},
      {"--type -y <ARG>", "hypervisor type (master/slave)"},
      {"--updated -u", "reserved for internal use only - indicates that we have just updated with success"},
      {"--recover -r", "reserved for internal use only - indicates that the file copy failed, try to recover last backup"},
      {"--version -v", "show sprout client version information"},
  };
  std::string text =
      "gatherer - version: 1.0\nQuenzo Sprout Client application to update files.\n\n"
      "Usage: gatherer [options]\n\nAvailable options:\n";
  // Each form is padded to 25 columns and followed by one more space. "--data -d <ARG>" has 15
  // characters and gets 10 of padding, and the longest form, "--usetimestamp -T <ARG>", has 23, so
  // all help texts start in the same column.
  for (const auto& [form, help] : options) {
    // An option text that outgrew this buffer would be cut by snprintf and lose its newline, and
    // the comparison would then fail.
    char line[512];
    std::snprintf(line, sizeof(line), "%-25s %s\n", form.c_str(), help.c_str());
    text += line;
  }
  return text + "\n";
}

class Launcher : public testing::Test {
 protected:
  void SetUp() override { QUENZO_REQUIRE_PRIVATE_NETNS(); }
  // Runs while the fixture still exists, so the scratch folder and its log can still be read. The
  // table tests run nodes of their own, whose logs this does not print; their checks attach what
  // they need to the failure message.
  void TearDown() override {
    if (HasFailure()) std::printf("---- launcher log ----\n%s\n", node_.log().c_str());
  }

  LauncherNode node_{GATHERER_PROGRAM};
};

// A repository (local update folder) of version 2 over an installed
// version 1, with a changed program and a new data file (and optionally an
// apache section).
void changed_repository(const LauncherNode& node, bool apache = false) {
  // The version files hold the bare number without a newline. The repository's 2 against the
  // installed 1 is what makes an update due.
  node.write("work/.sproutversion", "1");
  node.write("work/prog", "prog 1\n", 0755);
  node.write("repo/.sproutversion", "2");
  // Has the same length as the installed "prog 1\n", so the file size alone does not show the
  // change.
  node.write("repo/" + kBin + "prog", "prog 2\n", 0755);
  // The folder under data is named after the node id, so it has to match the NodeId "store1" that
  // the configurations of these tests give.
  node.write("repo/data/store1/notes.txt", "new notes\n");
  if (apache) node.write(std::string("repo/apache/") + launcher_test::kPlatform + "/site.conf", "site\n");
}

// Standard output without the log lines.
std::string without_log_lines(const std::string& output) {
  // A line counts as a log line when it begins with "<", as in "<ERROR>". For "<INFO> a\nhelp\n"
  // the first round covers 0 to 9 and is dropped, the second covers 9 to 14 and is kept, which
  // leaves "help\n".
  std::string kept;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    // The end lies just past the newline, or at the end of the text when the last line has none,
    // so each round moves forward and the loop ends.
    end = end == std::string::npos ? output.size() : end + 1;
    if (output[at] != '<') kept.append(output, at, end - at);
    at = end;
  }
  return kept;
}

// ---- command line and configuration ----

struct CommandCase {
  // The rows of the table fill these fields by position, so a field inserted in the middle shifts
  // the values of each row after it.
  const char* name;
  std::optional<std::string> config;  // nullopt: no file
  std::vector<std::string> args;
  int status;
  // Searched for anywhere in standard output, log lines included, unless exact_output is set.
  std::string output;                 // a text standard output holds ("" none)
  bool exact_output = false;          // the output is exactly this text
  std::optional<std::string> written; // the file as the launcher must leave it; nullopt: left as it was
  // Fragments that must each occur somewhere in the log file; their order and number are not
  // checked.
  std::vector<std::string> log_lines;
  // 0 for runs that end at the command line, 1 for those that reach a pass.
  size_t hypervisor_starts;
};

TEST_F(Launcher, CommandLineAndConfigurationFile) {
  const std::string two_wardens = config_file({{"NodeId", "store1"},
                                               {"SproutServerWARDEN", "10.0.0.1:14000"},
                                               {"SproutServerWARDEN", "10.0.0.2:14000"}});
  // Element names in any case; an invalid warden entry.
  const std::string mixed_case =
      config_file({{"nodeid", "store1"}, {"LOCALFOLDER", "disable"}, {"sproutserverwarden", "nonsense"}});
  // A refused command line ends with 7 before any pass; the other runs reach the fake hypervisor,
  // whose first start ends with 0. Rewritten files have a fixed element order, standard spelling
  // and their defaults spelled out: "nodeid" becomes NodeId, "-f 7" becomes Force 1, and the
  // invalid warden "nonsense" is dropped. "-f 0" equals the default of a file without Force, so it
  // counts as no change. The rows with configured wardens pass "-u", which keeps their single pass
  // from looking for an update.
  const std::vector<CommandCase> cases = {
      {"help", std::nullopt, {"--help"}, 0, help_text(), true, std::nullopt, {}, 0},
      {"version", std::nullopt, {"-v"}, 0, "gatherer - version: 1.0\n", true, std::nullopt, {}, 0},
      {"no node id", std::nullopt, {"-l", "disable"}, 7,
       "Could not determine node name, use --node option or --help to display usage information.", false,
       std::nullopt, {}, 0},
      {"unknown option", mixed_case, {"-x"}, 7, "Use gatherer --help to display usage information.", false,
       std::nullopt, {}, 0},
      {"a missing argument", mixed_case, {"--node"}, 7, "Use gatherer --help to display usage information.", false,
       std::nullopt, {}, 0},
      {"two wardens given replace the two configured", two_wardens,
       {"-s", "127.0.0.5:14000", "--sower", "127.0.0.6:14001", "-u"}, 0, "", false,
       "<SproutClient>\n\t<NodeId>store1</NodeId>\n\t<Force>0</Force>\n\t<UseTimestamp>0</UseTimestamp>\n"
       "\t<NoTimeSync>0</NoTimeSync>\n\t<DataPath>../data</DataPath>\n"
       "\t<SproutServerWARDEN>127.0.0.5:14000</SproutServerWARDEN>\n"
       "\t<SproutServerWARDEN>127.0.0.6:14001</SproutServerWARDEN>\n</SproutClient>\n",
       {}, 1},
      {"a multicast group alone leaves the file", mixed_case, {"-m", "225.1.2.3:7001"}, 0, "", false, std::nullopt,
       {"Invalid hypervisor address:port (nonsense) in configuration file. Ignoring entry."}, 1},
      {"a multicast group is written with a new node id", mixed_case,
       {"-m", "225.1.2.3:7001", "-n", "store2", "-f", "7", "-T", "1", "-i", "1", "-t", "127.0.0.1:14100", "-y",
        "slave", "-d", "../otherdata"},
       0, "", false,
       "<SproutClient>\n\t<NodeId>store2</NodeId>\n\t<Force>1</Force>\n\t<UseTimestamp>1</UseTimestamp>\n"
       "\t<NoTimeSync>1</NoTimeSync>\n\t<DataPath>../otherdata</DataPath>\n\t<HypervisorType>slave</HypervisorType>\n"
       "\t<HypervisorService>127.0.0.1:14100</HypervisorService>\n\t<LocalFolder>disable</LocalFolder>\n"
       "\t<Multicast ip=\"225.1.2.3\" port=\"7001\"/>\n</SproutClient>\n",
       {}, 1},
      {"values equal to the file's change nothing", mixed_case, {"-n", "store1", "-l", "disable", "-f", "0"}, 0, "",
       false, std::nullopt, {}, 1},
      {"an invalid warden is refused but the file is written", two_wardens, {"-s", "nonsense", "-u"}, 0, "", false,
       "<SproutClient>\n\t<NodeId>store1</NodeId>\n\t<Force>0</Force>\n\t<UseTimestamp>0</UseTimestamp>\n"
       "\t<NoTimeSync>0</NoTimeSync>\n\t<DataPath>../data</DataPath>\n"
       "\t<SproutServerWARDEN>10.0.0.1:14000</SproutServerWARDEN>\n"
       "\t<SproutServerWARDEN>10.0.0.2:14000</SproutServerWARDEN>\n</SproutClient>\n",
       {"Invalid tcp option. Format must be address:port. Ignoring option."}, 1},
      {"an invalid multicast group is refused", mixed_case, {"-m", "225.1.2.3"}, 0, "", false, std::nullopt,
       {"Invalid multicast option. Format must be address:port. Ignoring option."}, 1},
      {"a file that is not XML", std::string("this is not XML <"), {"-n", "store1", "-l", "disable"}, 0, "", false,
       "<SproutClient>\n\t<NodeId>store1</NodeId>\n\t<Force>0</Force>\n\t<UseTimestamp>0</UseTimestamp>\n"
       "\t<NoTimeSync>0</NoTimeSync>\n\t<DataPath>../data</DataPath>\n\t<LocalFolder>disable</LocalFolder>\n"
       "</SproutClient>\n",
       {"WARN ", "Error parsing XML file: gatherer.cfg (error #"}, 1},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherNode node(GATHERER_PROGRAM);
    // Without a list of exits each start ends with 0, which ends the launcher too, so a row needs
    // one pass at most.
    node.fake_hypervisor();
    if (c.config) node.config(*c.config);
    const quenzo_test::ChildResult r = node.run(c.args, 30s);
    EXPECT_EQ(r.status, c.status) << r.output;
    // Log lines go to standard output as well, so they are taken out before an exact comparison.
    if (c.exact_output) {
      EXPECT_EQ(without_log_lines(r.output), c.output);
    } else if (!c.output.empty()) {
      EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
    // The harness creates the file with mode 0644, so 0640 shows that the launcher wrote it and
    // set the mode itself.
    if (c.written) {
      EXPECT_EQ(node.config(), *c.written);
      struct stat info {};
      ASSERT_EQ(::stat(node.dir("work/gatherer.cfg").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0640u);
    } else {
      // For a row without a configuration the file must still be missing or empty, which reads as
      // an empty text.
      EXPECT_EQ(node.config(), c.config.value_or(""));
    }
    for (const std::string& line : c.log_lines) EXPECT_NE(node.log().find(line), std::string::npos) << node.log();
    EXPECT_EQ(node.hypervisor_starts().size(), c.hypervisor_starts) << node.hypervisor_record();
    // No temporary file of the writer is left behind.
    for (const auto& e : fs::directory_iterator(node.dir("work")))
      EXPECT_FALSE(e.path().filename().string().starts_with("gatherer.cfg.")) << e.path();
  }
}

// ---- passes ----

struct PassCase {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  // A number is an exit status and "signal N" makes the fake hypervisor kill itself. Starts past
  // the end of the list end with 0, so an empty list means one start that ends the launcher.
  std::vector<std::string> exits;             // the fake hypervisor's, per start
  std::function<void(const LauncherNode&)> before;      // lays out the node
  int status;
  // Compared in full and in order, so a start too many fails a row as surely as a missing one.
  std::vector<std::string> starts;                      // the hypervisor's starts as recorded
  // Called after the launcher has been waited for, so the pid only serves for comparison with
  // recorded text.
  std::function<void(const LauncherNode&, pid_t)> after;  // further checks, given the launcher's pid
};

TEST_F(Launcher, PassesUntilTheHypervisorEndsWithZeroOrSix) {
  const std::string disabled = config_file({{"NodeId", "store1"}, {"LocalFolder", "disable"}});
  const std::string local = config_file({{"NodeId", "store1"}, {"LocalFolder", "../repo"}});
  // The recorded arguments come in the order tcp, type, data, whatever the order of the elements
  // here. Type and tcp are left out when not configured, while data falls back to "../data".
  const std::string slave = config_file({{"NodeId", "store1"},
                                         {"LocalFolder", "disable"},
                                         {"HypervisorType", "slave"},
                                         {"HypervisorService", "127.0.0.1:14100"},
                                         {"DataPath", "../data"}});
  // An end with 0 or 6 stops the launcher with that status, and an abort (signal 6) counts as 6;
  // 200 or a kill by signal 9 leads to another pass. The "0" after a "6" is there for a launcher
  // that wrongly goes on: it would show up as a second start and the run would still end.
  const std::vector<PassCase> cases = {
      {"restarts after 200 until 0", slave, {}, {"200", "200", "0"}, nullptr, 0,
       {"start 1: --service --tcp 127.0.0.1:14100 --type slave --data ../data",
        "start 2: --service --tcp 127.0.0.1:14100 --type slave --data ../data",
        "start 3: --service --tcp 127.0.0.1:14100 --type slave --data ../data"},
       nullptr},
      {"ends with 6", disabled, {}, {"6", "0"}, nullptr, 6, {"start 1: --service --data ../data"}, nullptr},
      {"ends when the hypervisor aborts", disabled, {}, {"signal 6", "0"}, nullptr, 6,
       {"start 1: --service --data ../data"}, nullptr},
      {"a killed hypervisor is started again", disabled, {}, {"signal 9", "0"}, nullptr, 0,
       {"start 1: --service --data ../data", "start 2: --service --data ../data"}, nullptr},
      {"--updated counts in the first pass only", local, {"--updated"}, {"200"},
       [](const LauncherNode& node) {
         // The repository is newer from the start, so a first pass that looked for updates would
         // hand over to the mover and record no hypervisor start. The single start comes from the
         // first pass; its 200 leads to the second, which finds the update.
         changed_repository(node);
         node.fake_mover();
       },
       0, {"start 1: --service --data ../data"},
       [](const LauncherNode& node, pid_t) {
         // The second pass checked, staged and handed over to the mover.
         EXPECT_EQ(node.read("updates/bin/prog"), "prog 2\n");
         // The launcher ends without waiting for the mover, so this call waits up to 10 s for the
         // mover's record.
         EXPECT_FALSE(node.mover_args().empty());
       }},
      {"--recover counts in the first pass only", disabled, {"-r"}, {"200", "0"}, nullptr, 0,
       {"start 1: --service --data ../data", "start 2: --service --data ../data"},
       [](const LauncherNode& node, pid_t) {
         // Two passes ran, as the two starts show, but only one of them tried the restore.
         EXPECT_EQ(LauncherNode::count(node.log(), "Restoring gatherer backup..."), 1u);
       }},
      {"updates disabled: staging and backup folders go", disabled, {}, {},
       [](const LauncherNode& node) {
         node.write("updates/bin/prog", "half staged");
         node.write("sproutbkp/bkp.tgz", "old backup");
       },
       0, {"start 1: --service --data ../data"},
       [](const LauncherNode& node, pid_t) {
         // The fake hypervisor looks for both folders at the moment it starts, so this shows that
         // they were gone before the start and not merely by the end of the run.
         EXPECT_NE(node.hypervisor_record().find("updates absent\nsproutbkp absent\n"), std::string::npos)
             << node.hypervisor_record();
       }},
      {"a restore without a backup starts the hypervisor", disabled, {"--recover"}, {},
       [](const LauncherNode& node) { node.write("updates/bin/prog", "half staged"); }, 0,
       {"start 1: --service --data ../data"},
       [](const LauncherNode& node, pid_t) {
         EXPECT_NE(node.log().find("<ERROR>"), std::string::npos);
         EXPECT_NE(node.log().find("Failed restoring backup file ../sproutbkp/bkp.tgz into the update directory "
                                   "../updates (Error: "),
                   std::string::npos);
         EXPECT_NE(node.hypervisor_record().find("updates absent"), std::string::npos);
         // The flag file stays behind even though the restore failed and the hypervisor was
         // started.
         EXPECT_TRUE(fs::exists(node.dir("work/.sprouterrorflag")));
       }},
      {"staged files go to the mover and the launcher ends", local, {}, {},
       [](const LauncherNode& node) {
         // The apache section adds a third pair of folders to the mover's command line.
         changed_repository(node, true);
         node.fake_mover();
       },
       0, {},
       [](const LauncherNode& node, pid_t launcher) {
         const std::vector<std::string> args = node.mover_args();
         // The nine are the mover's own name, the launcher's pid, the launcher's path and three
         // pairs of staging folder and target: 1 + 1 + 1 + 6. The assertion returns from this
         // lambda before a shorter list could be indexed out of range.
         ASSERT_EQ(args.size(), 9u) << node.read("work/potter.record");
         EXPECT_EQ(args[0], "./potter");
         EXPECT_EQ(args[1], std::to_string(launcher));
         EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
                   (std::vector<std::string>{"./gatherer", "../updates/bin", "./", "../updates/data", "../data",
                                             "../updates/apache", "../apache"}));
         EXPECT_EQ(node.read("work/prog"), "prog 1\n") << "the mover installs, not the launcher";
       }},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherNode node(GATHERER_PROGRAM);
    node.fake_hypervisor(c.exits);
    node.config(c.config);
    // Runs after the fake hypervisor and the configuration are in place, so a row can add to them
    // or replace them.
    if (c.before) c.before(node);
    // Started with spawn and not run, because the mover row needs the launcher's pid.
    const std::unique_ptr<quenzo_test::Child> launcher = node.spawn(c.args);
    const std::optional<int> status = launcher->wait(60s);
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    // wait gives the raw wait status, so a launcher killed by a signal has to be ruled out before
    // an exit status is taken from it.
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << node.log();
    EXPECT_EQ(node.hypervisor_starts(), c.starts) << node.log();
    if (c.after) c.after(node, launcher->pid());
  }
}

// While another launcher holds the update lock, passes end at once without
// a hypervisor: they are paced, 5 s and then 10 s apart, and never touch
// the staging folder.
TEST_F(Launcher, PassesThatCannotUpdateArePaced) {
  node_.fake_hypervisor();
  node_.config(config_file({{"NodeId", "store1"}, {"LocalFolder", "../repo"}}));
  changed_repository(node_);
  node_.write("updates/bin/kept", "another launcher's staging");
  // A flock belongs to the open file description, which a child shares when it inherits the
  // descriptor. O_CLOEXEC keeps it out of the launcher, so that the test alone holds the lock.
  const int lock = ::open(node_.dir("work/.gatherer-lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  // With LOCK_NB a lock that is already taken fails the test at once and does not block it.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  const auto began = std::chrono::steady_clock::now();
  const std::unique_ptr<quenzo_test::Child> launcher = node_.spawn({});
  std::vector<double> seen;  // when each "Aborting" line was first seen
  const std::string line = "Aborting Sprout Client";
  // The 20 s allowed for each line exceed the longest pause expected here, 10 s.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(node_.log_count(line, n, 20s)) << "pass " << n;
    seen.push_back(quenzo_test::seconds_since(began));
  }
  // The log is polled about every 20 ms, so a line may be noticed late and a gap measured a little
  // short; 0.2 s are allowed for that.
  EXPECT_GE(seen[1] - seen[0], 4.8);
  EXPECT_GE(seen[2] - seen[1], 9.8);
  EXPECT_EQ(LauncherNode::count(node_.log(), "Next pass in 5 s"), 1u);
  EXPECT_EQ(LauncherNode::count(node_.log(), "Next pass in 10 s"), 1u);
  EXPECT_EQ(LauncherNode::count(node_.log(), line), 3u) << "no pass between the pauses";
  EXPECT_TRUE(node_.hypervisor_starts().empty());
  EXPECT_EQ(node_.read("updates/bin/kept"), "another launcher's staging");
  EXPECT_FALSE(fs::exists(node_.dir("updates/bin/prog")));
  // The launcher would go on making passes, so it is stopped here. This comes before the lock is
  // released, since a pass that got the lock could start to update the node.
  launcher->kill_now();
  ::close(lock);
}

// A restore puts the old files back through the real file mover, which
// starts the launcher again with --updated: the loader file that the
// failed update added goes (its restored marker applied) before the
// hypervisor starts.
TEST_F(Launcher, ARestoresMarkersAreAppliedBeforeTheHypervisorStarts) {
  node_.fake_hypervisor();
  node_.link_program("potter", POTTER_PROGRAM);
  node_.config(config_file({{"NodeId", "store1"}, {"LocalFolder", "disable"}}));
  // The state after the failed update: its new program is in place and so is the loader file it
  // added. The "kept" bundle belongs to neither and must survive.
  node_.write("work/prog", "prog 2\n", 0755);
  node_.write("data/bundles/added/loader.cfg", "added by the update");
  node_.write("data/bundles/kept/loader.cfg", "kept");
  // The backup of the failed update: the old program and the marker of the
  // loader file it added.
  const std::string old_prog = node_.write("old/prog", "prog 1\n", 0755);
  // The marker's content is empty; its name in the archive carries the meaning.
  // "data/bundles/added/loader.cfg.sproutdelete" asks for the removal of
  // "data/bundles/added/loader.cfg".
  const std::string marker = node_.write("old/empty", "");
  fs::create_directories(node_.dir("sproutbkp"));
  tgz_archive* archive = tgzcreate(node_.dir("sproutbkp/bkp.tgz").c_str());
  ASSERT_NE(archive, nullptr);
  // Names in the archive follow the staging folder: what lies under "bin/" goes to the working
  // folder, so "bin/prog" comes back as "work/prog".
  ASSERT_EQ(tgzappend(archive, old_prog.c_str(), "bin/prog"), 0);
  ASSERT_EQ(tgzappend(archive, marker.c_str(), "data/bundles/added/loader.cfg.sproutdelete"), 0);
  // The archive has to be closed before the launcher starts, because the launcher reads it from
  // disk.
  tgzclose(archive);

  // Only this first launcher is the test's child. The one that the mover starts is followed
  // through the log and through the processes whose working folder lies in the node.
  const std::unique_ptr<quenzo_test::Child> launcher = node_.spawn({"-r"});
  EXPECT_EQ(launcher->exit_code(30s), 0) << "the restoring launcher hands over to the mover";
  // The launcher the mover started logs the hypervisor's end (0) and ends
  // too; the hypervisor's record is whole once nothing of the node runs.
  ASSERT_TRUE(node_.log_count("Process warden exited with code: 0", 1, 30s)) << node_.log();
  ASSERT_TRUE(quenzo_test::eventually([&] { return launcher_test::processes_in(node_.root().path()).empty(); }, 30s));
  EXPECT_EQ(node_.hypervisor_starts(), std::vector<std::string>{"start 1: --service --data ../data"});
  // The file list is taken when the hypervisor starts. It names neither the added loader file nor
  // its marker, so both were gone by then.
  EXPECT_EQ(node_.hypervisor_record(),
            "start 1: --service --data ../data\nupdates absent\nsproutbkp absent\ndata /bundles/kept/loader.cfg\n");
  EXPECT_EQ(node_.read("work/prog"), "prog 1\n");
  EXPECT_TRUE(fs::exists(node_.dir("work/.sprouterrorflag")));
  EXPECT_NE(node_.log().find("Recovery bundle re-synchronization. Deleting file: ../data/bundles/added/loader.cfg"),
            std::string::npos)
      << node_.log();
}

// An install whose file mover never finished (it had moved the program,
// the version text and the new loader file; the update had removed a
// loader file) left its marked backup. A pass that cannot update (the
// local update folder unreadable, or updates turned off) rolls the node
// back to the version installed before that install, version text and
// bundles included, before the hypervisor starts.
TEST_F(Launcher, AnUnfinishedInstallIsRolledBackBeforeTheHypervisorStarts) {
  // A local folder that does not exist and updates that are turned off are two ways for a pass to
  // have no update to install; both must lead to the same rollback.
  for (const char* local : {"../nowhere", "disable"}) {
    SCOPED_TRACE(local);
    LauncherNode node(GATHERER_PROGRAM);
    node.fake_hypervisor();
    node.link_program("potter", POTTER_PROGRAM);
    node.config(config_file({{"NodeId", "store1"}, {"LocalFolder", local}}));
    node.write("work/prog", "prog 2\n", 0755);
    // The interrupted install had already put its version text in place, so the version alone
    // would make the node look up to date.
    node.write("work/.sproutversion", "2");
    node.write("data/bundles/added/loader.cfg", "added by the update");
    node.write("data/bundles/kept/loader.cfg", "kept");
    const std::string old_prog = node.write("old/prog", "prog 1\n", 0755);
    const std::string old_version = node.write("old/version", "1");
    // Stands for a loader file that the update removed: it exists only in the backup, and the
    // rollback has to create it again.
    const std::string retired = node.write("old/retired", "retired");
    const std::string marker = node.write("old/empty", "");
    fs::create_directories(node.dir("sproutbkp"));
    tgz_archive* archive = tgzcreate(node.dir("sproutbkp/bkp.tgz").c_str());
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(tgzappend(archive, old_prog.c_str(), "bin/prog"), 0);
    // The version text travels under "bin/" with the programs, since it also lives in the working
    // folder.
    ASSERT_EQ(tgzappend(archive, old_version.c_str(), "bin/.sproutversion"), 0);
    ASSERT_EQ(tgzappend(archive, retired.c_str(), "data/bundles/retired/loader.cfg"), 0);
    ASSERT_EQ(tgzappend(archive, marker.c_str(), "data/bundles/added/loader.cfg.sproutdelete"), 0);
    ASSERT_EQ(tgzclose(archive), 0);
    // This empty file beside the backup marks the install as unfinished. A backup without it is
    // simply deleted, as in the pass case where updates are disabled.
    node.write("sproutbkp/staged", "");

    // No "-r" is given: the launcher has to find the unfinished install by itself.
    const std::unique_ptr<quenzo_test::Child> launcher = node.spawn({});
    EXPECT_EQ(launcher->exit_code(30s), 0) << "the launcher hands over to the mover";
    ASSERT_TRUE(node.log_count("Process warden exited with code: 0", 1, 30s)) << node.log();
    ASSERT_TRUE(
        quenzo_test::eventually([&] { return launcher_test::processes_in(node.root().path()).empty(); }, 30s));
    EXPECT_NE(node.log().find("An earlier install did not complete: rolling back"), std::string::npos) << node.log();
    EXPECT_EQ(node.hypervisor_starts(), std::vector<std::string>{"start 1: --service --data ../data"});
    // The fake hypervisor sorts its list, so "kept" comes before "retired". The retired loader
    // file is back and the added one is gone before the start.
    EXPECT_EQ(node.hypervisor_record(), "start 1: --service --data ../data\nupdates absent\nsproutbkp absent\n"
                                        "data /bundles/kept/loader.cfg\ndata /bundles/retired/loader.cfg\n");
    EXPECT_EQ(node.read("work/prog"), "prog 1\n");
    EXPECT_EQ(node.read("work/.sproutversion"), "1");
    EXPECT_TRUE(fs::exists(node.dir("work/.sprouterrorflag")));
  }
}

// ---- log sink ----

struct LogCase {
  const char* name;
  // nullopt leaves the variable unset for the launcher, whatever the environment of the test
  // itself holds.
  std::optional<std::string> level;  // WARDENLOGLEVEL
  std::string logfile;               // "" : the node's
  bool debug_kept;
  bool warn_kept;
};

TEST_F(Launcher, TheLogLevelMaskDropsLinesThatGoToOutputAndFile) {
  const std::vector<LogCase> cases = {
      {"every level by default", std::nullopt, "", true, true},
      {"warnings and errors only", "24", "", false, true},
      {"nothing", "0", "", false, false},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherNode node(GATHERER_PROGRAM);
    node.fake_hypervisor();
    // A file that cannot be parsed makes the launcher log a warning, and starting the hypervisor
    // logs a debug line, so each run has a line of both levels to keep or drop.
    node.config("not XML");
    quenzo_test::Environment env;
    env["WARDENLOGLEVEL"] = c.level;
    // The node id and the local folder come from the command line because the file yields neither;
    // without a node id the launcher would end with 7 before the hypervisor starts.
    const quenzo_test::ChildResult r = node.run({"-n", "store1", "-l", "disable"}, 30s, env);
    EXPECT_EQ(r.status, 0);
    // The mask must act on the log file and on standard output alike. Comparing with the expected
    // flag checks a dropped line as strictly as a kept one.
    for (const std::string& text : {node.log(), r.output}) {
      EXPECT_EQ(text.find("<DEBUG>") != std::string::npos && text.find("Starting warden process") != std::string::npos,
                c.debug_kept)
          << text;
      EXPECT_EQ(text.find("<WARN >") != std::string::npos, c.warn_kept) << text;
    }
  }
}

TEST_F(Launcher, ALogFileThatCannotBeOpenedIsReportedOnStandardError) {
  node_.fake_hypervisor();
  node_.config(config_file({{"NodeId", "store1"}, {"LocalFolder", "disable"}}));
  // The entry replaces the log file that options sets by default. Its parent folders are never
  // created, so opening it fails with "No such file or directory".
  quenzo_test::ChildOptions o = node_.options({{"WARDENLOGFILE", node_.dir("missing/folder/gatherer.log")}});
  // LauncherNode::run captures standard output only, so this test sets up the child itself to get
  // standard error as well.
  o.output = quenzo_test::ChildOptions::Output::pipe;
  const quenzo_test::ChildResult r = quenzo_test::run_child(node_.command({}), 30s, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("gatherer_logfunc: Error opening log file [" + node_.dir("missing/folder/gatherer.log") +
                          "]. rc: No such file or directory"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Starting warden process"), std::string::npos) << "the line still reaches the output";
}

}  // namespace
