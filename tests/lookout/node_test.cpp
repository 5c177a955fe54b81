// The monitor on a real node: `warden --service` in the test's private
// network namespace starts `lookout` from its sample bundle, its windows on
// an Xvfb made inside the namespace with a tray host, beside the
// persistence component `larder` of the sample deployment. Driven from
// outside with xdotool: a double click on its tray icon shows the window;
// larder stopped and started turns the icon to the databases picture and
// back; the Shutdown tool (its button, the code typed into the dialog,
// Yes) stops the node; `warden --stop` ends the monitor with exit 0. On
// the demo node (demo_node.h) its table lists the POS line's components
// and stops and starts the POS controller while the sale control sells.
// The screen is grabbed into screens/ at each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "demo_node.h"
#include "rules.h"
#include "support/desktop.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::eventually;
using quenzo_test::x_tool;
using quenzo_test::x_window;
using quenzo_test::XWindow;

// A window's absolute square on the screen.
struct Square {
  int x = 0, y = 0, width = 0, height = 0;
};

class MonitorNode : public sale_test::DemoNode {
 protected:
  void SetUp() override {
    DemoNode::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    xvfb_ = std::make_unique<quenzo_test::Xvfb>();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->failure();
    tray_ = std::make_unique<quenzo_test::TrayHost>(display());
    ASSERT_TRUE(tray_->running()) << tray_->failure();
    add_bundle("lookout", quenzo_test::read_text(SAMPLE_STORE_DIR "/data/bundles/lookout/loader.cfg"));
  }
  void TearDown() override {
    DemoNode::TearDown();
    tray_.reset();
    xvfb_.reset();
  }
  const std::string& display() const { return xvfb_->display(); }
  quenzo_test::NodeEnvironment desktop() const {
    quenzo_test::NodeEnvironment env = quenzo_test::desktop_environment(display());
    env.emplace_back("QT_QPA_PLATFORM", "xcb");
    return env;
  }
  void start_node() { start(desktop()); }
  // The screen, saved as screens/MonitorNode.<test>-<step>.png.
  QImage grab(const std::string& step) {
    mkdir("screens", 0755);
    const std::string file = "screens/MonitorNode." +
                             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + step +
                             ".png";
    quenzo_test::ChildOptions options;
    for (const auto& [name, value] : quenzo_test::desktop_environment(display())) options.env[name] = value;
    options.env["QT_QPA_PLATFORM"] = "xcb";
    options.output = quenzo_test::ChildOptions::Output::pipe;
    const quenzo_test::ChildResult grabbed = quenzo_test::run_child({SCREEN_GRAB_PROGRAM, file}, 30s, options);
    EXPECT_EQ(grabbed.status, 0) << grabbed.output;
    return QImage(QString::fromStdString(file));
  }
  // The monitor's icon in the tray host: the host's embedded child window.
  Square tray_icon() {
    Square icon;
    const XWindow strip = tray_->strip();
    if (!strip.found) return icon;
    const quenzo_test::ChildResult tree = x_tool(display(), "xwininfo", {"-id", strip.id, "-children"});
    // "     0x600003 (has no name): ()  24x24+170+8  +994+8"
    const std::regex child(R"((\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))");
    std::istringstream lines(tree.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.find("0x") == std::string::npos || !std::regex_search(line, m, child)) continue;
      const int width = std::stoi(m[1]), height = std::stoi(m[2]);
      if (width > 64 || height > 64 || width < 8) continue;
      icon = Square{std::stoi(m[3]), std::stoi(m[4]), width, height};
    }
    return icon;
  }
  // Pixels of the image's square in the databases picture's amber.
  static int amber_pixels(const QImage& screen, const Square& at) {
    int count = 0;
    for (int y = at.y; y < at.y + at.height && y < screen.height(); ++y)
      for (int x = at.x; x < at.x + at.width && x < screen.width(); ++x) {
        const QColor c = screen.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 130 && c.green() < 200 && c.blue() < 90) ++count;
      }
    return count;
  }
  void click(int x, int y, int times = 1) {
    const quenzo_test::ChildResult clicked =
        x_tool(display(), "xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat",
                                      std::to_string(times), "--delay", "120", "1"});
    EXPECT_EQ(clicked.status, 0) << clicked.output;
  }
  // The monitor's code of the hour; waits out the last seconds of an hour
  // so that the code is still the hour's when confirmed.
  static std::string code_now() {
    for (;;) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      if (local.tm_min < 59 || local.tm_sec < 45) return lookout::date_code(local);
      std::this_thread::sleep_for(1s);
    }
  }

  // Shows the window with a double click on the tray icon; the window.
  XWindow show_window() {
    Square icon;
    XWindow window;
    if (!eventually([&] { return (icon = tray_icon()).width > 0; }, 30s)) {
      ADD_FAILURE() << "no icon in the tray host";
      return window;
    }
    EXPECT_TRUE(eventually([&] {
      click(icon.x + icon.width / 2, icon.y + icon.height / 2, 2);
      return (window = x_window(display(), "Hypervisor Monitor")).viewable;
    }, 60s, 1s));
    return window;
  }
  // Types the code into the tools' dialog and confirms it.
  void unlock_tools() {
    XWindow dialog;
    ASSERT_TRUE(eventually([&] { return (dialog = x_window(display(), "Unlock tools")).viewable; }, 30s))
        << "no password dialog";
    EXPECT_EQ(x_tool(display(), "xdotool", {"windowfocus", "--sync", dialog.id}).status, 0);
    EXPECT_EQ(x_tool(display(), "xdotool", {"type", "--delay", "50", code_now()}).status, 0);
    EXPECT_EQ(x_tool(display(), "xdotool", {"key", "Return"}).status, 0);
  }

  std::unique_ptr<quenzo_test::Xvfb> xvfb_;
  std::unique_ptr<quenzo_test::TrayHost> tray_;
};

