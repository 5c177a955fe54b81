// The update server run as a child process against the fake hypervisor,
// in a scratch folder laid out like a node: "work" (its working folder),
// "data" (WARDENDATADIR, its bundle file below it), "sprout" (the
// repository, the default "../sprout") and "bin" (first on PATH, holding
// the fake package interpreter "pythonw", which records its arguments and
// prints a document). Each test starts one server and drives it like the
// hypervisor and the update client do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenzo_test::MessagePtr;
using quenzo_test::ServicePtr;

// Used both as the folder name below "sprout/bin" and as the second value of a file list request,
// so the two agree. Its 19 characters also count in the expected size 26 of a refused request: 6
// for "store1", 1 separator, 19 here.
constexpr const char* kPlatform = "linux-redhat-x86_64";

// Records its arguments (each followed by a NUL) into "pythonw.args",
// prints "packages.xml" and exits with the number in "pythonw.exit" (0
// when there is none).
constexpr const char* kFakeInterpreter = R"(#!/bin/sh
dir=$(dirname "$0")/..
for a in "$@"; do printf '%s\0' "$a"; done > "$dir/pythonw.args"
cat "$dir/packages.xml" 2>/dev/null
code=$(cat "$dir/pythonw.exit" 2>/dev/null)
exit ${code:-0}
)";

// An event as the hypervisor delivers it: seven values, asynchronous.
std::string event(const std::string& data, const std::string& subject, const std::string& type) {
  // The fields not set here keep the defaults of EventFields. Subject and type are separate
  // message values, so a test can make them differ from the attributes inside the event text.
  quenzo_test::EventFields fields;
  fields.data = data;
  fields.subject = subject;
  fields.type = type;
  return quenzo_test::event_payload(fields);
}

// Holds a copy of what a reply carried, so it can be used after the message is released. `arrived`
// tells a missing reply from one whose token happens to be 0.
struct Reply {
  bool arrived = false;
  int32_t token = 0;
  int32_t format = 0;
  std::string data;
};

