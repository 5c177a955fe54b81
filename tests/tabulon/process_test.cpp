// The program `tabulon` as a process: the token list and the test client
// of its command line, the calculator libraries it will not start without
// (whatever the mode), and a clean end on TK_CMP_TERM_NOW without a leak
// report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/scratch_dir.h"
#include "tabulon_fixture.h"

namespace tabulon_test {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process, pointed at the fixture's hypervisor_, and judges it
// by its replies on the port, its exit code and the text it printed. A test calls launch first,
// because handshake uses child_ without a null check.
class TabulonProcess : public TabulonTest {
 protected:
  // Ends a child that a failed assertion left running before the base fixture is torn down. child_
  // stays null in the tests that use run_child or the in-process component, hence the null check.
  void TearDown() override {
    if (child_ && child_->running()) child_->kill_now();
    child_.reset();
    TabulonTest::TearDown();
  }

  // Starts the program with the arguments; `libraries` is its library
  // path (the build's by default).
  void launch(const std::vector<std::string>& args, const std::string& libraries = DBD_PLUGIN_DIR) {
    // The program gets its settings through the environment. WARDENLOGMEMLEAK is set so that the
    // absence of memleak.log can later count as a run without a leak report.
    quenzo_test::ChildOptions options;
    options.env = {{"WARDENIP", "127.0.0.1"},
                   {"WARDENPORT", std::to_string(hypervisor_.port())},
                   {"WARDENCOMPPORT", std::to_string(port_)},
                   {"LOADERCFG", dir_ + "/tabulon.cfg"},
                   {"WARDENLOGMEMLEAK", "1"},
                   {"LD_LIBRARY_PATH", libraries}};
    options.workdir = dir_;
    // Output goes to a file because the tests search it while the program is still running, as
    // well as after its exit.
    options.output = quenzo_test::ChildOptions::Output::file;
    options.output_file = dir_ + "/output.txt";
    std::vector<std::string> argv = {TABULON_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<quenzo_test::Child>(argv, options);
    // A fatal assertion in a helper returns from the helper alone, so the calling test still goes
    // on to its next statement.
    ASSERT_GT(child_->pid(), 0);
  }

  // The start handshake as the hypervisor drives it. False when the
  // program did not answer.
  bool handshake() {
    Answer services;
    // Repeats the request until it is answered, since the program needs time to open its port. The
    // wait also ends when the child has exited, which saves the full timeout; the check after it
    // tells the two outcomes apart.
    quenzo_test::eventually([&] {
      services = ask_port(TK_CMP_GETSERVICES, {}, FM_PARAM, 2'000'000);
      return services.arrived || !child_->running();
    });
    if (!services.arrived) return false;
    // Going through c_str() cuts the reply at its first null byte, so services_ can be compared
    // with a plain literal.
    services_ = services.data.c_str();
    // The length is given because the text has 13 characters and its null byte is sent too, 14 in
    // all; a string built from the literal alone would stop before that byte.
    return ask_port(TK_CMP_START, std::string("FRESH_STARTUP\0", 14), FM_PARAM).token == TK_SYS_ACK;
  }

  // Reads the file anew on each call, so polling with logged sees lines as they are written.
  std::string output() const { return quenzo_test::read_text(dir_ + "/output.txt"); }
  bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }

  // A folder holding the database drivers of the build and the files
  // given (name in the folder, file it links to).
  std::string library_folder(const std::vector<std::pair<std::string, std::string>>& files) {
    // The folder name is fixed and create_symlink throws when a link already exists, so a test
    // that calls this more than once must remove the folder in between.
    const std::string folder = dir_ + "/libs";
    fs::create_directories(folder);
    // The drivers are linked in each case, which leaves the calculator libraries as the one thing
    // that differs between folders.
    for (const char* driver : {"apr_dbd_stowage-1.so", "apr_dbd_stowlocal-1.so"})
      fs::create_symlink(std::string(DBD_PLUGIN_DIR) + "/" + driver, folder + "/" + driver);
    for (const auto& [name, target] : files) fs::create_symlink(target, folder + "/" + name);
    return folder;
  }

