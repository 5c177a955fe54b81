// The printer drivers under a real hypervisor: `warden --service` in the
// test's private network namespace starts `peripherals` with
//  - a file printer ("Receipt", inkdump) and a parallel-port printer
//    ("Kitchen", inkport on a FIFO the test drains), both under the sample
//    printer interface: prints sent with the bus client land in the file
//    and in the FIFO byte for byte, and both answer a status request;
//  - a network printer ("Receipt", inknet) and its drawer ("Drawer",
//    inknet, the sample cash-drawer interface) on the fake printer program
//    on loopback: prints and the drawer pulse reach it byte for byte, the
//    drawer it reports is heard by another component, and a cover open
//    refuses a print without taking the drawer down;
//  - a network printer that is off when the host starts: the host's other
//    devices start and serve, and the printer connects at its first print
//    once it is on.
// Every child has a bounded life and is ended by its pid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node_harness.h"
#include "support/child.h"
#include "peripherals/fifo_reader.h"
#include "support/eventually.h"
#include "support/netns_guard.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::ChildResult;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::peripherals_bundle;

// The lines the component wrote at WARN or ERROR into the node's log.
std::vector<std::string> component_problems(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool problem = line.rfind("<WARN", 0) == 0 || line.rfind("<ERROR", 0) == 0;
    if (problem && line.find("[peripherals - ") != std::string::npos) found.push_back(line);
  }
  return found;
}

class PrintersNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    node_.configure("store1");
    workdir_ = node_.scratch().path() + "/work";
    fs::create_directories(workdir_);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libinkdump.so", INKDUMP_LIBRARY},
             {"libinkport.so", INKPORT_LIBRARY},
             {"libinknet.so", INKNET_LIBRARY},
             {"libprinter.so", SAMPLE_INTERFACE_DIR "/libprinter.so"},
             {"libcashdrawer.so", SAMPLE_INTERFACE_DIR "/libcashdrawer.so"}}) {
      fs::create_symlink(target, fs::path(workdir_) / file);
    }
    node_.set_workdir(workdir_);
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail().c_str());
  }

  // One request through the bus client, located through the hypervisor.
  ChildResult client(const std::string& service, const std::string& token, const std::vector<std::string>& params) {
    std::vector<std::string> args{quenzo_test::program("bus_client"), "--service", service, "--hypervisor",
                                  node_.tcp(), "--token", token};
    if (!params.empty()) args.insert(args.end(), {"--format", "6"});
    for (const std::string& p : params) args.insert(args.end(), {"--param", p});
    return quenzo_test::run_child(args, std::chrono::seconds(30));
  }

  quenzo_test::WardenNode node_;
  std::string workdir_;
};

TEST_F(PrintersNode, PrintsReachTheFileAndTheParallelPortByteForByte) {
  const std::string receipts = node_.scratch().path() + "/receipts/today/receipt.txt";
  const std::string port = node_.scratch().path() + "/lp0";
  periph_test::FifoReader kitchen(port);
  node_.add_bundle("peripherals",
                   peripherals_bundle({Group{"Receipt",
                                             {{"Type", {"printer"}}, {"Driver", {"inkdump"}}, {"Path", {receipts}}},
                                             {}},
                                       Group{"Kitchen",
                                             {{"Type", {"printer"}},
                                              {"Driver", {"inkport"}},
                                              {"Port", {port}},
                                              {"IgnoreStatus", {"false"}}},
                                             {}}}));
  ASSERT_TRUE(node_.start());
  // Both registered (asked of the hypervisor: a probe connection to the
  // component would make it log a receive error).
  ASSERT_TRUE(eventually([&] {
    const std::string printers = node_.ask(TK_WARDEN_QUERY_BY_TYPE, std::string("printer") + '\0' + "1", FM_PARAM).data;
    return printers.find("Receipt") != std::string::npos && printers.find("Kitchen") != std::string::npos;
  }));

  // The parameters travel NUL-separated: the payload holds a NUL and 0xFF.
  const std::vector<std::string> first{"Table 4\xFF", "1 soup\n"};
  const std::string first_bytes = std::string("Table 4\xFF") + '\0' + "1 soup\n";
  const std::vector<std::string> second{"Table 9", "2 tea\n"};
  const std::string second_bytes = std::string("Table 9") + '\0' + "2 tea\n";
  for (const std::string service : {"Receipt", "Kitchen"}) {
    for (const auto& receipt : {first, second}) {
      const ChildResult printed = client(service, "TK_PRN_PRINT", receipt);
      EXPECT_EQ(printed.status, 0) << printed.output;
      EXPECT_NE(printed.output.find("token TK_SYS_ACK"), std::string::npos) << service << ": " << printed.output;
      EXPECT_NE(printed.output.find("size 0"), std::string::npos) << printed.output;
    }
    const ChildResult status = client(service, "TK_PRN_GETSTATUS", {});
    EXPECT_NE(status.output.find("token TK_SYS_ACK"), std::string::npos) << service << ": " << status.output;
  }
  EXPECT_EQ(quenzo_test::read_text(receipts), first_bytes + second_bytes);
  EXPECT_TRUE(eventually([&] { return kitchen.size() >= first_bytes.size() + second_bytes.size(); }));
  EXPECT_EQ(kitchen.bytes(), first_bytes + second_bytes);

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
  EXPECT_EQ(component_problems(node_.log()), std::vector<std::string>{}) << "a healthy component warns of nothing";
}