TEST_F(MonitorNode, ShowsItsWindowFollowsThePersistenceStartUpAndShutsTheNodeDown) {
  add_deployment_bundle("larder");
  start_node();
  ASSERT_FALSE(HasFailure());
  const quenzo_test::Listed monitor = wait_listed("lookout", [](const quenzo_test::Listed& l) { return l.status == 1; });
  EXPECT_EQ(monitor.status, 1) << "running";
  ASSERT_TRUE(log_has("Sending start to process: lookout", 60s));
  ASSERT_TRUE(wait_for_persistence());

  Square icon;
  ASSERT_TRUE(eventually([&] { return (icon = tray_icon()).width > 0; }, 30s)) << "no icon in the tray host";
  grab("tray");
  // A real double click on the icon maps the window.
  XWindow window;
  EXPECT_TRUE(eventually([&] {
    click(icon.x + icon.width / 2, icon.y + icon.height / 2, 2);
    return (window = x_window(display(), "Hypervisor Monitor")).viewable;
  }, 60s, 1s));
  ASSERT_TRUE(window.viewable);
  grab("window");

  // larder stopped and started again: while its databases are made the
  // icon is the databases picture, then the monitor's own again.
  EXPECT_EQ(amber_pixels(grab("ready"), icon), 0);
  const pid_t larder = quenzo_test::listed(client({"--list"}).output, larder_name()).pid;
  EXPECT_EQ(client({"--compstop", larder_name()}).status, 0);
  EXPECT_TRUE(log_has("process:" + larder_name() + " pid: " + std::to_string(larder) + " sucessfully closed", 30s));
  // Its restart policy may have started it again already.
  client({"--compstart", larder_name()});
  EXPECT_TRUE(eventually([&] { return amber_pixels(grab("databases"), icon) > 10; }, 60s, 0ms))
      << "the databases picture never showed";
  ASSERT_TRUE(wait_for_persistence());
  EXPECT_TRUE(eventually([&] { return amber_pixels(grab("ready-again"), icon) == 0; }, 30s, 200ms));

  // Shutdown: the tool bar's button (its place in the window's tool bar),
  // the code typed into the dialog, Yes.
  window = x_window(display(), "Hypervisor Monitor");
  click(window.x + 470, window.y + 18);
  XWindow dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = x_window(display(), "Unlock tools")).viewable; }, 30s))
      << "no password dialog";
  grab("password");
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowfocus", "--sync", dialog.id}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"type", "--delay", "50", code_now()}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"key", "Return"}).status, 0);
  XWindow confirm;
  ASSERT_TRUE(eventually([&] { return (confirm = x_window(display(), "Confirmation")).viewable; }, 30s))
      << "no confirmation";
  grab("confirmation");
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowfocus", "--sync", confirm.id}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"key", "alt+y"}).status, 0);
  EXPECT_EQ(wait_exit(60s), 0) << "the node stops";
}

