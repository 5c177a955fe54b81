// The sample node of the run command: the bundles of the sample data
// directory (examples/store/data) on a real node, laid out as
// scripts/run-store.sh lays them out (the libraries and the deployment in
// the node's working folder, the outside program in kindler's bundle
// folder, the update repository beside the data folder, the fake network
// printer on 127.0.0.1:9100 for the counter printer and drawer). Every
// component answers the start handshake, the manual one starts and stops on
// request, and nothing is logged at WARN or above, from the node's start-up
// (its loader plug-in, its bus context) to its stop; with a display the
// simulated devices and the hypervisor's monitor join and show their
// windows, as quietly, and when the display goes away the device host
// comes back and serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_harness.h"
#include "support/eventually.h"
#include "support/child.h"
#include "support/pseudo_terminal.h"
#include "support/scratch_dir.h"
#include "support/desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of the log at WARN, ERROR or FATAL.
std::vector<std::string> alarming_lines(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.rfind("<WARN", 0) == 0 || line.rfind("<ERROR", 0) == 0 || line.rfind("<FATAL", 0) == 0)
      out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Without a display, and with one: then the host also runs the simulated
// devices of examples/store/simulated-devices.cfg, put into the sample
// bundle where the run command puts them, their windows on an X server of
// the test's own.
class SampleNode : public testing::TestWithParam<bool> {};

