// The host under a real hypervisor: `warden --service` in the test's
// private network namespace starts `peripherals` from its bundle (probe
// devices served by the relay or by the sample libraries, the libraries in
// the node's working folder), lists it running, finds each device's service
// under its type, serves a drawer through the bus client while another
// component hears its event, sends raw bytes to a serial scanner (a
// pseudo-terminal the test holds), and stops it with exit status 0. Every
// child has a bounded life and is ended by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <vector>

#include "node_harness.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/pseudo_terminal.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::peripherals_bundle;
using quenzo_test::WardenNode;

// A probe device served by the relay, or by the sample library of its
// type.
Group device(const std::string& name, const std::string& type, bool relay = true) {
  return quenzo_test::probe_device(name, type, relay ? "itfrelay" : "");
}

// The pid of the component peripherals in a --list answer; 0 when none.
pid_t listed_pid(const std::string& list) {
  const size_t at = list.find("name=\"peripherals\"");
  if (at == std::string::npos) return 0;
  const size_t pid = list.find("pid=\"", at);
  return pid == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(list.c_str() + pid + 5));
}

class PeripheralsNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    node_.configure("store1");
    // The node's working folder is the host's: the libraries live there.
    workdir_ = node_.scratch().path() + "/work";
    fs::create_directories(workdir_);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libdrvprobe.so", DRVPROBE_LIBRARY},
             {"libitfrelay.so", ITFRELAY_LIBRARY},
             {"libcashdrawer.so", SAMPLE_INTERFACE_DIR "/libcashdrawer.so"},
             {"libprinter.so", SAMPLE_INTERFACE_DIR "/libprinter.so"},
             {"libcodeeye.so", CODEEYE_LIBRARY},
             {"libsimpleinput.so", SAMPLE_INTERFACE_DIR "/libsimpleinput.so"}}) {
      fs::create_symlink(target, fs::path(workdir_) / file);
    }
    node_.set_workdir(workdir_);
    record_ = node_.scratch().path() + "/record.txt";
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail().c_str());
  }

  // The services the node lists under the type (its own node only).
  std::string services_of(const std::string& type) {
    return node_.ask(TK_WARDEN_QUERY_BY_TYPE, type + '\0' + "1", FM_PARAM).data;
  }

  WardenNode node_;
  std::string workdir_;
  std::string record_;
};