  std::unique_ptr<quenzo_test::Child> child_;
};

// Printing the list does not replace the normal start: the same process goes on to answer the
// handshake, serve a menu request and end on command.
TEST_F(TabulonProcess, TheTokenListIsPrintedAndTheComponentStartsAndEndsCleanly) {
  start_persistence();
  configure({sale_controller({}, "1")});
  launch({"--list", "--service", "IGNORED"});
  ASSERT_TRUE(handshake()) << output();
  EXPECT_EQ(services_, "ORDERMGR1:SALECTRL|PRODUCTMGR1:SALECTRL");
  // The start is acknowledged before the component is ready, so the test waits for this line
  // before it reads the list and sends a request.
  ASSERT_TRUE(quenzo_test::eventually([&] { return logged("Waiting for incoming requests ..."); })) << output();
  const std::vector<std::string> lines = quenzo_test::file_lines(dir_ + "/output.txt");
  std::vector<std::string> listed;
  // Keeps the log lines of the list: they start with a bracket and carry " TABULON: ", unlike
  // lines such as "[TABULON] Finalizing...".
  for (const std::string& line : lines)
    if (line.find(" TABULON: ") != std::string::npos && line.rfind("[", 0) == 0) listed.push_back(line);
  // One heading and 22 tokens: index 0 is the heading, 1 the first token and 22 the last.
  ASSERT_EQ(listed.size(), 23u) << output();
  EXPECT_NE(listed[0].find("TABULON: Available tokens for tests:"), std::string::npos);
  EXPECT_NE(listed[1].find("TABULON: \t 0x00900001 - gets the list of the products available to be sold"),
            std::string::npos);
  EXPECT_NE(listed[19].find("0x00A00012 - lists the available modifiers for the current POS order "),
            std::string::npos);
  EXPECT_NE(listed[22].find("0x00A00023 - lists the available extra modifiers for the selected product"),
            std::string::npos);
  const Answer menu = ask("PRODUCTMGR1", TK_SLCTRL_PMGR_MAINMENU, "<Menu posId=\"1\"/>");
  EXPECT_EQ(menu.token, TK_SYS_ACK);
  EXPECT_EQ(ask_port(TK_CMP_TERM_NOW, {}, FM_UNDEFINED).token, TK_SYS_ACK);
  // Waiting for the exit comes before the checks below, as the closing lines and a leak report may
  // be written up to the very end.
  EXPECT_EQ(child_->exit_code(30s), 0) << output();
  EXPECT_TRUE(logged("[TABULON] Finalizing... [POSID: 1]"));
  EXPECT_TRUE(logged("[TABULON] finalized successfully."));
  EXPECT_FALSE(fs::exists(dir_ + "/memleak.log")) << quenzo_test::read_text(dir_ + "/memleak.log");
  EXPECT_FALSE(logged("<ERROR>") || logged("<FATAL>")) << output();
}

TEST_F(TabulonProcess, StartFailsWithoutTheCalculatorLibrariesInEveryMode) {
  start_persistence();
  const std::string lib = DBD_PLUGIN_DIR;
  // `files` are the calculator libraries put in the folder, `lines` the messages expected, and
  // `rebater_opened` says whether the output should mention librebater.so at all.
  struct Case {
    const char* label;
    bool embedded;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> lines;
    bool rebater_opened;
  };
  // liblevier.so is loaded first and its failure ends the start. The first case shows this:
  // librebater.so is present, yet its name must not appear. It appears only in the last case,
  // where liblevier.so loads.
  const std::vector<Case> cases = {
      {"no liblevier.so",
       false,
       {{"librebater.so", lib + "/librebater.so"}},
       {"Failed to load embedded extension 'liblevier.so' ("},
       false},
      {"no liblevier.so, embedded", true, {}, {"Failed to load embedded extension 'liblevier.so' ("}, false},
      {"liblevier.so without its entry point",
       false,
       {{"liblevier.so", NOENTRY_LIBRARY}},
       {"Failed to load embedded symbol 'embedded_levier' ("},
       false},
      {"no librebater.so",
       false,
       {{"liblevier.so", lib + "/liblevier.so"}},
       {"Failed to load embedded extension 'librebater.so' ("},
       true},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left: its links would make create_symlink throw, and its
    // output could satisfy this case's expectations.
    fs::remove_all(dir_ + "/libs");
    fs::remove(dir_ + "/output.txt");
    std::vector<Group> groups;
    if (c.embedded) {
      groups = embedded_databases("{WARDENDATADIR}/pos9");
      groups.insert(groups.begin(), sale_controller({{"EmbeddedDB", {"true"}}}, "9"));
    } else {
      groups = {sale_controller({}, "1")};
    }
    configure(groups);
    launch({}, library_folder(c.files));
    // The handshake succeeds even here, because the start request is acknowledged before the
    // libraries are found missing. The failure then shows in the log, while the exit code is still
    // 0.
    ASSERT_TRUE(handshake()) << c.label << output();
    EXPECT_EQ(child_->exit_code(60s), 0) << c.label;
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << c.label << output();
    EXPECT_TRUE(logged(std::string("[TABULON] Failed during sale controller component [POSID: ") +
                       (c.embedded ? "9" : "1") + "] initialization"))
        << c.label;
    EXPECT_EQ(logged("'librebater.so'"), c.rebater_opened) << c.label;
    EXPECT_FALSE(logged("Waiting for incoming requests")) << c.label;
  }
}

TEST_F(TabulonProcess, TheTestClientSendsOneRequestAndPrintsTheReply) {
  // A service of the test's own stands for the order service.
  quenzo_test::FakeHypervisor order_service;
  // The reply is 14 bytes, three fields each ended by a null byte: "0", "ok" and "<Order/>". The
  // client should print them as param[0000] to param[0002].
  order_service.on(TK_SLCTRL_OMGR_ORDERPICT,
                   [](const quenzo_test::Request&) { return quenzo_test::Reply{TK_SYS_ACK, FM_PARAM, std::string("0\0ok\0<Order/>", 14)}; });
  // No service is given on the command line, so the client has to derive the name ORDERMGR from
  // the token; the name carries no POS number.
  hypervisor_.locate("ORDERMGR", "127.0.0.1", order_service.port());
  const quenzo_test::ChildResult result = quenzo_test::run_child(
      {TABULON_PROGRAM, "--test", "0x00A00002", "--params", "7"}, 30s,
      [&] {
        quenzo_test::ChildOptions options;
        options.env = {{"WARDENIP", "127.0.0.1"}, {"WARDENPORT", std::to_string(hypervisor_.port())},
                       {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}, {"WARDENLOGMEMLEAK", "1"}};
        options.workdir = dir_;
        return options;
      }());
  EXPECT_EQ(result.status, 0) << result.output;
  const std::vector<quenzo_test::Request> requests = order_service.requests(TK_SLCTRL_OMGR_ORDERPICT);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, "7");
  EXPECT_EQ(requests[0].format, FM_PARAM);
  EXPECT_NE(result.output.find("Service ORDERMGR found at component 127.0.0.1:"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Response parameters:\n\tparam[0000] = [0]\n\tparam[0001] = [ok]\n\tparam[0002] = "
                               "[<Order/>]\n"),
            std::string::npos)
      << result.output;
  EXPECT_FALSE(fs::exists(dir_ + "/memleak.log"));

