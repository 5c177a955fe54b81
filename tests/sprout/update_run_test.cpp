// The launcher's update run in scratch folders laid out like a node:
// "work" (the working folder: programs, ".sproutversion"), "data"
// (DataPath "../data"), "python/bin/python" (a fake interpreter naming the
// platform), "repo" (the repository: the scripted server's in network
// mode, the local update folder in local mode) and "outside" (which no run
// may write). Runs from tables, in both modes where the case applies, each
// checked by result, staged tree, backup archive, ".xmlfiles", log lines
// and the requests the server recorded. The clock setter is a recorder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "gatherer.h"
#include "kitbag/cxx/apr.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"
#include "update_server.h"

namespace {

// Filled by the set_system_clock() below and shared by the whole test binary, so run_table() and
// the clock test empty it before each run. A stale entry would break the checks that the clock was
// left alone.
std::vector<time_t> g_clock_sets;

}  // namespace

namespace gatherer {

// Defined in the gatherer namespace so that the update code's call to this name lands here, and
// the machine's clock stays as it is. It reports success each time.
int set_system_clock(time_t seconds) {
  g_clock_sets.push_back(seconds);
  return 0;
}

}  // namespace gatherer

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sprout_test::ScriptedUpdateServer;
using Fault = ScriptedUpdateServer::Fault;

// The same text is printed by the fake interpreter, forms the program folder of the repository and
// is expected in the file list's root element, so the three cannot drift apart.
constexpr const char* kPlatform = "linux-test-x86_64";
// Programs sit below this prefix in the repository but are staged without the platform part:
// "bin/linux-test-x86_64/warden" arrives as "updates/bin/warden".
const std::string kBin = std::string("bin/") + kPlatform + "/";

enum class Mode { network, local };

const char* mode_name(Mode mode) { return mode == Mode::network ? "network" : "local"; }

// What a run left behind.
struct Outcome {
  int result = -1;
  // Keys are relative to the folder "updates", so a test can compare the whole map at once: an
  // extra staged file fails it just as a missing one does.
  std::map<std::string, std::string> staged;    // below "updates": "f:content" or "l:target"
  std::map<std::string, std::string> archived;  // entries of the backup archive, the same way
  bool backup_folder = false;
  bool lock_file = false;
  std::string list_copy;  // ".xmlfiles"
  std::string log;
};

// One node and its repository.
class Node {
 public:
  // Leaves a node one version behind its repository, with no programs. A run on it as it stands
  // stages the new version file and backs up the old one, which is why many cases expect those two
  // entries.
  Node() {
    // The folder "store1" matches the NodeId that run() sets. A repository file below
    // "data/store1/" belongs to this node and is staged below "data/", without the node's name.
    for (const char* folder : {"work", "data", "outside", "repo/data/store1"}) fs::create_directories(dir(folder));
    fs::create_directories(dir("repo/" + kBin));
    // The script prints the platform without a line end, so its whole output is the platform name.
    dir_.write("python/bin/python", std::string("#!/bin/sh\nprintf '") + kPlatform + "'\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(dir("python/bin/python"), fs::perms::owner_all);
    installed(".sproutversion", "1");
    repository(".sproutversion", "2");
  }

  std::string dir(const std::string& relative) const { return dir_.file(relative); }
  // A file of the node (below "work" for a program: "work/warden").
  std::string node_file(const std::string& relative, const std::string& content, fs::perms perms = fs::perms(0644)) {
    // The bits are set explicitly after writing, so the umask of the test process does not decide
    // them. The run compares permissions, and a stray difference would make an unchanged file look
    // changed.
    const std::string path = dir_.write(relative, content);
    fs::permissions(path, perms);
    return path;
  }
  std::string installed(const std::string& name, const std::string& content, fs::perms perms = fs::perms(0644)) {
    return node_file("work/" + name, content, perms);
  }
  std::string repository(const std::string& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
    return node_file("repo/" + path, content, perms);
  }
  ScriptedUpdateServer& server() { return server_; }

  // Runs one update inside the node's "work" folder and then collects what it left on disk. The
  // outcome is plain data, so a test may go on changing or reading the node afterwards.
  Outcome run(Mode mode, const std::function<void(gatherer::inst&)>& options = {}) {
    Outcome out;
    {
      // The inner block ends the run's surroundings before the results are read. Destruction goes
      // in reverse order: the service record and the state go before the pool whose memory the
      // state was given, and the working folder is restored last.
      quenzo_test::WorkingFolder in(dir("work"));
      quenzo_test::LogCapture log;
      kitbag::PoolPtr pool = kitbag::make_root_pool();
      gatherer::inst state;
      state.mempool = pool.get();
      state.NodeId = "store1";
      // Relative to "work", which is the working folder at this point. This setting and the null
      // record passed to update() are what make a run local.
      if (mode == Mode::local) state.LocalFolder = "../repo";
      state.limits.version_timeout = 2'000'000;
      state.limits.list_timeout = 5'000'000;
      state.limits.file_timeout = 5'000'000;
      // A low retry count keeps the cases with a failing server short. The retry test raises it
      // through its options.
      state.limits.retries = 1;
      // Called after the defaults are set, so a test can override them, as the retry test does
      // with the timeout and the retry count.
      if (options) options(state);
      quenzo_test::ServicePtr record(server_.record());
      out.result = gatherer::update(&state, mode == Mode::network ? record.get() : nullptr);
      out.log = log.text();
    }
    out.staged = tree("updates");
    out.backup_folder = fs::exists(dir("sproutbkp"));
    // The entry's type letter becomes the prefix, for example "f:old" or "l:liby.so.1". An entry
    // of another type would keep its own letter and so show up in the comparison. Where the backup
    // is gone, the tests expect an empty map.
    for (const auto& [name, entry] : sprout_test::read_archive(dir("sproutbkp/bkp.tgz")))
      out.archived[name] = entry.type == 'l' ? "l:" + entry.link : std::string(1, entry.type) + ":" + entry.content;
    // symlink_status() looks at the name itself, so a lock left as a link with no target would be
    // noticed too; a plain exists() follows the link and would miss it.
    out.lock_file = fs::exists(fs::symlink_status(dir("work/.gatherer-lock")));
    out.list_copy = dir_.read("work/.xmlfiles");
    return out;
  }

  // Files and links below the folder: "f:content" or "l:target".
  std::map<std::string, std::string> tree(const std::string& folder) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    const fs::path top = dir(folder);
    // The error code form does not throw when the folder is missing: the loop ends at once and the
    // map is empty, which is how "nothing staged" is expressed. Folders themselves are not
    // recorded, so an empty folder does not show here.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = fs::relative(it->path(), top).string();
      // Links are tested first because is_regular_file() follows them: a link to a file would
      // otherwise be recorded by the content of its target.
      if (it->is_symlink()) {
        out[name] = "l:" + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[name] = "f:" + quenzo_test::read_text(it->path());
      }
    }
    return out;
  }

 private:
  // Must stay above server_, whose initializer asks it for the repository's path. Members are
  // built in the order of their declaration and destroyed in reverse, so the server ends before
  // its folder goes.
  quenzo_test::ScratchDir dir_{"gatherer-node"};
  ScriptedUpdateServer server_{dir_.file("repo")};
};