TEST_F(MonitorNode, ItsTableStopsAndStartsAComponentOfTheNode) {
  const std::string component = quenzo_test::program("test_component");
  add_bundle("runner", quenzo_test::bundle_text("runner", component, {"--name", "Runner", "--exit-after", "300"}));
  add_bundle("manual", quenzo_test::bundle_text("manual", component, {"--name", "Manual", "--exit-after", "300"},
                                                "manual"));
  add_bundle("done", quenzo_test::bundle_text("done", component, {"--name", "Done", "--exit-after", "1"}));
  start_node();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(log_has("Sending start to process: lookout", 60s));
  EXPECT_EQ(wait_listed("done", [](const quenzo_test::Listed& l) { return l.status == 2; }, 30s).status, 2);
  EXPECT_EQ(wait_listed("runner", [](const quenzo_test::Listed& l) { return l.status == 1; }).status, 1);
  Square icon;
  ASSERT_TRUE(eventually([&] { return (icon = tray_icon()).width > 0; }, 30s)) << "no icon in the tray host";
  XWindow window;
  ASSERT_TRUE(eventually([&] {
    click(icon.x + icon.width / 2, icon.y + icon.height / 2, 2);
    return (window = x_window(display(), "Hypervisor Monitor")).viewable;
  }, 60s, 1s));
  std::this_thread::sleep_for(1s);
  // Sorted by name: done, lookout, manual, runner.
  click(window.x + 226, window.y + 91);
  std::this_thread::sleep_for(500ms);
  grab("table");
  // The runner's row, Stop, the code.
  click(window.x + 300, window.y + 109 + 3 * 20);
  click(window.x + 145, window.y + 545);
  XWindow dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = x_window(display(), "Unlock tools")).viewable; }, 30s))
      << "no password dialog";
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowfocus", "--sync", dialog.id}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"type", "--delay", "50", code_now()}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"key", "Return"}).status, 0);
  EXPECT_NE(wait_listed("runner", [](const quenzo_test::Listed& l) { return l.status != 1; }, 30s).status, 1)
      << "stopped";
  EXPECT_EQ(wait_listed("manual", [](const quenzo_test::Listed& l) { return l.status == 0; }).status, 0)
      << "only the selected row";
  std::this_thread::sleep_for(6s);  // the scheduled refreshes
  grab("stopped");
  // Selected again (the refreshes rebuilt the rows), Start: no dialog now.
  click(window.x + 300, window.y + 109 + 3 * 20);
  click(window.x + 59, window.y + 545);
  EXPECT_EQ(wait_listed("runner", [](const quenzo_test::Listed& l) { return l.status == 1; }, 30s).status, 1)
      << "started again";
  std::this_thread::sleep_for(2s);
  grab("started");

  // The Log tab shows the node's log.
  click(window.x + 131, window.y + 60);
  std::this_thread::sleep_for(1s);
  grab("log");
  // The console: TK_WARDEN_COMPLIST to "Hypervisor", typed, then Send.
  const auto lists = [&] {
    return log_lines("(TK_WARDEN_COMPLIST) size: 0 format: 0x00000002").size();
  };
  click(window.x + 218, window.y + 60);
  std::this_thread::sleep_for(500ms);
  const size_t before = lists();
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowfocus", "--sync", window.id}).status, 0);
  click(window.x + 328, window.y + 92);
  EXPECT_EQ(x_tool(display(), "xdotool", {"type", "--delay", "20", "Hypervisor"}).status, 0);
  click(window.x + 328, window.y + 121);
  EXPECT_EQ(x_tool(display(), "xdotool", {"type", "--delay", "20", "TK_WARDEN_COMPLIST"}).status, 0);
  click(window.x + 848, window.y + 545);
  EXPECT_TRUE(eventually([&] { return lists() > before; }, 30s)) << "the console's request reached the hypervisor";
  std::this_thread::sleep_for(1s);
  grab("console");
}

TEST_F(MonitorNode, EndsWithZeroWhenTheNodeStops) {
  start_node();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(log_has("Sending start to process: lookout", 60s));
  const pid_t monitor = quenzo_test::listed(client({"--list"}).output, "lookout").pid;
  EXPECT_EQ(client({"--stop"}).status, 0);
  EXPECT_EQ(wait_exit(60s), 0);
  EXPECT_TRUE(log_has("Hypervisor Monitor ended with exit code 0", 10s)) << node_.log();
  EXPECT_TRUE(log_has("process:lookout pid: " + std::to_string(monitor) + " sucessfully closed", 10s));
  EXPECT_EQ(node_.log().find("timeout reached stopping process:lookout"), std::string::npos) << "it ended by itself";
}