// Gives each test its own fake hypervisor, scratch folder, port and server process. SetUp() starts
// nothing: a test first writes the repository files it needs, then calls start() (or launch() and
// handshake()), sends requests with ask(), and ends with stop(). The checks read three things: the
// replies, the server's captured output and the files left in the scratch folder.
class SowerProcess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(hypervisor_.port(), 0);
    // The server runs in this folder, so it must exist before launch(). The default root
    // "../sprout" is resolved from here and lands on root().
    fs::create_directories(dir("work"));
    fs::create_directories(dir("data/bundles/sower"));
    scratch_.write("bin/pythonw", kFakeInterpreter);
    // The script is written as a plain file and needs the execute bit before it can be run through
    // PATH.
    fs::permissions(dir("bin/pythonw"), fs::perms::owner_all);
    // One number links both sides: launch() passes it to the server as WARDENCOMPPORT and ask()
    // connects to it.
    port_ = quenzo_test::unused_port();
  }

  std::string dir(const std::string& relative) const { return scratch_.file(relative); }
  // The default repository as an absolute path, the form expected in the server's log lines and in
  // the script's "--sprout" argument. It does not apply to a test that passes its own root key.
  std::string root() const { return dir("sprout"); }

  // Writes the bundle file (with the root folder key when given) and
  // starts the server; `env` adds to or removes from the environment.
  void launch(const std::optional<std::string>& root_key = std::nullopt, const quenzo_test::Environment& env = {}) {
    // Without a root key the SproutServer section is written with no keys at all, which leaves the
    // server on its default root.
    std::vector<quenzo_test::Key> keys;
    if (root_key) keys.push_back({"rootFolder", {*root_key}});
    scratch_.write("data/bundles/sower/loader.cfg", quenzo_test::config_text({{"SproutServer", keys, {}}}));
    // The environment a hypervisor would hand to a component. The scratch "bin" comes first on
    // PATH so that the fake interpreter is found before an installed one; the rest of PATH stays
    // because the fake script itself needs dirname and cat.
    quenzo_test::Environment all = {{"WARDENIP", "127.0.0.1"},
                                    {"WARDENPORT", std::to_string(hypervisor_.port())},
                                    {"WARDENCOMPPORT", std::to_string(port_)},
                                    {"WARDENCOMPNAME", "sower"},
                                    {"WARDENDATADIR", dir("data")},
                                    {"BUNDLEDIR", dir("data/bundles/sower")},
                                    {"LOADERCFG", dir("data/bundles/sower/loader.cfg")},
                                    {"CURNODEID", "store1"},
                                    {"WARDENTYPE", "master"},
                                    {"WARDENACTIVE", "1"},
                                    {"PATH", dir("bin") + ":" + std::getenv("PATH")}};
    // Assigned after the defaults, so an entry with the same name wins: the failover test turns
    // WARDENTYPE from "master" into "SLAVE" this way.
    for (const auto& [name, value] : env) all[name] = value;
    quenzo_test::ChildOptions options;
    options.env = all;
    options.workdir = dir("work");
    // Output goes to a file so that output() and logged() can read it while the server is still
    // running.
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = dir("output.txt");
    child_ = std::make_unique<quenzo_test::Child>(std::vector<std::string>{SOWER_PROGRAM}, options);
    ASSERT_GT(child_->pid(), 0);
  }

  // The start handshake as the hypervisor drives it.
  void handshake() {
    Reply services;
    // The server needs time to open its port, so the first request is repeated with a short
    // timeout. The wait also ends when the process has exited; that is why `arrived` is checked
    // separately afterwards, and a server that died early fails at once with its output shown.
    ASSERT_TRUE(quenzo_test::eventually([&] {
      services = ask(TK_CMP_GETSERVICES, {}, FM_UNDEFINED, 2'000'000);
      return services.arrived || !child_->running();
    }));
    ASSERT_TRUE(services.arrived) << output();
    EXPECT_EQ(services.data, "SproutServer:SproutServer");
    // A refusal is the expected answer here, and the start goes on after it.
    EXPECT_EQ(ask(TK_CMP_GETDEPENDS).token, TK_SYS_NAK);
    // The explicit length of 14 covers the 13 letters of the word and its closing NUL. Built from
    // the literal alone, the string would stop before the NUL.
    EXPECT_EQ(ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM).token, TK_SYS_ACK);
  }

  // For tests that need nothing between the two steps. A test that must act between process
  // creation and the handshake calls them itself, as the umask test does.
  void start(const std::optional<std::string>& root_key = std::nullopt, const quenzo_test::Environment& env = {}) {
    launch(root_key, env);
    handshake();
  }

  // Sends one request through a service handle made for this call and waits for the answer.
  // Without a reply the result keeps its defaults, so a check for TK_SYS_ACK or TK_SYS_NAK has to
  // compare against token 0. The default timeout is ten times the one handshake() uses for its
  // repeated tries.
  Reply ask(int32_t token, const std::string& data = {}, int32_t format = FM_PARAM, int64_t timeout = 20'000'000) {
    ServicePtr target(MB_CreateService("127.0.0.1", port_, "SproutServer", __FILE__, __LINE__));
    int status = 0;
    // Empty data goes out as a null pointer with size 0, which is how the requests without a body
    // are made.
    MessagePtr reply(MB_SendMessage(nullptr, target.get(), static_cast<int32_t>(data.size()), token, format,
                                    data.empty() ? nullptr : data.data(), timeout, &status, __FILE__, __LINE__));
    Reply out;
    if (!reply) return out;
    out.arrived = true;
    out.token = reply->token;
    out.format = reply->format;
    // Copied by size and not as a C string, because a served file may contain NUL bytes.
    if (reply->data && reply->size > 0) out.data.assign(reply->data, static_cast<size_t>(reply->size));
    return out;
  }

  // TK_CMP_TERM_NOW, then the exit code.
  int stop() {
    // A wrong answer is recorded but does not end the function, so the exit code is still
    // collected. Callers compare it with 0 to see that the server ended in an orderly way.
    EXPECT_EQ(ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
    return child_->exit_code(20s);
  }

  std::string output() const { return quenzo_test::read_text(dir("output.txt")); }
  // Whether a line of the level ("DEBUG", "ERROR", ...) holds the text.
  bool logged(const std::string& level, const std::string& text) const {
    // The file is read again on every call and there is no waiting: a line that may be written
    // after the reply has to be polled for with eventually(). Level and text must stand on the
    // same line, with the level right after the opening "<".
    for (const std::string& line : quenzo_test::file_lines(dir("output.txt"))) {
      if (line.rfind("<" + level, 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The fake interpreter ends each argument with a NUL, so arguments containing spaces or line
  // breaks stay whole. Each run overwrites the file, so this shows the latest run only.
  std::vector<std::string> interpreter_arguments() const {
    return quenzo_test::split_params(scratch_.read("pythonw.args"));
  }

  // Members are destroyed in reverse order, so the child goes first, while the scratch folder it
  // works in and the hypervisor it talks to still exist. Keep child_ last.
  quenzo_test::FakeHypervisor hypervisor_;
  quenzo_test::ScratchDir scratch_{"sower-test"};
  int port_ = 0;
  std::unique_ptr<quenzo_test::Child> child_;
};

// An existing but empty version file counts as version 1, and the server writes that value back,
// so the file and the answer agree afterwards.
TEST_F(SowerProcess, AnEmptyVersionFileAnswersOneAndThenHoldsIt) {
  scratch_.write("sprout/.sproutversion", "");
  start();
  const Reply version = ask(TK_SPROUT_GETVERSION, {}, FM_UNDEFINED);
  EXPECT_EQ(version.token, TK_SYS_ACK);
  EXPECT_EQ(version.format, FM_STRING);
  EXPECT_EQ(version.data, "1");
  EXPECT_EQ(scratch_.read("sprout/.sproutversion"), "1");
  // Looked at only after the version exchange, since the server subscribes once its start
  // handshake is over. The size check is fatal because the next line indexes the first request.
  ASSERT_EQ(hypervisor_.requests(TK_EVT_SUBSCRIBE).size(), 1u);
  EXPECT_EQ(hypervisor_.requests(TK_EVT_SUBSCRIBE)[0].texts().at(0), "DATAFILE_MODIFIED");
  EXPECT_TRUE(logged("INFO", "SproutServer has been started with success")) << output();
  EXPECT_EQ(stop(), 0);
}

// The server creates a missing root with its parents, writable by its
// owner only even when the process lets everyone write (umask 0).
TEST_F(SowerProcess, TheRootItCreatesIsWritableByItsOwnerOnly) {
  // The mask belongs to the whole test process and is inherited by the child, so it is cleared
  // just around launch() and restored before anything else creates files. With a mask of 0 nothing
  // strips permission bits, so the modes checked below are the ones the server asked for.
  const mode_t previous = umask(0);
  // The braces name an environment variable the server fills in. With WARDENDATADIR at "data", the
  // path comes out as "repo/store" in the scratch folder, and neither of the two folders exists
  // yet.
  launch("{WARDENDATADIR}/../repo/store");
  umask(previous);
  handshake();
  EXPECT_EQ(ask(TK_SPROUT_GETVERSION, {}, FM_UNDEFINED).data, "1");
  for (const char* folder : {"repo", "repo/store"}) {
    struct stat info {};
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so an unexpected special bit fails too.
    ASSERT_EQ(stat(dir(folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
  }
  struct stat version {};
  ASSERT_EQ(stat(dir("repo/store/.sproutversion").c_str(), &version), 0);
  EXPECT_EQ(version.st_mode & 07777, 0644u);
  EXPECT_EQ(stop(), 0);
}

// The list joins two parts of the repository: the platform's folder below "bin" and the node's
// folder below "data". Each refused request must give an empty NAK and leave its reason in the
// output, with the server still answering the next one.
TEST_F(SowerProcess, AFileListCarriesTheDigestOfEveryFileAndBadRequestsAreRefused) {
  const std::string bin = std::string("sprout/bin/") + kPlatform + "/";
  scratch_.write(bin + "warden", "hello");
  scratch_.write("sprout/data/store1/empty.cfg", "");
  start();

  const Reply list = ask(TK_SPROUT_LISTFILES, quenzo_test::params({"store1", kPlatform}));
  ASSERT_EQ(list.token, TK_SYS_ACK) << output();
  EXPECT_EQ(list.format, FM_STRING);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(list.data.c_str())) << list.data;
  const pugi::xml_node files = doc.child("SproutFileList");
  EXPECT_STREQ(files.attribute("node").value(), "store1");
  EXPECT_STREQ(files.attribute("platform").value(), kPlatform);
  std::map<std::string, std::string> hashes;
  for (const pugi::xml_node& file : files.children("SproutFile"))
    hashes[file.attribute("serverpath").value()] = file.attribute("hash").value();
  // The whole map is compared, so a file listed in addition fails as well as a missing one. The
  // two digests belong to the contents "hello" and "" written above and must change with them.
  EXPECT_EQ(hashes, (std::map<std::string, std::string>{
                        {std::string("bin/") + kPlatform + "/warden", "5D41402ABC4B2A76B9719D911017C592"},
                        {"data/store1/empty.cfg", "D41D8CD98F00B204E9800998ECF8427E"}}));
  // The value depends on the clock, so only its length is checked.
  EXPECT_EQ(std::string(files.child("ServerInfo").attribute("timestamp").value()).size(), 17u);
  EXPECT_TRUE(logged(
      "INFO", std::string("TK_SPROUT_LISTFILES - Listing files for node 'store1' on platform '") + kPlatform + "'..."));

  struct Case {
    const char* label;
    std::string data;
    int32_t format;
    std::string line;  // a DEBUG line it leaves
  };
  // The sizes in the expected lines follow from the data: "store1" alone is 6 bytes, and "store1",
  // a separator and the 19-character platform make 26. The last case has well-formed names and is
  // refused later, when no data folder for "store9" is found.
  const std::vector<Case> refused = {
      {"platform ../x", quenzo_test::params({"store1", "../x"}), FM_PARAM,
       "TK_SPROUT_LISTFILES - Invalid platform: ../x."},
      {"node ../../etc", quenzo_test::params({"../../etc", kPlatform}), FM_PARAM, "TK_SPROUT_LISTFILES - Invalid node"},
      {"a slash", quenzo_test::params({"store1", "linux/x"}), FM_PARAM,
       "TK_SPROUT_LISTFILES - Invalid platform: linux/x."},
      {"a backslash", quenzo_test::params({"store1\\x", kPlatform}), FM_PARAM, "TK_SPROUT_LISTFILES - Invalid node"},
      {"one value", quenzo_test::params({"store1"}), FM_PARAM,
       "TK_SPROUT_LISTFILES - Invalid message (size: 6, format: 2)."},
      {"FM_STRING", quenzo_test::params({"store1", kPlatform}), FM_STRING,
       "TK_SPROUT_LISTFILES - Invalid message (size: 26, format: 6)."},
      {"a node without data", quenzo_test::params({"store9", kPlatform}), FM_PARAM, "Could not build file list."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    const Reply reply = ask(TK_SPROUT_LISTFILES, c.data, c.format);
    EXPECT_EQ(reply.token, TK_SYS_NAK);
    EXPECT_EQ(reply.format, FM_STRING);
    EXPECT_EQ(reply.data, "");
    // The line may reach the output file after the reply has arrived, so it is polled for.
    EXPECT_TRUE(quenzo_test::eventually([&] { return output().find(c.line) != std::string::npos; }, 5s)) << output();
  }
  EXPECT_EQ(stop(), 0);
}

// Covers paths that leave the root by their text and by a symbolic link. Refused paths must give
// no content, and the file they aim at really exists in several cases, so a refusal cannot come
// from a missing file.
TEST_F(SowerProcess, AFileIsSentWholeAndPathsLeavingTheRootAreRefused) {
  std::string bytes;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, NUL included,
  // before it repeats: 0, 7, 14, and at i = 37 it wraps to 3. The 70000 bytes also exceed what a
  // 16-bit length can hold.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  const std::string served = std::string("bin/") + kPlatform + "/warden";
  scratch_.write("sprout/" + served, bytes);
  scratch_.write("sprout/bin/empty", "");
  scratch_.write("secret.txt", "not for the nodes");
  // Both links have harmless-looking names inside the root, so only their targets tell them apart.
  // The second is relative to "sprout/bin" and leads back to the served file.
  fs::create_symlink(dir("secret.txt"), dir("sprout/bin/outside"));
  fs::create_symlink("../" + served, dir("sprout/bin/inside"));
  start();

  struct Case {
    const char* label;
    std::string path;
    bool served;
    std::string content;
  };
  // "a/../../secret.txt" goes down one level and up two, which ends at the secret file beside the
  // root although the path does not begin with "..".
  const std::vector<Case> cases = {
      {"a real file", served, true, bytes},
      {"a link inside the root", "bin/inside", true, bytes},
      {"an empty file", "bin/empty", true, ""},
      {"../x", "../secret.txt", false, {}},
      {"an absolute path", dir("secret.txt"), false, {}},
      {"a drive-letter path", "C:\\x", false, {}},
      {"a/../../x", "a/../../secret.txt", false, {}},
      {"a link pointing outside the root", "bin/outside", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply reply = ask(TK_SPROUT_GETFILE, c.path, FM_STRING);
    EXPECT_EQ(reply.format, FM_STRING);
    if (c.served) {
      EXPECT_EQ(reply.token, TK_SYS_ACK) << output();
      // Compared as a plain condition so that a mismatch does not print 70000 bytes.
      EXPECT_TRUE(reply.data == c.content) << "the file's bytes exactly";
    } else {
      EXPECT_EQ(reply.token, TK_SYS_NAK);
      EXPECT_EQ(reply.data, "");
      EXPECT_TRUE(quenzo_test::eventually(
          [&] { return logged("DEBUG", "TK_SPROUT_GETFILE - Access denied (unsafe file path): " + c.path + ". rc: "); },
          5s))
          << output();
    }
  }
  // This path stays inside the root, so it passes the path check and fails only when the file is
  // opened, which leaves a different line.
  const Reply missing = ask(TK_SPROUT_GETFILE, "bin/none", FM_STRING);
  EXPECT_EQ(missing.token, TK_SYS_NAK);
  EXPECT_TRUE(logged("DEBUG", "TK_SPROUT_GETFILE - Error opening file for reading: " + root() + "/bin/none"));
  EXPECT_EQ(ask(TK_SPROUT_GETFILE, {}, FM_STRING).token, TK_SYS_NAK);
  EXPECT_TRUE(logged("DEBUG", "TK_SPROUT_GETFILE - Invalid message (size: 0, format: 6)."));
  EXPECT_EQ(stop(), 0);
}

// The package requests run the package script with the arguments the
// requests make and answer from its exit code and output.
TEST_F(SowerProcess, PackageRequestsRunTheScriptWithTheirArguments) {
  const std::string document = "<Packages><Package name=\"A\"/></Packages>\n";
  scratch_.write("packages.xml", document);
  start();
  const std::vector<std::string> fixed = {"sproutupdate.py", "--data", dir("data"), "--sprout", root()};
  // Appends to a copy, so the common leading arguments stay unchanged for each expectation.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  const Reply updates = ask(TK_SPROUT_LISTPKGS, "updates", FM_STRING);
  EXPECT_EQ(updates.token, TK_SYS_ACK) << output();
  EXPECT_EQ(updates.format, FM_XML);
  EXPECT_EQ(updates.data, document);
  EXPECT_EQ(interpreter_arguments(), with({"--listupd"}));
  EXPECT_TRUE(logged("INFO", "sub-process exit code: 0"));

  EXPECT_EQ(ask(TK_SPROUT_LISTPKGS, "backups", FM_STRING).token, TK_SYS_ACK);
  EXPECT_EQ(interpreter_arguments(), with({"--listbkp"}));

  // The package type is matched with its case. The refusal still carries the XML format of a good
  // answer.
  const Reply capital = ask(TK_SPROUT_LISTPKGS, "Updates", FM_STRING);
  EXPECT_EQ(capital.token, TK_SYS_NAK);
  EXPECT_EQ(capital.format, FM_XML);
  EXPECT_TRUE(logged("DEBUG", "TK_SPROUT_LISTPKGS - Invalid package type: Updates"));

  // The empty name is skipped. Each remaining name gets its own "--update --package" group, while
  // "--backup" at the front and "--purge" at the end appear once for the whole request.
  EXPECT_EQ(ask(TK_SPROUT_APPLYUPDATE, quenzo_test::params({"A", "", "B"})).token, TK_SYS_ACK);
  EXPECT_EQ(interpreter_arguments(),
            with({"--backup", "--update", "--package", "A", "--update", "--package", "B", "--purge"}));
  EXPECT_EQ(ask(TK_SPROUT_ROLLBACKUPDATE, quenzo_test::params({"A"})).token, TK_SYS_ACK);
  EXPECT_EQ(interpreter_arguments(), with({"--rollback", "--package", "A", "--purge"}));

  // Clears the arguments left by the rollback. The fake interpreter writes them on each run, so a
  // file that is still empty shows that no run took place.
  scratch_.write("pythonw.args", "");
  EXPECT_EQ(ask(TK_SPROUT_APPLYUPDATE, "A", FM_STRING).token, TK_SYS_NAK);
  EXPECT_TRUE(logged("DEBUG", "TK_SPROUT_APPLYUPDATE - Invalid message (size: 1, format: 6)."));
  EXPECT_EQ(scratch_.read("pythonw.args"), "") << "the script was not run";

  // A failing script: its exit code is the answer, its output is not.
  scratch_.write("pythonw.exit", "1");
  // The fake prints its document even when it exits with 1, so the empty reply shows that the
  // server discards it because of the exit code.
  const Reply failed = ask(TK_SPROUT_LISTPKGS, "updates", FM_STRING);
  EXPECT_EQ(failed.token, TK_SYS_NAK);
  EXPECT_EQ(failed.data, "");
  EXPECT_EQ(ask(TK_SPROUT_ROLLBACKUPDATE, quenzo_test::params({"A"})).token, TK_SYS_NAK);
  EXPECT_TRUE(logged("INFO", "sub-process exit code: 1"));
  // Its document still reaches the server's output (the node's log).
  EXPECT_NE(output().find("<Packages><Package name=\"A\"/></Packages>"), std::string::npos);

  EXPECT_EQ(ask(0x7F000001, "x", FM_STRING).token, TK_SYS_NAK) << "a token the server does not serve";
  EXPECT_EQ(stop(), 0);
}

TEST_F(SowerProcess, WithoutTheInterpreterThePackageRequestsAreRefused) {
  fs::remove(dir("bin/pythonw"));
  // PATH is cut down to the folder just emptied, so an interpreter installed on the machine cannot
  // be found either. The server logs the failed search, tries to run it anyway, and then logs the
  // failed process creation.
  start(std::nullopt, {{"PATH", dir("bin")}});
  EXPECT_EQ(ask(TK_SPROUT_LISTPKGS, "updates", FM_STRING).token, TK_SYS_NAK);
  EXPECT_TRUE(logged("DEBUG", "Could not locate python executable. attempting anyway")) << output();
  EXPECT_TRUE(logged("ERROR", "Error creating sub-process. rc: ")) << output();
  EXPECT_EQ(stop(), 0);
}

// The handshake inside start() is answered as usual; it is the update requests after it that are
// refused. The missing root is telling because a master creates it, as the test with the created
// root shows.
TEST_F(SowerProcess, AnActiveSlaveAnswersOnlyTheStop) {
  start(std::nullopt, {{"WARDENTYPE", "SLAVE"}, {"WARDENACTIVE", "1"}});
  EXPECT_EQ(ask(TK_SPROUT_GETVERSION, {}, FM_UNDEFINED).token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_SPROUT_LISTFILES, quenzo_test::params({"store1", kPlatform})).token, TK_SYS_NAK);
  EXPECT_TRUE(logged("INFO", "SproutServer has been started in FAILOVER mode")) << output();
  EXPECT_FALSE(fs::exists(root())) << "a failover server reads no configuration";
  EXPECT_EQ(stop(), 0);
}

// DATAFILE_MODIFIED as the hypervisor delivers it: which data files reach
// the repository.
TEST_F(SowerProcess, AChangedDataFileOfThisNodeReplacesItsRepositoryCopy) {
  // One event and its expected effect. An empty `repo` means that no repository file is prepared
  // and none is compared afterwards.
  struct Case {
    const char* label;
    std::string node;
    std::string name;   // the event's file name
    std::string repo;   // a repository file that exists before
    bool copied;        // whether it holds the data file afterwards
    std::string level;  // a line it leaves
    std::string line;
  };
  const std::string data = dir("data");
  scratch_.write("data/tables/menu.db", "new menu");
  // An unusual mode on the source, set so that the check after the loop can tell that the copy
  // took its permissions from the data file.
  fs::permissions(dir("data/tables/menu.db"), fs::perms(0640));
  scratch_.write("data/local.cfg", "only here");
  scratch_.write("data2/x.cfg", "sibling");
  scratch_.write("outside/y.cfg", "outside");
  // The prepared repository files stand where a careless mapping would write. Cutting the text of
  // the data folder off "data2/x.cfg" leaves "2/x.cfg", hence "data/store1/2/x.cfg"; following
  // ".." from "data/store1" leads to "data/outside/y.cfg". Both must still hold "old".
  const std::vector<Case> cases = {
      {"this node's file with a repository copy", "store1", data + "/tables/menu.db", "data/store1/tables/menu.db",
       true, "INFO", "Sprout file [" + root() + "/data/store1/tables/menu.db] updated with success"},
      {"another node's file", "store2", data + "/tables/menu.db", "data/store2/tables/menu.db", false, "DEBUG",
       "Ignoring event from node: store2"},
      {"no repository copy", "store1", data + "/local.cfg", "", false, "DEBUG",
       "Ignoring inexistent sprout data file [" + root() + "/data/store1/local.cfg]"},
      {"a file that does not exist", "store1", data + "/none.cfg", "", false, "DEBUG",
       "Ignoring inexistent data file [" + data + "/none.cfg]"},
      {"a sibling folder sharing the prefix", "store1", dir("data2/x.cfg"), "data/store1/2/x.cfg", false, "ERROR",
       "Data file [" + dir("data2/x.cfg") + "] does not start with [" + data + "]"},
      {"a name climbing out with ..", "store1", data + "/../outside/y.cfg", "data/outside/y.cfg", false, "ERROR",
       "does not start with [" + data + "]"},
  };
  // Written before the server starts, and all cases then run against the same server one after
  // another.
  for (const Case& c : cases) {
    if (!c.repo.empty()) scratch_.write("sprout/" + c.repo, "old");
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = "<Event subject=\"DATAFILE_MODIFIED\" type=\"DATAFILE_MODIFIED\"><DataFile node=\"" +
                             c.node + "\" name=\"" + c.name + "\"/></Event>";
    const Reply reply = ask(TK_EVT_EVENT, event(text, "DATAFILE_MODIFIED", "DATAFILE_MODIFIED"));
    // An ignored or rejected event is acknowledged like a handled one, so the outcome shows only
    // in the log and the files.
    EXPECT_EQ(reply.token, TK_SYS_ACK);
    EXPECT_TRUE(logged(c.level, c.line)) << output();
    if (!c.repo.empty()) {
      EXPECT_EQ(scratch_.read("sprout/" + c.repo), c.copied ? "new menu" : "old");
    }
  }
  struct stat copy {};
  ASSERT_EQ(stat((root() + "/data/store1/tables/menu.db").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mode & 07777, 0640u) << "copied with the data file's permissions";

  // Three kinds of bad event: text that is not well-formed XML, a message with two values instead
  // of seven, and well-formed XML without a DataFile element. Each is acknowledged and logged, and
  // the clean stop afterwards shows that the server outlived them.
  const Reply malformed = ask(TK_EVT_EVENT, event("<Event><DataFile", "DATAFILE_MODIFIED", "DATAFILE_MODIFIED"));
  EXPECT_EQ(malformed.token, TK_SYS_ACK);
  EXPECT_TRUE(logged("ERROR", "Error parsing event. rc: ")) << output();
  const Reply short_event = ask(TK_EVT_EVENT, quenzo_test::params({"<Event/>", "DATAFILE_MODIFIED"}));
  EXPECT_EQ(short_event.token, TK_SYS_ACK);
  EXPECT_TRUE(logged("WARN", "Received an invalid event message (only 2 params).")) << output();
  const Reply no_file = ask(TK_EVT_EVENT, event("<Event/>", "DATAFILE_MODIFIED", "T"));
  EXPECT_EQ(no_file.token, TK_SYS_ACK);
  EXPECT_TRUE(logged("WARN", "Ignoring invalid event.")) << output();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