  // A service the hypervisor cannot locate.
  const quenzo_test::ChildResult missing = quenzo_test::run_child(
      {TABULON_PROGRAM, "-t", "0x00900001", "-s", "PRODUCTMGR7", "-p", "7"}, 30s, [&] {
        quenzo_test::ChildOptions options;
        options.env = {{"WARDENIP", "127.0.0.1"}, {"WARDENPORT", std::to_string(hypervisor_.port())},
                       {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}};
        options.workdir = dir_;
        return options;
      }());
  // A failed lookup also exits with 0, so the printed text is what tells it from a successful
  // request.
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.output.find("Failed to locate the PRODUCTMGR7 service: "), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("[TABULON] Failed to initialize Message Bus layer"), std::string::npos);
  EXPECT_EQ(missing.output.find("Response parameters:"), std::string::npos);
}

// Here the component runs inside the test process and the client is the separate program, so the
// request crosses a real connection between the two.
TEST_F(TabulonProcess, TheTestClientReachesTheProductServiceOfARunningComponent) {
  start_persistence();
  configure({sale_controller({}, "1")});
  ASSERT_TRUE(start_component()) << why_not_started();
  // The client finds services by asking the hypervisor, so the component's port has to be
  // registered under the name passed with -s.
  hypervisor_.locate("PRODUCTMGR1", "127.0.0.1", port_);
  const quenzo_test::ChildResult result = quenzo_test::run_child(
      {TABULON_PROGRAM, "--test", "0x00900001", "-s", "PRODUCTMGR1", "-p", "1"}, 30s, [&] {
        quenzo_test::ChildOptions options;
        options.env = {{"WARDENIP", "127.0.0.1"}, {"WARDENPORT", std::to_string(hypervisor_.port())},
                       {"LD_LIBRARY_PATH", DBD_PLUGIN_DIR}};
        options.workdir = dir_;
        return options;
      }());
  EXPECT_EQ(result.status, 0) << result.output;
  // The expected text stops at the opening Menu tag, which pins the reply's layout without
  // depending on the products listed.
  EXPECT_NE(result.output.find("Response parameters:\n\tparam[0000] = [0]\n\tparam[0001] = [Request processed "
                               "successfully]\n\tparam[0002] = [<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Menu>"),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace tabulon_test