TEST_P(SampleNode, EveryComponentAnswersTheHandshakeAndARunningNodeLogsNoWarning) {
  const bool with_display = GetParam();
  std::unique_ptr<quenzo_test::Xvfb> xvfb;
  if (with_display) {
    xvfb = std::make_unique<quenzo_test::Xvfb>();
    ASSERT_TRUE(xvfb->running()) << xvfb->failure();
  }
  quenzo_test::WardenNode node;
  // The sample's node file and bundles, the outside program in kindler's
  // folder, the update repository beside the data folder and the node's
  // working folder with the libraries and the deployment, as the run
  // command lays them out.
  const fs::path store = SAMPLE_STORE_DIR;
  const fs::path data = node.datadir();
  const fs::path root = node.scratch().path();
  const fs::path work = root / "work";
  std::error_code ec;
  const auto copy_tree = [&](const fs::path& from, const fs::path& to) {
    fs::create_directories(to, ec);
    if (!ec) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
  };
  ASSERT_TRUE(copy_tree(store / "data/bundles", data / "bundles")) << ec.message();
  // As the run command: a bundle joins once its program is built, the
  // monitor only with a display.
  quenzo_test::remove_unbuilt_bundles((data / "bundles").string());
  if (!with_display) fs::remove_all(data / "bundles/lookout", ec);
  if (with_display) {
    const fs::path bundle = data / "bundles/peripherals/loader.cfg";
    std::string text = quenzo_test::read_text(bundle.string());
    const std::string marker = "<!-- simulated devices -->\n";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + marker.size(), quenzo_test::read_text(store / "simulated-devices.cfg"));
    quenzo_test::write_text(bundle.string(), text);
  }
  ASSERT_TRUE(copy_tree(store / "sprout", root / "sprout")) << ec.message();
  for (const auto& entry : fs::recursive_directory_iterator(data / "bundles")) {
    if (entry.path().filename() != "loader.cfg") continue;
    const fs::path copy = root / "sprout/data/store1" / fs::relative(entry.path(), data);
    fs::create_directories(copy.parent_path());
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
  }
  fs::copy_file(fs::path(quenzo_test::program("ember")), data / "bundles/kindler/ember",
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directories(work);
  for (const char* library : {"libinkdump.so", "libinknet.so", "libdrvprobe.so", "libprinter.so", "libcashdrawer.so", "libbumpbar.so",
                              "libbuzzer.so", "libcodeeye.so", "libsimpleinput.so", "apr_dbd_stowage-1.so", "libsololoader.so",
                              "libmirage.so", "liblinedisplay.so", "libmsr.so", "libeft.so", "libfiscalprinter.so"})
    fs::create_symlink(fs::path(quenzo_test::libraries_folder()) / library, work / library);
  // The scanner's port: a pseudo-terminal the test holds, where the run
  // command's stand-in scanner holds one.
  quenzo_test::PseudoTerminal scanner;
  ASSERT_FALSE(scanner.port().empty());
  fs::create_symlink(scanner.port(), work / "scanner.tty");
  fs::copy_file(SAMPLE_LARDER_ZIP, work / "larder.zip", ec);
  ASSERT_FALSE(ec) << ec.message();
  node.set_workdir(work.string());
  // The network printer of the counter, where the run command starts it.
  quenzo_test::ChildOptions printer_options;
  printer_options.output = quenzo_test::ChildOptions::Output::pipe;
  quenzo_test::Child printer({quenzo_test::program("fake_printer"), "--port", "9100", "--record",
                              (root / "counter.bin").string(), "--exit-after", "300"},
                             printer_options);
  ASSERT_EQ(printer.line(), "port 9100");
  // Its record is there before the first print (the README names it).
  EXPECT_TRUE(fs::exists(root / "counter.bin"));

  ASSERT_TRUE(with_display ? node.start(quenzo_test::desktop_environment(xvfb->display())) : node.start())
      << node.output_tail();
  // Started: each automatic component through its handshake.
  ASSERT_TRUE(node.log_has("clock: node store1 is up", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("Sending start to process: peripherals", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("Setting serial port parameters to: baudrate: 9600", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("Sending start to process: kindler", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("ember: pid", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("Sending start to process: chronicler", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("Sending start to process: sower", 30s)) << node.output_tail();
  ASSERT_TRUE(node.log_has("[kds] KDS Controller started with success", 30s)) << node.output_tail();

  // The manual component on request, through its handshake too.
  EXPECT_EQ(node.client({"--compstart", "notes"}).status, 0);
  EXPECT_TRUE(node.log_has("notes: started by request", 30s)) << node.output_tail();
  EXPECT_EQ(node.client({"--compstop", "notes"}).status, 0);
  EXPECT_TRUE(node.log_has("process:notes pid: ", 30s)) << node.output_tail();
  // With a display, the hypervisor's monitor runs through its handshake,
  // and every simulated device with a window shows it.
  if (with_display) {
    EXPECT_TRUE(node.log_has("Sending start to process: lookout", 30s)) << node.output_tail();
    const quenzo_test::Listed monitor = quenzo_test::listed(node.client({"--list"}).output, "lookout");
    EXPECT_TRUE(monitor.found);
    EXPECT_EQ(monitor.status, 1) << "running";
    for (const char* title :
         {"TillDrawer", "TillPrinter", "CustomerDisplay", "KitchenKeys", "CardReader", "FiscalPrinter"}) {
      EXPECT_TRUE(quenzo_test::eventually([&] { return quenzo_test::x_window(xvfb->display(), title).viewable; }, 30s))
          << title << "\n" << node.output_tail();
    }
  }
  // Long enough for the monitor's passes (every 3 s) and the handshake's
  // retries (every second) to have shown any complaint.
  std::this_thread::sleep_for(7s);

  const std::string log = node.log();
  EXPECT_EQ(alarming_lines(log), std::vector<std::string>{}) << joined(alarming_lines(log));
  EXPECT_EQ(log.find("Connection refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("not responding to get services command"), std::string::npos) << log;

  // With a display: the X server goes away (ended by its pid). The host
  // ends, the bundle's policy starts it again, and its devices serve: a
  // receipt reaches the file printer.
  if (with_display) {
    const pid_t host = quenzo_test::listed(node.client({"--list"}).output, "peripherals").pid;
    ASSERT_GT(host, 0);
    xvfb.reset();
    EXPECT_TRUE(quenzo_test::eventually([&] { return kill(host, 0) != 0; }, 30s)) << "the host has ended";
    quenzo_test::ChildResult printed;
    EXPECT_TRUE(quenzo_test::eventually([&] {
      printed = quenzo_test::run_child({quenzo_test::program("bus_client"), "--service", "Receipt", "--hypervisor",
                                        node.tcp(), "--token", "TK_PRN_PRINT", "--data", "after the display\n"},
                                       30s);
      return printed.output.find("token TK_SYS_ACK") != std::string::npos;
    }, 60s, 500ms)) << printed.output << node.output_tail();
    EXPECT_NE(quenzo_test::read_text((work / "receipts/receipt.txt").string()).find("after the display\n"),
              std::string::npos);
    EXPECT_GE(quenzo_test::listed(node.client({"--list"}).output, "peripherals").restartcount, 1);
  }

  // The node's loader plug-in takes a request to change the state and
  // switches the node through the hypervisor's callback.
  EXPECT_EQ(node.client({"--setstate", "0"}).status, 0);
  EXPECT_TRUE(node.log_has("# Changing WARDEN state to: INACTIVE #", 30s)) << node.output_tail();
  EXPECT_EQ(node.client({"--stop"}).status, 0);
  EXPECT_EQ(node.wait_exit(), 0) << node.output_tail();
}

INSTANTIATE_TEST_SUITE_P(Display, SampleNode, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("WithADisplay") : std::string("WithoutADisplay");
                         });

}  // namespace