// The demo node's table: the POS line's components listed running; the
// POS controller's row, Stop with the code typed, stops it (its bundle
// leaves it down here, so that only Start brings it back) and its POS
// services go, Start brings it back with them; a front end sells on POS 1
// throughout and is served while the POS controller is down.
TEST_F(MonitorNode, OnTheDemoNodeItsTableStopsAndStartsThePosControllerWhileSalesGoOn) {
  ASSERT_NO_FATAL_FAILURE(add_demo_bundles("ignore"));
  ASSERT_NO_FATAL_FAILURE(start_demo(desktop()));
  ASSERT_TRUE(log_has("Sending start to process: lookout", 60s));
  const std::string list = client({"--list"}).output;
  const std::vector<std::string> running = {"tillmind", "galley", "tabulon1", "tabulon2", "tabulon9", larder_name(),
                                            "outletboard", "i18n", "posstates", "posactions", "httpinterface",
                                            "production", "peripherals", "lookout"};
  for (const std::string& name : running) EXPECT_EQ(quenzo_test::listed(list, name).status, 1) << name;
  // The table's rows sorted by name, as the hypervisor lists them.
  std::vector<std::string> names;
  const std::regex component(R"re(<component name="([^"]*)")re");
  for (auto m = std::sregex_iterator(list.begin(), list.end(), component); m != std::sregex_iterator(); ++m)
    names.push_back((*m)[1]);
  std::sort(names.begin(), names.end());
  const auto row = std::find(names.begin(), names.end(), "tillmind");
  ASSERT_NE(row, names.end()) << list;
  const int row_y = 109 + static_cast<int>(row - names.begin()) * 20;

  std::atomic<bool> stop{false};
  std::atomic<int> budget{1'000'000};
  sale_test::Acknowledged sales;
  std::thread front_end([&] { sell_orders("1", sales, stop, budget); });

  const XWindow window = show_window();
  ASSERT_TRUE(window.viewable);
  std::this_thread::sleep_for(1s);
  click(window.x + 226, window.y + 91);  // sorted by name
  std::this_thread::sleep_for(500ms);
  grab("demo-table");

  // Stop: the POS controller ends and its POS services go; the other
  // components run on.
  const pid_t tillmind = quenzo_test::listed(list, "tillmind").pid;
  click(window.x + 300, window.y + row_y);
  click(window.x + 145, window.y + 545);
  ASSERT_NO_FATAL_FAILURE(unlock_tools());
  EXPECT_TRUE(log_has("process:tillmind pid: " + std::to_string(tillmind) + " sucessfully closed", 60s))
      << node_.output_tail();
  EXPECT_NE(wait_listed("tillmind", [](const quenzo_test::Listed& l) { return l.status != 1; }, 30s).status, 1);
  EXPECT_TRUE(eventually([&] { return ask_service("POS1", TK_POS_GETMODEL, std::string("1\0", 2), FM_PARAM,
                                                  5'000'000).token != TK_SYS_ACK; }, 30s));
  const std::string stopped = client({"--list"}).output;
  for (const std::string& name : running)
    if (name != "tillmind") {
      EXPECT_EQ(quenzo_test::listed(stopped, name).status, 1) << name << " runs on";
    }
  // The sale control serves while the POS controller is down.
  const int served_at_stop = sales.served.load();
  EXPECT_TRUE(eventually([&] { return sales.served.load() >= served_at_stop + 5; }, 60s))
      << "no sale served while the POS controller is down";
  EXPECT_NE(quenzo_test::listed(client({"--list"}).output, "tillmind").status, 1) << "still down";
  std::this_thread::sleep_for(6s);  // the scheduled refreshes
  grab("demo-stopped");

  // Start (the tools are still unlocked): back with its POS services.
  click(window.x + 300, window.y + row_y);
  click(window.x + 59, window.y + 545);
  EXPECT_EQ(wait_listed("tillmind", [](const quenzo_test::Listed& l) { return l.status == 1; }, 60s).status, 1)
      << "started again";
  for (const std::string pos : {"1", "2", "9"}) {
    EXPECT_TRUE(eventually([&] { return ask_service("POS" + pos, TK_POS_GETMODEL, pos + std::string(1, '\0'),
                                                    FM_PARAM, 5'000'000).token == TK_SYS_ACK; }, 120s))
        << "POS " << pos << node_.output_tail();
  }
  std::this_thread::sleep_for(2s);
  grab("demo-started");
  stop = true;
  front_end.join();
  for (const auto& [code, n] : sales.codes) EXPECT_EQ(code, 0) << n << " requests answered " << sales.sample[code];
  EXPECT_GT(sales.paid.size(), 0u);
}

}  // namespace