TEST_F(PeripheralsNode, EveryDeviceIsAServiceOfItsTypeUntilTheComponentIsStopped) {
  node_.add_bundle("peripherals", peripherals_bundle({device("Receipt", "printer"), device("Display", "linedisplay"),
                                                      device("Drawer", "cashdrawer")}));
  ASSERT_TRUE(node_.start({{"DRVPROBE_RECORD", record_}, {"ITFRELAY_RECORD", record_}}));

  // The devices register one after another: wait for the three.
  ASSERT_TRUE(eventually([&] {
    return services_of("cashdrawer") == "Drawer" && services_of("printer") == "Receipt" &&
           services_of("linedisplay") == "Display";
  }));
  EXPECT_EQ(services_of("printer"), "Receipt");
  EXPECT_EQ(services_of("linedisplay"), "Display");
  const std::string list = node_.client({"--list"}).output;
  EXPECT_NE(list.find("name=\"peripherals\" exename=\"" + std::string(PERIPHERALS_PROGRAM) + "\" status=\"1\""),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("<service name=\"Receipt\" type=\"printer\""), std::string::npos) << list;
  const pid_t pid = listed_pid(list);
  ASSERT_GT(pid, 0) << list;

  EXPECT_EQ(node_.client({"--compstop", "peripherals"}).status, 0);
  EXPECT_TRUE(node_.log_has("Message TK_CMP_TERM_NOW received"));
  EXPECT_TRUE(node_.log_has("Component ended with exit status 0; [peripherals - ")) << node_.log();
  EXPECT_TRUE(node_.log_has("process:peripherals pid: " + std::to_string(pid) + " sucessfully closed"));
  EXPECT_EQ(node_.log().find("timeout reached stopping process:peripherals"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "no process is left";

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
  // Each device was released once, through its interface.
  const std::string calls = node_.scratch().read("record.txt");
  for (const char* name : {"Receipt", "Display", "Drawer"}) {
    EXPECT_NE(calls.find(std::string("itf_unload name=") + name), std::string::npos) << calls;
    EXPECT_NE(calls.find(std::string("drv_unload name=") + name), std::string::npos) << calls;
  }
}

TEST_F(PeripheralsNode, ADrawerOpensThroughTheBusAndAnotherComponentHearsIt) {
  node_.add_bundle("peripherals",
                   peripherals_bundle({device("Drawer", "cashdrawer", false), device("Receipt", "printer", false)}));
  const std::string heard = node_.scratch().path() + "/listener.record";
  node_.add_bundle("listener", quenzo_test::bundle_text("listener", quenzo_test::program("test_component"),
                                                        {"--name", "listener", "--subscribe", "CASH_DRAWER", "--record",
                                                         heard, "--exit-after", "60"}));
  ASSERT_TRUE(node_.start());
  ASSERT_TRUE(eventually([&] {
    return services_of("cashdrawer") == "Drawer" &&
           node_.scratch().read("listener.record").find("start ") != std::string::npos;
  }));
  auto client = [&](const char* token) {
    return quenzo_test::run_child(
        {quenzo_test::program("bus_client"), "--service", "Drawer", "--hypervisor", node_.tcp(), "--token", token},
        std::chrono::seconds(30));
  };
  const quenzo_test::ChildResult opened = client("TK_CDRAWER_OPEN");
  EXPECT_EQ(opened.status, 0) << opened.output;
  EXPECT_NE(opened.output.find("token TK_SYS_ACK"), std::string::npos) << opened.output;
  const quenzo_test::ChildResult state = client("TK_CDRAWER_GETSTATUS");
  EXPECT_NE(state.output.find("token TK_SYS_ACK"), std::string::npos) << state.output;
  EXPECT_NE(state.output.find("data OPENED"), std::string::npos) << state.output;
  const std::string event =
      "TK_EVT_EVENT 2 <Event subject=\"CASH_DRAWER\" type=\"CASH_DRAWER\"><CashDrawer name=\"Drawer\" "
      "status=\"OPENED\"/></Event>\\0CASH_DRAWER";
  EXPECT_TRUE(eventually([&] { return node_.scratch().read("listener.record").find(event) != std::string::npos; }))
      << node_.scratch().read("listener.record");

  const pid_t pid = listed_pid(node_.client({"--list"}).output);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(node_.client({"--compstop", "peripherals"}).status, 0);
  EXPECT_TRUE(node_.log_has("Component ended with exit status 0; [peripherals - ")) << node_.log();
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "no process is left";
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(PeripheralsNode, AScannerTakesRawBytesThroughTheBusAndStopsPromptly) {
  // The scanner is a pseudo-terminal the test holds; the driver reads its
  // slave, so its reader thread waits on the port all along.
  quenzo_test::PseudoTerminal scanner;
  ASSERT_FALSE(scanner.port().empty());
  Group scan1{"Scan1", {{"Type", {"simpleinput"}}, {"Driver", {"codeeye"}}, {"port", {scanner.port()}}}, {}};
  node_.add_bundle("peripherals", peripherals_bundle({scan1}));
  ASSERT_TRUE(node_.start());
  ASSERT_TRUE(eventually([&] { return services_of("simpleinput") == "Scan1"; }));

  const quenzo_test::ChildResult sent =
      quenzo_test::run_child({quenzo_test::program("bus_client"), "--service", "Scan1", "--hypervisor", node_.tcp(),
                              "--token", "TK_DRV_IOCTL", "--data", "TRIGGER\r"},
                             std::chrono::seconds(30));
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_NE(sent.output.find("token TK_SYS_ACK"), std::string::npos) << sent.output;
  EXPECT_EQ(scanner.receive(8), "TRIGGER\r");

  const pid_t pid = listed_pid(node_.client({"--list"}).output);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(node_.client({"--compstop", "peripherals"}).status, 0);
  EXPECT_TRUE(node_.log_has("Component ended with exit status 0; [peripherals - ")) << node_.log();
  EXPECT_EQ(node_.log().find("timeout reached stopping process:peripherals"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "no process is left";
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

}  // namespace