TEST_F(PrintersNode, ANetworkPrinterAndItsDrawerOnOneConnection) {
  const std::string wire = node_.scratch().path() + "/wire.bin";
  const std::string control = node_.scratch().path() + "/printer.control";
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe;
  quenzo_test::Child printer({quenzo_test::program("fake_printer"), "--record", wire, "--control", control, "--status",
                              "16", "--exit-after", "120"},
                             options);
  const std::string announced = printer.line();
  ASSERT_EQ(announced.rfind("port ", 0), 0u) << announced;
  const std::string port = announced.substr(5, announced.find_first_not_of("0123456789", 5) - 5);
  // A control line, once the fake says it applied it (it reads its control
  // file every 20 ms; a request sent before that would meet the old state).
  auto tell = [&](const std::string& line) {
    std::ofstream(control, std::ios::app) << line << "\n";
    EXPECT_EQ(printer.line(std::chrono::seconds(30)).rfind("applied " + line, 0), 0u) << line;
  };
  const std::string heard = node_.scratch().path() + "/listener.record";
  node_.add_bundle("peripherals",
                   peripherals_bundle({Group{"Receipt",
                                             {{"Type", {"printer"}},
                                              {"Driver", {"inknet"}},
                                              {"host", {"127.0.0.1"}},
                                              {"port", {port}}},
                                             {}},
                                       Group{"Drawer",
                                             {{"Type", {"cashdrawer"}},
                                              {"Driver", {"inknet"}},
                                              {"host", {"127.0.0.1"}},
                                              {"port", {port}}},
                                             {}}}));
  node_.add_bundle("listener", quenzo_test::bundle_text("listener", quenzo_test::program("test_component"),
                                                        {"--name", "listener", "--subscribe", "CASH_DRAWER", "--record",
                                                         heard, "--exit-after", "90"}));
  ASSERT_TRUE(node_.start());
  ASSERT_TRUE(eventually([&] {
    const std::string drawers = node_.ask(TK_WARDEN_QUERY_BY_TYPE, std::string("cashdrawer") + '\0' + "1", FM_PARAM).data;
    return drawers.find("Drawer") != std::string::npos &&
           node_.scratch().read("listener.record").find("start ") != std::string::npos;
  }));

  const std::string request("\x10\x04\x01", 3);
  const std::string pulse("\x1B\x70\x00\x32\xFA", 5);
  const ChildResult printed = client("Receipt", "TK_PRN_PRINT", {"Table 4\xFF", "1 soup\n"});
  EXPECT_NE(printed.output.find("token TK_SYS_ACK"), std::string::npos) << printed.output;
  const ChildResult opened = client("Drawer", "TK_CDRAWER_OPEN", {});
  EXPECT_NE(opened.output.find("token TK_SYS_ACK"), std::string::npos) << opened.output;
  const std::string expected = request + "Table 4\xFF" + '\0' + "1 soup\n" + request + pulse;
  EXPECT_TRUE(eventually([&] { return quenzo_test::read_text(wire).size() >= expected.size(); }));
  EXPECT_EQ(quenzo_test::read_text(wire), expected);

  // The printer reports the drawer open, then closed.
  const std::string event = "TK_EVT_EVENT 2 <Event subject=\"CASH_DRAWER\" type=\"CASH_DRAWER\"><CashDrawer "
                            "name=\"Drawer\" status=\"";
  tell("status 12");
  EXPECT_TRUE(eventually([&] {
    return client("Drawer", "TK_CDRAWER_GETSTATUS", {}).output.find("data OPENED") != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return node_.scratch().read("listener.record").find(event + "OPENED") != std::string::npos; }))
      << node_.scratch().read("listener.record");
  tell("status 16");
  EXPECT_TRUE(eventually([&] { return node_.scratch().read("listener.record").find(event + "CLOSED") != std::string::npos; }))
      << node_.scratch().read("listener.record");

  // Cover open: the print is refused, the component and the drawer go on.
  tell("status 36");
  EXPECT_TRUE(eventually([&] {
    return client("Receipt", "TK_PRN_GETSTATUS", {}).output.find("token TK_SYS_NAK") != std::string::npos;
  }));
  const ChildResult refused = client("Receipt", "TK_PRN_PRINT", {"lost"});
  EXPECT_NE(refused.output.find("token TK_SYS_NAK"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("Printer has cover open"), std::string::npos) << refused.output;
  const ChildResult drawer = client("Drawer", "TK_CDRAWER_GETSTATUS", {});
  EXPECT_NE(drawer.output.find("token TK_SYS_ACK"), std::string::npos) << drawer.output;
  EXPECT_NE(drawer.output.find("data CLOSED"), std::string::npos) << drawer.output;
  tell("status 16");
  const ChildResult again = client("Receipt", "TK_PRN_PRINT", {"again"});
  EXPECT_NE(again.output.find("token TK_SYS_ACK"), std::string::npos) << again.output;
  EXPECT_TRUE(eventually([&] { return quenzo_test::read_text(wire).ends_with(request + "again"); }));

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(PrintersNode, ANetworkPrinterOffAtTheStartKeepsNoDeviceFromStartingAndConnectsOnceOn) {
  const std::string receipts = node_.scratch().path() + "/receipts/receipt.txt";
  // The namespace is the test's own: the printer's port is fixed, and
  // nothing listens on it until the printer is switched on.
  const std::string port = "9100";
  node_.add_bundle("peripherals",
                   peripherals_bundle({Group{"Receipt",
                                             {{"Type", {"printer"}}, {"Driver", {"inkdump"}}, {"Path", {receipts}}},
                                             {}},
                                       Group{"Counter",
                                             {{"Type", {"printer"}},
                                              {"Driver", {"inknet"}},
                                              {"host", {"127.0.0.1"}},
                                              {"port", {port}}},
                                             {}},
                                       Group{"CounterDrawer",
                                             {{"Type", {"cashdrawer"}},
                                              {"Driver", {"inknet"}},
                                              {"host", {"127.0.0.1"}},
                                              {"port", {port}}},
                                             {}}}));
  ASSERT_TRUE(node_.start());
  ASSERT_TRUE(eventually([&] {
    const std::string printers = node_.ask(TK_WARDEN_QUERY_BY_TYPE, std::string("printer") + '\0' + "1", FM_PARAM).data;
    return printers.find("Receipt") != std::string::npos && printers.find("Counter") != std::string::npos;
  }));

  // The file printer serves while the network printer is off.
  const ChildResult filed = client("Receipt", "TK_PRN_PRINT", {"Table 4\n"});
  EXPECT_NE(filed.output.find("token TK_SYS_ACK"), std::string::npos) << filed.output;
  EXPECT_EQ(quenzo_test::read_text(receipts), "Table 4\n");
  const ChildResult off = client("Counter", "TK_PRN_GETSTATUS", {});
  EXPECT_NE(off.output.find("token TK_SYS_NAK"), std::string::npos) << off.output;
  // One connection for both: the warning names both peripherals.
  EXPECT_TRUE(node_.log_has("Error creating printer socket, check if the printer is OFF: CounterDrawer, Counter "
                            "started unconnected, the first request connects"))
      << node_.log();
  EXPECT_EQ(node_.log().find("Error starting peripheral"), std::string::npos) << node_.log();

  // Switched on: the next print connects and reaches it.
  const std::string wire = node_.scratch().path() + "/wire.bin";
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe;
  quenzo_test::Child printer({quenzo_test::program("fake_printer"), "--record", wire, "--port", port, "--status", "16",
                              "--exit-after", "120"},
                             options);
  const std::string announced = printer.line();
  ASSERT_EQ(announced.rfind("port " + port, 0), 0u) << announced;
  const ChildResult printed = client("Counter", "TK_PRN_PRINT", {"Table 9\n"});
  EXPECT_NE(printed.output.find("token TK_SYS_ACK"), std::string::npos) << printed.output;
  const std::string expected = std::string("\x10\x04\x01", 3) + "Table 9\n";
  EXPECT_TRUE(eventually([&] { return quenzo_test::read_text(wire).size() >= expected.size(); }));
  EXPECT_EQ(quenzo_test::read_text(wire), expected);
  const ChildResult on = client("Counter", "TK_PRN_GETSTATUS", {});
  EXPECT_NE(on.output.find("token TK_SYS_ACK"), std::string::npos) << on.output;
  const ChildResult filed_again = client("Receipt", "TK_PRN_PRINT", {"Table 9\n"});
  EXPECT_NE(filed_again.output.find("token TK_SYS_ACK"), std::string::npos) << filed_again.output;

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

}  // namespace
