// The file mover run as the launcher runs it: one table of runs, each
// checked by exit code, log lines, the files of the node and how the fake
// launcher was started.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "potter_node.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using potter_test::PotterNode;
using Holders = std::vector<std::unique_ptr<quenzo_test::Child>>;

constexpr const char* kPotter = POTTER_PROGRAM;

// A copy of a real program at `path`, running: its file refuses writers.
void run_program_at(const std::string& path, Holders& holders) {
  // Linux refuses to open a file for writing while it is being executed, which is how the busy
  // destination is made without changing permissions; permissions would not stop a test run as
  // root.
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  holders.push_back(std::make_unique<quenzo_test::Child>(std::vector<std::string>{path, "60"}));
  const pid_t pid = holders.back()->pid();
  // Until the child has called exec, its exe link names another program and the copy is not yet
  // busy. The wait closes that gap. The link holds the resolved path, so the path passed in must
  // contain no symbolic links.
  ASSERT_TRUE(quenzo_test::eventually([&] {
    std::error_code ec;
    // The error code overload keeps a link that can't be read yet from throwing; the comparison
    // just fails and is tried again.
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(path);
  }));
}

// The log is kept apart from the output because the two differ: the usage text is expected in the
// output only.
struct MoverRun {
  int exit_code = -1;
  std::string output;
  std::string log;  // potter.log of the working folder
};

// Runs potter from the node's working folder, with descriptor 7 open (it
// must not reach the launcher) and without WARDENLOGFILE unless given.
MoverRun run_potter(const PotterNode& node, const std::vector<std::string>& args, quenzo_test::Environment env = {}) {
  // The shell opens descriptor 7 without close-on-exec and then replaces itself with the mover, so
  // the descriptor is inherited and the exit code is the mover's own. The program path is passed
  // as $0 and the arguments as "$@", which keeps spaces and empty arguments intact.
  std::vector<std::string> command{"/bin/sh", "-c", "exec 7</dev/null; exec \"$0\" \"$@\"", kPotter};
  command.insert(command.end(), args.begin(), args.end());
  quenzo_test::ChildOptions options;
  options.workdir = node.work();
  options.env = std::move(env);
  // An entry already in the map wins, which lets a case send the log elsewhere.
  if (!options.env.contains("WARDENLOGFILE")) options.env["WARDENLOGFILE"] = std::nullopt;
  const quenzo_test::ChildResult result = quenzo_test::run_child(command, std::chrono::seconds(60), options);
  EXPECT_FALSE(result.killed);
  return MoverRun{result.status, result.output, node.root().read("work/potter.log")};
}

// One row of the table. The last three fields have defaults, so a row can stop after its log
// texts.
struct RunCase {
  const char* label;
  std::vector<std::string> args;  // "@pid": a process that has ended; "@cmd": the launcher
  // Runs before the placeholders in args are expanded, so a launcher path it assigns to command is
  // the one the mover gets.
  std::function<void(PotterNode&, std::string& command, Holders&)> setup;
  int exit_code;
  const char* launched_with;  // nullptr: the launcher must not be started
  // Each text must appear in both the output and potter.log, except the usage text, which is
  // looked for in the output only. The first "@cmd" in a text stands for the launcher path.
  std::vector<std::string> log;
  std::map<std::string, std::string> files = {};  // node-relative path -> content afterwards
  // Paths where not even a dangling link may remain.
  std::vector<std::string> absent = {};
  // Called last, after the common checks, and skipped when empty.
  std::function<void(const PotterNode&, const MoverRun&)> check = {};
};

// Four files are staged over two folders, at different depths. Only warden has an older version in
// place, so the tree covers both replacing a file and creating missing folders.
void stage_tree(PotterNode& node) {
  node.root().write("work/warden", "old warden");
  node.root().write("updates/bin/warden", "new warden");
  node.root().write("updates/bin/lib/only.so", "lib");  // a folder whose listing starts with a file
  node.root().write("updates/bin/lib/deep/er/x", "x");
  node.root().write("updates/data/bundles/kds/loader_kds.cfg", "<kds/>");
}

const std::map<std::string, std::string> kTreeMoved{{"work/warden", "new warden"},
                                                    {"work/lib/only.so", "lib"},
                                                    {"work/lib/deep/er/x", "x"},
                                                    {"data/bundles/kds/loader_kds.cfg", "<kds/>"}};
