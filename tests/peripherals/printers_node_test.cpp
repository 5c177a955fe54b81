// The printer drivers under a real hypervisor: `warden --service` in the
// test's private network namespace starts `peripherals` with a file
// printer ("Receipt", inkdump) and a parallel-port printer ("Kitchen",
// inkport on a FIFO the test drains), both under the sample printer
// interface; prints sent with the bus client land in the file and in the
// FIFO byte for byte, and both answer a status request. Every child has a
// bounded life and is ended by its pid.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "node_harness.h"
#include "peripherals/fifo_reader.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/netns_guard.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::ChildResult;
using quenzo_test::config_text;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::Key;

// The bundle of the component with its devices.
std::string peripherals_bundle(const std::vector<Group>& devices) {
  return config_text({Group{"Identification", {{"ComponentName", {"peripherals"}}}, {}},
                      Group{"Process",
                            {{"ExecutableModule", {PERIPHERALS_PROGRAM}},
                             {"InitialState", {"automatic"}},
                             {"OnAbnormalTermination", {"ignore"}},
                             Key{"Arguments", {}, true}},
                            {}},
                      Group{"Peripherals", {}, devices}});
}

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
             {"libprinter.so", SAMPLE_INTERFACE_DIR "/libprinter.so"}}) {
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

}  // namespace