// Looks for the text on a line that starts with "<" and the level. A hit on a line of another
// level does not end the search: if the text stands first on a DEBUG line and then on an ERROR
// line, asking for ERROR skips the first and accepts the second.
bool has_line(const std::string& log, const std::string& level, const std::string& text) {
  size_t at = 0;
  while ((at = log.find(text, at)) != std::string::npos) {
    // Finds the line end before the hit. If there is none, the hit is on the first line and the
    // comparison starts at 0.
    const size_t start = log.rfind('\n', at);
    if (log.compare(start == std::string::npos ? 0 : start + 1, level.size() + 1, "<" + level) == 0) return true;
    // Moves past the start of this hit; without it find() would return the same place for ever.
    ++at;
  }
  return false;
}

// Opens of the file while the watch lives.
class OpenWatch {
 public:
  // Non-blocking, so that opens() can drain the queue and return when nothing is left rather than
  // wait for a next event. Create the watch after the test has written the file, or the test's own
  // opens are counted.
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // Adds the events that arrived since the last call to a running total, so the value covers the
  // whole life of the watch and not just the time since the previous call.
  int opens() {
    // The events are read in place through a cast pointer, so the buffer needs their alignment,
    // which a plain char array does not promise.
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd_, buffer, sizeof(buffer))) > 0) {
      // One read may return several events of different sizes: each is a fixed header followed by
      // len bytes of name, and the step has to cover both.
      for (char* p = buffer; p < buffer + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++count_;
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// Sets access and modification time to a whole second, so two files given the same value compare
// equal without a fraction getting in the way. A failed assertion leaves this helper but not the
// calling test.
void set_mtime(const std::string& path, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// One row of the table, run once for each of its modes. The last two fields have defaults, so a
// row may end after "archived", and an empty prepare or options is skipped.
struct RunCase {
  const char* label;
  std::vector<Mode> modes;
  std::function<void(Node&)> prepare;
  std::function<void(gatherer::inst&)> options;
  int result;
  std::map<std::string, std::string> staged;    // exactly
  std::map<std::string, std::string> archived;  // exactly
  // Pairs of level and text. Each must appear on some line of that level; their order in the log
  // is not checked.
  std::vector<std::pair<std::string, std::string>> lines = {};
  // Called after the common checks, while the node still exists, so it can look at files and at
  // the server's record of requests.
  std::function<void(Node&, const Outcome&, Mode)> more = {};
};

const std::vector<Mode> kBoth = {Mode::network, Mode::local};
const std::vector<Mode> kNetwork = {Mode::network};

void run_table(const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    for (const Mode mode : c.modes) {
      SCOPED_TRACE(std::string(c.label) + " (" + mode_name(mode) + ")");
      g_clock_sets.clear();
      // A new node for each mode: a backup, a staged file or a changed version left by one run
      // would alter the course of the next.
      Node node;
      if (c.prepare) c.prepare(node);
      const Outcome out = node.run(mode, c.options);
      EXPECT_EQ(out.result, c.result) << out.log;
      EXPECT_EQ(out.staged, c.staged);
      EXPECT_EQ(out.archived, c.archived);
      EXPECT_FALSE(out.lock_file) << "the lock file is gone after a run";
      // A failed run has to leave neither a backup nor a staging folder. This holds here because
      // no row starts with the backup of an earlier install; that situation has its own test,
      // where the backup must survive a failure.
      if (c.result == gatherer::kUpdateError) {
        EXPECT_FALSE(out.backup_folder);
        EXPECT_FALSE(fs::exists(node.dir("updates")));
      }
      for (const auto& [level, text] : c.lines) EXPECT_TRUE(has_line(out.log, level, text)) << text << "\n" << out.log;
      if (c.more) c.more(node, out, mode);
    }
  }
}

const std::string kVersion1 = "f:1";
const std::string kVersion2 = "f:2";

TEST(UpdateRun, WhatARunStagesAndBacksUp) {
  const std::vector<RunCase> cases = {
      {"versions equal, Force 0", kBoth,
       [](Node& n) { n.installed(".sproutversion", "2"); }, {}, gatherer::kUpdateNothing, {}, {}, {},
       [](Node& n, const Outcome& out, Mode) {
         // Equal versions end the run before the file list is requested. In local mode the run is
         // given no service record, so the count stays 0 there anyway.
         EXPECT_EQ(n.server().count(TK_SPROUT_LISTFILES), 0u);
         EXPECT_FALSE(out.backup_folder);
         EXPECT_EQ(out.list_copy, "") << "no list was asked for";
       }},
      {"Force 1, nothing changed", kBoth,
       [](Node& n) {
         // With equal versions, Force is what makes the run go on to compare files. "warden" has
         // the same size, bits and content on both sides, so the result is still that there is
         // nothing to do.
         n.installed(".sproutversion", "2");
         n.installed("warden", "program", fs::perms(0755));
         n.repository(kBin + "warden", "program", fs::perms(0755));
       },
       [](gatherer::inst& s) { s.Force = 1; }, gatherer::kUpdateNothing, {}, {},
       {{"DEBUG", "Ignoring file: " + kBin + "warden"}, {"DEBUG", "Updates not found..."}},
       [](Node&, const Outcome& out, Mode) {
         EXPECT_FALSE(out.backup_folder);
         // The list was fetched and its copy kept in "work/.xmlfiles", although nothing was
         // staged.
         EXPECT_NE(out.list_copy.find("<SproutFileList node=\"store1\" platform=\"linux-test-x86_64\">"),
                   std::string::npos)
             << out.list_copy;
       }},
      {"versions differ, nothing changed", kBoth,
       [](Node& n) {
         // The version text alone is enough to stage an install: the unchanged program appears
         // neither in the staged tree nor in the backup.
         n.installed("warden", "program", fs::perms(0755));
         n.repository(kBin + "warden", "program", fs::perms(0755));
       },
       {}, gatherer::kUpdateStaged, {{"bin/.sproutversion", kVersion2}}, {{"bin/.sproutversion", kVersion1}},
       {{"INFO", "Platform detected: linux-test-x86_64"}, {"INFO", "SPROUT CLIENT - XML File Created..."},
        {"DEBUG", "Updates found"}}},
      {"a changed program", kBoth,
       [](Node& n) {
         n.installed("warden", "old", fs::perms(0755));
         n.repository(kBin + "warden", "new program", fs::perms(0755));
       },
       {}, gatherer::kUpdateStaged, {{"bin/.sproutversion", kVersion2}, {"bin/warden", "f:new program"}},
       {{"bin/.sproutversion", kVersion1}, {"bin/warden", "f:old"}}, {{"DEBUG", "Processing file: " + kBin + "warden"}},
       [](Node& n, const Outcome&, Mode) {
         // The permissions travel with the file into the staging folder.
         EXPECT_EQ(fs::status(n.dir("updates/bin/warden")).permissions(), fs::perms(0755));
         // update() stages and backs up; the installed program keeps its content.
         EXPECT_EQ(quenzo_test::read_text(n.dir("work/warden")), "old") << "the installed file is untouched";
       }},
      {"a changed data file in a new folder", kBoth,
       [](Node& n) { n.repository("data/store1/tables/menu.cfg", "menu"); }, {}, gatherer::kUpdateStaged,
       {{"bin/.sproutversion", kVersion2}, {"data/tables/menu.cfg", "f:menu"}}, {{"bin/.sproutversion", kVersion1}}},
      {"links: the same target is kept, another is staged", kBoth,
       [](Node& n) {
         // A repository file ending in ".symlink" describes a link: the name without the suffix is
         // the link, the content its target. "liby.so" pointed to "liby.so.1" and is staged
         // pointing to "liby.so.2".
         n.repository(kBin + "lib/libx.so.symlink", "libx.so.1");
         n.repository(kBin + "lib/liby.so.symlink", "liby.so.2");
         fs::create_directories(n.dir("work/lib"));
         // The targets do not exist in the node, so these links dangle. The comparison therefore
         // has to use the link's text and not the file behind it.
         fs::create_symlink("libx.so.1", n.dir("work/lib/libx.so"));
         fs::create_symlink("liby.so.1", n.dir("work/lib/liby.so"));
       },
       {}, gatherer::kUpdateStaged, {{"bin/.sproutversion", kVersion2}, {"bin/lib/liby.so", "l:liby.so.2"}},
       {{"bin/.sproutversion", kVersion1}, {"bin/lib/liby.so", "l:liby.so.1"}},
       {{"DEBUG", "Ignoring file: " + kBin + "lib/libx.so"}}},
      {"the file mover is replaced in place once the run succeeded", kBoth,
       [](Node& n) {
         // "potter" is treated unlike other programs: it is backed up, but instead of appearing in
         // the staged tree it is replaced in "work" by the run itself.
         n.installed("potter", "old mover", fs::perms(0755));
         n.repository(kBin + "potter", "new mover", fs::perms(0755));
       },
       {}, gatherer::kUpdateStaged, {{"bin/.sproutversion", kVersion2}},
       {{"bin/.sproutversion", kVersion1}, {"bin/potter", "f:old mover"}},
       {{"DEBUG", "Detected potter"}},
       [](Node& n, const Outcome&, Mode) {
         EXPECT_EQ(quenzo_test::read_text(n.dir("work/potter")), "new mover");
         // The name "potter.new" must not remain after the run, whether it succeeds, as here, or
         // fails, as in the next case.
         EXPECT_FALSE(fs::exists(n.dir("work/potter.new")));
       }},
      {"the file mover stays when a later file fails", kNetwork,
       [](Node& n) {
         n.installed("potter", "old mover", fs::perms(0755));
         n.repository(kBin + "potter", "new mover", fs::perms(0755));
         n.repository("data/store1/a.cfg", "a");
         // The data file is refused after "potter" was served. This shows that the replacement
         // waits for the whole run: the old mover is still in place and no "potter.new" is left.
         n.server().fault_file("data/store1/a.cfg", Fault::nak);
       },
       {}, gatherer::kUpdateError, {}, {}, {{"ERROR", "Error Updating file: data/store1/a.cfg"}},
       [](Node& n, const Outcome&, Mode) {
         EXPECT_EQ(quenzo_test::read_text(n.dir("work/potter")), "old mover");
         EXPECT_FALSE(fs::exists(n.dir("work/potter.new")));
       }},
      {"a refused file", kNetwork,
       [](Node& n) {
         n.repository(kBin + "warden", "new");
         n.server().fault_file(kBin + "warden", Fault::nak);
       },
       {}, gatherer::kUpdateError, {}, {},
       {{"ERROR", "Error downloading file from server: warden. mberr: 0"},
        {"ERROR", "Error Updating file: " + kBin + "warden"}}},
      {"a file whose digest cannot be computed", kBoth,
       [](Node& n) {
         // The installed "cache" is a link to a folder: its size and bits
         // match the list, its content cannot be read.
         fs::create_directories(n.dir("cachedir"));
         // The bits must equal those given to the repository file below. If they differed, the
         // file would count as changed before its digest was needed.
         fs::permissions(n.dir("cachedir"), fs::perms(0755));
         fs::create_symlink(n.dir("cachedir"), n.dir("work/cache"));
         struct stat folder {};
         ASSERT_EQ(stat(n.dir("cachedir").c_str(), &folder), 0);
         // The size of a folder depends on the file system, so it is measured rather than written
         // down: a folder of 4096 bytes gives a repository file of 4096 letters. With size and
         // bits equal, the run has to compute the digest, and reading a folder as a file fails.
         n.repository(kBin + "cache", std::string(static_cast<size_t>(folder.st_size), 'c'), fs::perms(0755));
       },
       {}, gatherer::kUpdateError, {}, {},
       {{"ERROR", "Error calculating MD5 from file: cache. err: "}, {"ERROR", "Error Updating file: " + kBin + "cache"}}},
      {"a server time stamp of 16 characters", kNetwork,
       [](Node& n) { n.server().timestamp("2024070512000000"); }, {}, gatherer::kUpdateStaged,
       {{"bin/.sproutversion", kVersion2}}, {{"bin/.sproutversion", kVersion1}},
       {{"ERROR", "Invalid date/time: 2024070512000000"}},
       [](Node&, const Outcome&, Mode) { EXPECT_TRUE(g_clock_sets.empty()); }},
      {"the clock is left alone with NoTimeSync", kNetwork,
       [](Node& n) { n.server().timestamp("20240705120000000"); }, [](gatherer::inst& s) { s.NoTimeSync = 1; },
       gatherer::kUpdateStaged, {{"bin/.sproutversion", kVersion2}}, {{"bin/.sproutversion", kVersion1}}, {},
       [](Node&, const Outcome&, Mode) { EXPECT_TRUE(g_clock_sets.empty()); }},
      {"a version file that cannot be written", kBoth,
       [](Node& n) { n.repository(kBin + ".sproutversion/x", "in the way"); }, {}, gatherer::kUpdateError, {}, {},
       {{"ERROR", "Error opening or creating file: ../updates/bin/.sproutversion. rc: "}}},
      {"the clock is left alone in local mode", {Mode::local}, {}, {}, gatherer::kUpdateStaged,
       {{"bin/.sproutversion", kVersion2}}, {{"bin/.sproutversion", kVersion1}}, {},
       [](Node&, const Outcome&, Mode) { EXPECT_TRUE(g_clock_sets.empty()); }},
  };
  run_table(cases);
}

// The server's local time taken with the daylight-saving rule of its date.
TEST(UpdateRun, TheClockIsSetFromTheServersLocalTime) {
  // The value is copied into a string because setenv() may invalidate the pointer that getenv()
  // returned.
  const char* zone = std::getenv("TZ");
  const std::string previous = zone ? zone : "";
  // A complete rule instead of a zone name, so the test needs no zone database: one hour ahead of
  // UTC in winter and two in summer, changing on the last Sundays of March and October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    const char* stamp;
    time_t utc;
  };
  // The same wall clock time in both seasons. 12:00 on 5 July is summer time, two hours ahead, so
  // 10:00 UTC or 1720173600; 12:00 on 5 January is one hour ahead, so 11:00 UTC or 1704452400. The
  // last three digits of the stamp, 123 in the first case, do not reach the recorded whole
  // seconds.
  for (const Case& c : {Case{"20240705120000123", 1720173600}, Case{"20240105120000000", 1704452400}}) {
    SCOPED_TRACE(c.stamp);
    g_clock_sets.clear();
    Node node;
    node.server().timestamp(c.stamp);
    const Outcome out = node.run(Mode::network);
    EXPECT_EQ(out.result, gatherer::kUpdateStaged) << out.log;
    EXPECT_TRUE(has_line(out.log, "INFO", std::string("Setting date/time to: ") + c.stamp));
    // Comparing the whole vector also proves that the clock was set once and not several times.
    EXPECT_EQ(g_clock_sets, std::vector<time_t>{c.utc});
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow, and
  // tzset() makes the C library take it over.
  setenv("TZ", previous.c_str(), 1);
  tzset();
}

// With UseTimestamp an unchanged file is recognised by size, bits and
// time without being read; with digests it is read.
TEST(UpdateRun, WithTimestampsAnUnchangedFileIsNotRead) {
  for (const Mode mode : kBoth) {
    for (const bool timestamps : {true, false}) {
      SCOPED_TRACE(std::string(mode_name(mode)) + (timestamps ? " with timestamps" : " with digests"));
      Node node;
      const std::string installed = node.installed("warden", "program", fs::perms(0755));
      const std::string served = node.repository(kBin + "warden", "program", fs::perms(0755));
      // Both files get the same time, so with UseTimestamp they agree in size, bits and time. With
      // digests the time makes no difference to the expected result.
      set_mtime(installed, 1700000000);
      set_mtime(served, 1700000000);
      OpenWatch watch(installed);
      const Outcome out = node.run(mode, [&](gatherer::inst& s) { s.UseTimestamp = timestamps ? 1 : 0; });
      // The versions differ, so the run stages the version file in each combination; "warden" must
      // not be staged in any of them.
      EXPECT_EQ(out.result, gatherer::kUpdateStaged) << out.log;
      EXPECT_EQ(out.staged, (std::map<std::string, std::string>{{"bin/.sproutversion", kVersion2}}));
      // With digests, the one open is the reading of the content. An exact 1 also shows that the
      // unchanged file was not opened a second time, for instance to back it up.
      EXPECT_EQ(watch.opens(), timestamps ? 0 : 1);
    }
  }
}

// Hostile and broken input: every case ends with result 1, nothing staged,
// and nothing of the node or outside it changed.
TEST(UpdateRun, HostileOrBrokenInputStagesNothingAndWritesNothingOutside) {
  // The size of 4 fits the content "evil" that the server holds, so in the cases about names and
  // links the element itself gives no other cause to fail.
  const std::string element =
      "<SproutFile name=\"%s\" type=\"bin\" serverpath=\"%s\" size=\"4\" permissions=\"1604\"/>";
  auto list = [](const std::string& elements) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SproutFileList node=\"store1\" platform=\"" +
           std::string(kPlatform) + "\">\n" + elements + "\n</SproutFileList>\n";
  };
  // Fills the first placeholder with the name and then the next with the server path, so the order
  // of the two replacements matters. The default path leads to a file the server can deliver.
  auto file = [&](const std::string& name, const std::string& serverpath = kBin + "evil") {
    std::string text = element;
    text.replace(text.find("%s"), 2, name);
    text.replace(text.find("%s"), 2, serverpath);
    return text;
  };
  struct Case {
    const char* label;
    std::function<void(Node&)> prepare;
    std::string error;  // in an ERROR (or WARN) line
  };
  const std::vector<Case> cases = {
      {"a name ../x", [&](Node& n) { n.server().list_text(list(file("../../outside/x"))); },
       "Unsafe file name in the file list: name [../../outside/x]"},
      {"a name a/../../x", [&](Node& n) { n.server().list_text(list(file("a/../../../outside/x"))); },
       "Unsafe file name in the file list: name [a/../../../outside/x]"},
      {"an absolute name", [&](Node& n) { n.server().list_text(list(file(n.dir("outside/x")))); },
       "Unsafe file name in the file list"},
      {"a drive-letter name", [&](Node& n) { n.server().list_text(list(file("C:x"))); },
       "Unsafe file name in the file list: name [C:x]"},
      {"a backslash name", [&](Node& n) { n.server().list_text(list(file("..\\..\\outside\\x"))); },
       "Unsafe file name in the file list"},
      {"a server path climbing out", [&](Node& n) { n.server().list_text(list(file("x", "../../outside/x"))); },
       "Unsafe file name in the file list: name [x], serverpath [../../outside/x]"},
      {"a link followed by a file below it",
       [&](Node& n) {
         // Neither name climbs out by itself. The danger is the pair: once "lib" is a link to the
         // outside folder, writing "lib/evil" would follow it. The run stops when it needs "lib"
         // as a folder and finds the link.
         n.server().list_text(list("<SproutLink name=\"lib\" type=\"bin\" serverpath=\"" + kBin + "lib\" link=\"" +
                                   n.dir("outside") + "\" permissions=\"1911\"/>\n" + file("lib/evil")));
       },
       "Error creating directory: ../updates/bin/lib. rc: "},
      {"a link over a folder already staged",
       [&](Node& n) {
         // The reverse order: "lib" already exists as a folder with a file in it, so the link
         // cannot be created under that name.
         n.server().list_text(list(file("lib/x") + "\n<SproutLink name=\"lib\" type=\"bin\" serverpath=\"" + kBin +
                                   "lib\" link=\"elsewhere\" permissions=\"1911\"/>"));
       },
       "Error creating symbolic link: ../updates/bin/lib -> elsewhere. rc: "},
      {"a torn file (short reply)",
       [](Node& n) {
         n.repository(kBin + "evil", "evil");
         // This case and the next use the server's own list, not a scripted one. Here the reply is
         // one byte short, and the size gives it away: 3 of 4.
         n.server().fault_file(kBin + "evil", Fault::short_reply);
       },
       "Received file " + kBin + "evil does not match the list: 3 bytes of 4"},
      {"a damaged file (changed bytes)",
       [](Node& n) {
         n.repository(kBin + "evil", "evil");
         // The size is right, 4 of 4, so comparing sizes would accept the file; the content has to
         // be checked as well.
         n.server().fault_file(kBin + "evil", Fault::changed_bytes);
       },
       "Received file " + kBin + "evil does not match the list: 4 bytes of 4"},
      {"a list that is not XML", [](Node& n) { n.server().list_text("this is not a file list"); },
       "Error parsing XML (error #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Node node;
    node.repository(kBin + "evil", "evil");
    node.installed("warden", "installed");
    node.node_file("data/a.cfg", "data");
    c.prepare(node);
    // Taken after prepare(), so it holds the files a case added, and it covers the whole scratch
    // folder: "work", "data", "outside" and the repository.
    const auto before = sprout_test::describe_tree(node.dir(""));
    const Outcome out = node.run(Mode::network);
    EXPECT_EQ(out.result, gatherer::kUpdateError) << out.log;
    EXPECT_TRUE(has_line(out.log, "ERROR", c.error) || has_line(out.log, "WARN", c.error)) << out.log;
    EXPECT_FALSE(fs::exists(node.dir("updates")));
    EXPECT_FALSE(fs::exists(node.dir("sproutbkp")));
    auto after = sprout_test::describe_tree(node.dir(""));
    // The copy of the received list is the one change a failed run may leave behind. Erasing the
    // entry does nothing if the run did not get that far.
    after.erase("work/.xmlfiles");
    EXPECT_EQ(after, before);
  }
}

TEST(UpdateRun, AServerThatFailsTwiceIsAskedThreeTimesASecondApart) {
  Node node;
  // The first two version requests get no answer and the third does, hence three arrivals in
  // total.
  node.server().fault(TK_SPROUT_GETVERSION, Fault::no_answer, 2);
  const Outcome out = node.run(Mode::network, [](gatherer::inst& s) {
    s.limits.retries = 10;
    // Shorter than the default of run(), so the two unanswered tries end soon and the gaps come
    // mainly from the pause between tries.
    s.limits.version_timeout = 200'000;
  });
  EXPECT_EQ(out.result, gatherer::kUpdateStaged) << out.log;
  const auto sends = node.server().arrivals(TK_SPROUT_GETVERSION);
  ASSERT_EQ(sends.size(), 3u);
  for (size_t i = 1; i < sends.size(); ++i) {
    const double gap = std::chrono::duration<double>(sends[i] - sends[i - 1]).count();
    // The lower bound proves the pause between tries; the upper one is wide so that a slow machine
    // does not fail the test.
    EXPECT_GE(gap, 1.0);
    EXPECT_LT(gap, 5.0);
  }
  EXPECT_TRUE(has_line(out.log, "DEBUG", "MB_SendMessage failed with status: 4. From line: ")) << out.log;
  // The number is logged as it stood before the try is taken off: two failures with 10 retries
  // give 10 and then 9.
  EXPECT_TRUE(has_line(out.log, "DEBUG", "Retries left: 10.")) << out.log;
  EXPECT_TRUE(has_line(out.log, "DEBUG", "Retries left: 9.")) << out.log;
}

// A loader file that the list no longer holds is deleted by the loader
// sync; when the sync fails the run fails, and the deleted file is put back
// from the backup before the backup goes.
TEST(UpdateRun, LoaderFilesDeletedByAFailedSyncArePutBack) {
  // Declared before the node, so it outlives it. Where private mounts are not available the test
  // is skipped, because the failure it needs cannot be produced.
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << mounts.why();
  Node node;
  node.node_file("data/bundles/old/loader_old.cfg", "old loader");
  // A file mounted over itself cannot be deleted: the sync fails there and
  // goes on with the folder's other files.
  const std::string stuck = node.node_file("data/bundles/old/loader_stuck.cfg", "stuck loader");
  ASSERT_TRUE(mounts.bind_read_only(stuck)) << mounts.why();
  const Outcome out = node.run(Mode::network);
  EXPECT_EQ(out.result, gatherer::kUpdateError) << out.log;
  // This line shows that the sync did get to the file. Together with the content check below it
  // proves that the file was restored and not merely left alone.
  EXPECT_TRUE(has_line(out.log, "DEBUG", "/data/bundles/old/loader_old.cfg...")) << out.log;
  EXPECT_TRUE(has_line(out.log, "ERROR", "Error synchronizing loader files. rc: ")) << out.log;
  EXPECT_EQ(quenzo_test::read_text(node.dir("data/bundles/old/loader_old.cfg")), "old loader") << out.log;
  EXPECT_EQ(quenzo_test::read_text(stuck), "stuck loader");
  EXPECT_FALSE(fs::exists(node.dir("sproutbkp")));
  EXPECT_FALSE(fs::exists(node.dir("updates")));
  // Has to come before the node ends: its scratch folder cannot be removed while a mount point is
  // inside it.
  mounts.unmount(stuck);
}

// An install staged and never completed (its file mover killed after it
// moved "warden" and the new loader file; the loader sync had removed the
// retired one): its marked backup archive is the one way back to version
// 1, so the next run keeps it. Staging again, the run merges it into its
// own backup, the earlier entries winning (they hold version 1); failing,
// it puts it back for the rollback; finding everything up to date, the
// install is complete and the backup goes.
TEST(UpdateRun, TheBackupOfAnUnfinishedInstallIsKeptUntilAnInstallCompletes) {
  using Archive = std::map<std::string, std::string>;
  // The state before the unfinished install. "new/loader.cfg" did not exist then, so there is no
  // old content to keep; an empty entry with the suffix ".sproutdelete" stands for it.
  const Archive unfinished = {{"bin/.sproutversion", kVersion1},
                              {"bin/warden", "f:warden 1"},
                              {"data/bundles/new/loader.cfg.sproutdelete", "f:"},
                              {"data/bundles/retired/loader.cfg", "f:retired"}};
  // Builds a half-moved node: "warden" and the new loader file are already at 2 while "lib" is
  // still at 1. The repository differs from the node in these three files, so each of them would
  // be staged again.
  const auto prepare = [&](Node& n, const std::string& installed_version) {
    n.installed(".sproutversion", installed_version);
    n.installed("warden", "warden 2");
    n.installed("lib", "lib 1");
    n.node_file("data/bundles/new/loader.cfg", "new 2");
    n.repository(kBin + "lib", "lib 2");
    n.repository("data/store1/bundles/new/loader.cfg", "new 3");
    n.repository(kBin + "warden", "warden 3");
    fs::create_directories(n.dir("sproutbkp"));
    std::vector<sprout_test::EntrySpec> entries;
    // Drops the "f:" prefix, which belongs to the comparison maps and not to the content:
    // "f:warden 1" is written as "warden 1", and "f:" as an empty file.
    for (const auto& [name, content] : unfinished) entries.emplace_back(name, 'f', content.substr(2));
    ASSERT_TRUE(sprout_test::write_archive(n.dir("sproutbkp/bkp.tgz"), entries));
    // The empty file "staged" marks the backup as belonging to an install that was staged and not
    // completed.
    n.node_file("sproutbkp/staged", "");
  };
  {
    SCOPED_TRACE("staged again");
    Node node;
    prepare(node, "1");
    const Outcome out = node.run(Mode::network);
    EXPECT_EQ(out.result, gatherer::kUpdateStaged) << out.log;
    EXPECT_EQ(out.staged, (Archive{{"bin/.sproutversion", kVersion2},
                                   {"bin/lib", "f:lib 2"},
                                   {"bin/warden", "f:warden 3"},
                                   {"data/bundles/new/loader.cfg", "f:new 3"}}));
    // This run alone would save "warden 2" and "new 2", the half-installed state. The earlier
    // entries win, so "warden 1" and the ".sproutdelete" entry stay, and just "lib 1", which the
    // earlier backup did not hold, is added.
    Archive merged = unfinished;
    merged["bin/lib"] = "f:lib 1";
    EXPECT_EQ(out.archived, merged) << out.log;
    // The marker stays because the new install is staged but not completed either.
    EXPECT_TRUE(fs::exists(node.dir("sproutbkp/staged")));
    EXPECT_FALSE(fs::exists(node.dir("sproutbkp/earlier.tgz")));
    EXPECT_TRUE(has_line(out.log, "WARN", "An earlier install did not complete")) << out.log;
  }
  {
    SCOPED_TRACE("failing");
    Node node;
    prepare(node, "1");
    node.server().fault_file(kBin + "warden", Fault::nak);
    const Outcome out = node.run(Mode::network);
    EXPECT_EQ(out.result, gatherer::kUpdateError) << out.log;
    EXPECT_FALSE(fs::exists(node.dir("updates")));
    // Exactly the earlier archive, with nothing from the failed run mixed in.
    EXPECT_EQ(out.archived, unfinished) << out.log;
    EXPECT_TRUE(fs::exists(node.dir("sproutbkp/staged")));
    EXPECT_FALSE(fs::exists(node.dir("sproutbkp/earlier.tgz")));
  }
  {
    SCOPED_TRACE("everything up to date, the version text moved last");
    Node node;
    // The installed version already equals the repository's, as if the install had been
    // interrupted after its last move. The three files are then made equal as well.
    prepare(node, "2");
    node.repository(kBin + "lib", "lib 1");
    node.repository(kBin + "warden", "warden 2");
    node.repository("data/store1/bundles/new/loader.cfg", "new 2");
    const Outcome out = node.run(Mode::network);
    EXPECT_EQ(out.result, gatherer::kUpdateNothing) << out.log;
    // Equal versions normally end the run without a list, as the first case of the table shows.
    // The marked backup makes the run check the files before it drops the one way back.
    EXPECT_EQ(node.server().count(TK_SPROUT_LISTFILES), 1u) << "every file is checked";
    EXPECT_FALSE(out.backup_folder);
  }
}

// "../updates" on a small file system: staging fills it up.
TEST(UpdateRun, AFullDiskWhileStagingStagesNothingAndKeepsTheInstalledFiles) {
  quenzo_test::PrivateMounts mounts;
  if (!mounts.ok()) GTEST_SKIP() << mounts.why();
  for (const Mode mode : kBoth) {
    SCOPED_TRACE(mode_name(mode));
    Node node;
    node.installed("big", "old");
    // A file of 1 MiB for a file system of 256 KiB, so the space runs out in the middle of this
    // file.
    node.repository(kBin + "big", std::string(1 << 20, 'n'));
    ASSERT_TRUE(mounts.mount_small(node.dir("updates"), 256 << 10)) << mounts.why();
    const Outcome out = node.run(mode);
    EXPECT_EQ(out.result, gatherer::kUpdateError) << out.log;
    // The check is for an empty folder and not a missing one: "updates" is a mount point here and
    // cannot be removed by the run.
    EXPECT_TRUE(out.staged.empty());
    EXPECT_EQ(quenzo_test::read_text(node.dir("work/big")), "old");
    EXPECT_FALSE(out.backup_folder);
    // Unmounted in each round, before the node's scratch folder is removed.
    mounts.unmount(node.dir("updates"));
  }
}

// Two launchers in one node: while the first stages, a second one ends
// with 3 and touches nothing, however often it runs.
TEST(UpdateRun, ASecondRunWhileTheFirstStagesEndsLockedAndTouchesNothing) {
  // Two changed files are needed so that the first run can be held between them, with its staging
  // and backup both begun.
  Node node;
  for (const char* name : {"a", "b"}) {
    node.installed(name, std::string("old ") + name);
    node.repository(kBin + name, std::string("new ") + name);
  }
  // The first run waits for its second file: one file is staged and
  // backed up by then.
  node.server().pause_file_request(2);
  // Real processes are used because the working folder belongs to a whole process, and two
  // launchers have to be at work at the same time. The same options and command serve the first
  // and the later runs.
  quenzo_test::ChildOptions options;
  options.workdir = node.dir("work");
  options.output = quenzo_test::ChildOptions::Output::pipe;
  const std::vector<std::string> command = {UPDATE_RUNNER, "--node", "store1", "--server",
                                            std::to_string(node.server().port())};
  quenzo_test::Child first(command, options);
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(quenzo_test::eventually([&] { return node.server().paused(); }, 30s)) << first.read_output(false);
  // Taken while the first run is held at the server, so it cannot change these folders itself; a
  // difference seen later can come from a second run.
  const auto staging = sprout_test::describe_tree(node.dir("updates"));
  const auto backup = sprout_test::describe_tree(node.dir("sproutbkp"));
  ASSERT_EQ(staging.size(), 2u) << "the bin folder and one file";
  // Repeated because a refused run must also leave the first one's lock alone: if it removed the
  // lock file on its way out, the next run would no longer be refused.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const quenzo_test::ChildResult second = quenzo_test::run_child(command, 30s, options);
    EXPECT_EQ(second.status, gatherer::kUpdateLocked) << second.output;
    EXPECT_NE(second.output.find("Error locking file [.gatherer-lock]. Perhaps another sprout client instance is "
                                 "already running? rc: "),
              std::string::npos)
        << second.output;
    EXPECT_EQ(sprout_test::describe_tree(node.dir("updates")), staging);
    EXPECT_EQ(sprout_test::describe_tree(node.dir("sproutbkp")), backup);
  }
  node.server().resume();
  EXPECT_EQ(first.exit_code(30s), gatherer::kUpdateStaged);
  // The first run completes with both files, undisturbed by the refused ones, and then removes its
  // lock.
  EXPECT_EQ(node.tree("updates"), (std::map<std::string, std::string>{
                                      {"bin/.sproutversion", kVersion2}, {"bin/a", "f:new a"}, {"bin/b", "f:new b"}}));
  EXPECT_FALSE(fs::exists(node.dir("work/.gatherer-lock")));
}

}  // namespace