// The staged names must be gone afterwards, which tells a move from a copy.
const std::vector<std::string> kTreeStagedGone{"updates/bin/warden", "updates/bin/lib/only.so",
                                               "updates/bin/lib/deep/er/x", "updates/data/bundles/kds/loader_kds.cfg"};

TEST(Potter, RunsFromOneTable) {
  const auto nothing = [](PotterNode&, std::string&, Holders&) {};
  const auto tree = [](PotterNode& node, std::string&, Holders&) { stage_tree(node); };
  // The second file, other, shows what becomes of the rest of the tree: it stays staged when the
  // run aborts and is moved in recover mode.
  const auto busy = [](PotterNode& node, std::string&, Holders& holders) {
    node.root().write("updates/bin/busy", "new busy");
    node.root().write("updates/bin/other", "other");
    run_program_at(node.work() + "/busy", holders);
  };
  const std::string usage_line = "Usage:\n  " + std::string(kPotter) + " PID CMD [-r] SOURCE DEST [SOURCE DEST ...]";

  const std::vector<RunCase> cases{
      {"too few arguments",
       {"@pid", "@cmd", "../updates/bin"},
       tree,
       1,
       nullptr,
       {"Wrong number of parameters", usage_line},
       {{"updates/bin/warden", "new warden"}}},
      {"PID abc",
       {"abc", "@cmd", "../updates/bin", "./"},
       tree,
       1,
       nullptr,
       {"Invalid PID", usage_line},
       {{"work/warden", "old warden"}},
       {},
       [](const PotterNode&, const MoverRun& run) {
         // regex_match has to cover the whole log, so this one line, with the newline that ends
         // the pattern, must be all that was written. A usage text in the log would fail here.
         const std::regex line(
             R"(<ERROR> 0000-00-00T00:00:00\.000 - Invalid PID; \[potter - main - main\.cpp:[0-9]+ \([0-9]+:0x0\)\]
)");
         EXPECT_TRUE(std::regex_match(run.log, line)) << run.log;
       }},
      {"PID 0",
       {"0", "@cmd", "../updates/bin", "./"},
       tree,
       1,
       nullptr,
       {"Invalid PID"},
       {{"work/warden", "old warden"}}},
      {"an odd number of folders after -r",
       {"@pid", "@cmd", "-r", "../updates/bin", "./", "../updates/data"},
       tree,
       1,
       nullptr,
       {"Wrong number of parameters", usage_line},
       {{"updates/bin/warden", "new warden"}}},
      {"a source that cannot be scanned",
       {"@pid", "@cmd", "../updates/none", "./"},
       nothing,
       1,
       nullptr,
       {"Invalid file handle. Error is 2", "Error 1 scanning source directory: [../updates/none]"}},
      {"a tree with nested folders",
       {"@pid", "@cmd", "../updates/bin", "./", "../updates/data", "../data"},
       tree,
       0,
       "--updated",
       {"File copy finished", "Calling process '@cmd --updated'"},
       kTreeMoved,
       kTreeStagedGone,
       [](const PotterNode&, const MoverRun& run) {
         // One dot for each of the four staged files, counted across both folder pairs.
         EXPECT_NE(run.output.find("Copying files\n....\n"), std::string::npos);
       }},
      {"a trailing separator",
       {"@pid", "@cmd", "../updates/bin/", ".//", "../updates/data/", "../data/"},
       tree,
       0,
       "--updated",
       {"File copy finished"},
       kTreeMoved,
       kTreeStagedGone},
      {"the same source in two pairs",
       {"@pid", "@cmd", "../updates/bin", "./", "../updates/bin/", "./", "../updates/data", "../data"},
       tree,
       0,
       "--updated",
       {"File copy finished"},
       kTreeMoved,
       kTreeStagedGone},
      {"a staged link to a file that was not staged is moved as a link",
       {"@pid", "@cmd", "../updates/bin", "./"},
       [](PotterNode& node, std::string&, Holders&) {
         // The target doesn't exist, so the link dangles on both sides of the move. A mover that
         // followed links would find no file here.
         fs::create_symlink("libx.so.1", node.root().file("updates/bin/libx.so"));
       },
       0,
       "--updated",
       {},
       {},
       {"updates/bin/libx.so"},
       [](const PotterNode& node, const MoverRun&) {
         EXPECT_EQ(fs::read_symlink(node.root().file("work/libx.so")), "libx.so.1");
       }},
      {"a destination link is replaced, never written through",
       {"@pid", "@cmd", "../updates/bin", "./"},
       [](PotterNode& node, std::string&, Holders&) {
         // If the mover opened work/cfg for writing, the link would lead it to this file and
         // change its content. Replacing the directory entry leaves it alone.
         node.root().write("outside/victim", "victim");
         fs::create_symlink("../outside/victim", node.root().file("work/cfg"));
         node.root().write("updates/bin/cfg", "new cfg");
       },
       0,
       "--updated",
       {},
       {{"outside/victim", "victim"}, {"work/cfg", "new cfg"}},
       {},
       [](const PotterNode& node, const MoverRun&) { EXPECT_FALSE(fs::is_symlink(node.root().file("work/cfg"))); }},
      {"a destination that is a running program's file",
       {"@pid", "@cmd", "../updates/bin", "./"},
       busy,
       1,
       "-r",
       {"busy is not writable. Aborting copy process."},
       {{"updates/bin/busy", "new busy"}, {"updates/bin/other", "other"}},
       {"work/other"}},
      {"the same in recover mode",
       {"@pid", "@cmd", "-r", "../updates/bin", "./"},
       busy,
       0,
       "--updated",
       {"busy is not writable. Continuing anyway (recover mode)."},
       {{"work/other", "other"}},
       {"updates/bin/other"}},
      {"its own staged copy that cannot be moved",
       {"@pid", "@cmd", "../updates/bin", "./"},
       [](PotterNode& node, std::string&, Holders&) {
         node.root().write("updates/bin/potter", "new mover");
         // A file can't be renamed over a folder, so this move must fail. The run is still
         // expected to succeed, to move the file a and to leave the new mover staged.
         node.root().write("work/potter/in-the-way", "a folder where the mover's file goes");
         node.root().write("updates/bin/a", "a");
       },
       0,
       "--updated",
       {"File copy finished"},
       {{"work/a", "a"}, {"updates/bin/potter", "new mover"}}},
      {"a launcher path of 300 characters",
       {"@pid", "@cmd", "../updates/bin", "./"},
       [](PotterNode& node, std::string& command, Holders&) {
         // The length is spread over three folders because a single name is limited to 255 bytes
         // on common Linux file systems. The part below the scratch folder alone has 319
         // characters.
         command = node.root().file("work/" + std::string(100, 'l') + "/" + std::string(100, 'm') + "/" +
                                    std::string(100, 'n') + "/launcher.sh");
         ASSERT_GE(command.size(), 300u);
         potter_test::write_launcher(command);
         stage_tree(node);
       },
       0,
       "--updated",
       {"Calling process '@cmd --updated'"}},
      {"the log goes to WARDENLOGFILE when it is set",
       {"0", "@cmd", "../updates/bin", "./"},
       nothing,
       1,
       nullptr,
       {},
       {},
       {"work/potter.log"},
       [](const PotterNode& node, const MoverRun&) {
         EXPECT_NE(node.root().read("other.log").find("Invalid PID; [potter - main - main.cpp:"), std::string::npos);
       }},
  };

  // One ended process serves all cases.
  const std::string ended = std::to_string(potter_test::ended_pid());
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.label);
    PotterNode node;
    // Setup may replace this path, so it must run before the arguments are expanded and before the
    // log texts are compared.
    std::string command = node.launcher();
    // Declared after the node and so destroyed before it, which keeps the programs' handles from
    // outliving the folder they were started from.
    Holders holders;
    c.setup(node, command, holders);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "@pid" ? ended : a == "@cmd" ? command : a);
    quenzo_test::Environment env;
    // The case is picked by its label because the log path depends on the node, which exists only
    // inside this loop. Rewording the label means changing this test too.
    if (std::string(c.label).starts_with("the log goes")) env["WARDENLOGFILE"] = node.root().file("other.log");

    const auto started = std::chrono::steady_clock::now();
    const MoverRun run = run_potter(node, args, env);
    // A process that has ended is not waited for (the wait would be 10 s).
    EXPECT_LT(quenzo_test::seconds_since(started), 8.0);

    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    // Taken by value, as the placeholder is replaced in place.
    for (std::string text : c.log) {
      if (const size_t at = text.find("@cmd"); at != std::string::npos) text.replace(at, 4, command);
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
      if (text != usage_line) {
        EXPECT_NE(run.log.find(text), std::string::npos) << text << "\n" << run.log;
      }
    }
    if (c.launched_with) {
      // The launcher runs on its own and may write its record after the mover has exited, hence
      // the wait.
      const auto launch = potter_test::wait_for_launch(command);
      ASSERT_TRUE(launch.has_value());
      EXPECT_EQ(launch->args, (std::vector<std::string>{command, c.launched_with}));
      // A session of its own keeps the launcher apart from the mover's terminal and process group.
      EXPECT_TRUE(launch->own_session);
      EXPECT_EQ(std::count(launch->descriptors.begin(), launch->descriptors.end(), "7"), 0)
          << "a descriptor of the mover reached the launcher";
    } else {
      // The record alone would not be enough, since a launcher just started may not have written
      // it yet. The missing log text covers that gap.
      EXPECT_EQ(run.output.find("Calling process"), std::string::npos);
      EXPECT_FALSE(fs::exists(command + ".launched"));
    }
    for (const auto& [path, content] : c.files) EXPECT_EQ(node.root().read(path), content) << path;
    // The link itself is examined, not its target, so a dangling link still counts as present.
    for (const std::string& path : c.absent)
      EXPECT_FALSE(fs::exists(fs::symlink_status(node.root().file(path)))) << path;
    if (c.check) c.check(node, run);
  }
}

// A killed child stays a zombie until its parent reaps it, and kill with signal 0 still succeeds
// on it. A mover that checked only that way would wait out its whole limit.
TEST(Potter, WaitsForTheLauncherToEndEvenWhenNobodyReapsIt) {
  PotterNode node;
  stage_tree(node);
  quenzo_test::Child launcher({"/bin/sleep", "60"});  // the test's child, not the mover's
  ASSERT_GT(launcher.pid(), 0);

  quenzo_test::ChildOptions options;
  options.workdir = node.work();
  options.env["WARDENLOGFILE"] = std::nullopt;
  options.output = quenzo_test::ChildOptions::Output::discard;
  quenzo_test::Child potter({kPotter, std::to_string(launcher.pid()), node.launcher(), "../updates/bin", "./"},
                            options);

  // Half a second gives the mover time to start and to go wrong. It must still be waiting, with no
  // file replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(potter.running());
  EXPECT_EQ(node.root().read("work/warden"), "old warden");

  // Ended but not reaped: a zombie counts as ended.
  ASSERT_TRUE(launcher.signal(SIGKILL));
  // The limit of 8 s is shorter than what is left of the mover's 10 s wait after the half second
  // above, so finishing in time shows that it noticed the end of the launcher.
  EXPECT_EQ(potter.exit_code(std::chrono::seconds(8)), 0);
  EXPECT_EQ(node.root().read("work/warden"), "new warden");
}

// The version text arrives after every other file, wherever the scans put
// it: an install cut short never leaves it new beside old files.
TEST(Potter, TheVersionTextMovesLast) {
  // The version text is staged in the first pair and more files follow in the second, so putting
  // it last within its own folder would not be enough.
  PotterNode node;
  node.root().write("work/.sproutversion", "1");
  node.root().write("updates/bin/.sproutversion", "2");
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    node.root().write(std::string("updates/bin/") + name, name);
    node.root().write(std::string("updates/data/") + name, name);
  }
  // One inotify instance watches both folders, which gives a single order of arrival across them.
  // The watches must be in place before the mover starts, or early renames would be missed.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, node.work().c_str(), IN_MOVED_TO), 0);
  ASSERT_GE(inotify_add_watch(watch, node.root().file("data").c_str(), IN_MOVED_TO), 0);

  const MoverRun run = run_potter(node, {std::to_string(potter_test::ended_pid()), node.launcher(), "../updates/bin",
                                         "./", "../updates/data", "../data"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::string> arrived;
  alignas(inotify_event) char buffer[16384];
  // The mover has exited, so its events are already queued. The descriptor doesn't block, and read
  // fails once the queue is empty, which ends the loop.
  for (ssize_t got; (got = read(watch, buffer, sizeof(buffer))) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // (The fake launcher's record arrives by a rename too.)
      if (event->len > 0 && !std::string(event->name).ends_with(".launched")) arrived.emplace_back(event->name);
      // Records vary in length: len counts the name with its padding, so the step has to include
      // it to land on the next header.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  // Eight letters in each of the two folders and the version text make 17. The exact count also
  // shows that each file arrived by a rename.
  ASSERT_EQ(arrived.size(), 17u);
  EXPECT_EQ(arrived.back(), ".sproutversion");
  EXPECT_EQ(node.root().read("work/.sproutversion"), "2");
}

}  // namespace
