// The simulated devices in a real host: `warden --service` in the test's
// private network namespace starts `peripherals` with a drawer, a bump bar
// and a buzzer on the driver mirage (the sample interface libraries of
// their types), its windows on an Xvfb display the test made inside the
// namespace. The X tools find the windows by title and size, read the
// drawer's stay-on-top state and click its button and a key; a listener
// component hears the CASH_DRAWER and BUMP_BAR events; the screen is grabbed
// beside the test's output; a stop takes the windows away and the host ends
// with exit status 0. Every child has a bounded life and is ended by its
// pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "node_harness.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using mirage_test::x_tool;
using mirage_test::x_window;
using mirage_test::XWindow;
using quenzo_test::ChildResult;
using quenzo_test::eventually;
using quenzo_test::Group;
using namespace std::chrono_literals;

// The component's bundle: how the hypervisor starts it, and its devices.
std::string peripherals_bundle(const std::vector<Group>& devices) {
  return quenzo_test::bundle_text("peripherals", PERIPHERALS_PROGRAM, {}, "automatic", "ignore", {},
                                  {Group{"Peripherals", {}, devices}});
}

// A device on the default driver (mirage) and the sample interface of its
// type.
Group device(const std::string& name, const std::string& type) { return Group{name, {{"Type", {type}}}, {}}; }

class MirageNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    xvfb_ = std::make_unique<mirage_test::Xvfb>();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->failure();
    node_.configure("store1");
    workdir_ = node_.scratch().path() + "/work";
    fs::create_directories(workdir_);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libmirage.so", MIRAGE_LIBRARY},
             {"libcashdrawer.so", SAMPLE_INTERFACE_DIR "/libcashdrawer.so"},
             {"libbumpbar.so", SAMPLE_INTERFACE_DIR "/libbumpbar.so"},
             {"libbuzzer.so", SAMPLE_INTERFACE_DIR "/libbuzzer.so"}}) {
      fs::create_symlink(target, fs::path(workdir_) / file);
    }
    node_.set_workdir(workdir_);
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail().c_str());
  }

  const std::string& display() const { return xvfb_->display(); }
  std::string services_of(const std::string& type) {
    return node_.ask(TK_WARDEN_QUERY_BY_TYPE, type + '\0' + "1", FM_PARAM).data;
  }
  ChildResult send(const std::string& service, const char* token) {
    return quenzo_test::run_child({quenzo_test::program("bus_client"), "--service", service, "--hypervisor",
                                   node_.tcp(), "--token", token},
                                  30s);
  }
  std::string heard() const { return node_.scratch().read("listener.record"); }
  bool hears(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return heard().find(text) != std::string::npos; }, limit);
  }
  // The drawer window's _NET_WM_STATE as xprop prints it.
  std::string drawer_state() { return x_tool(display(), "xprop", {"-name", "Drawer", "_NET_WM_STATE"}).output; }
  // Clicks the screen at the point (a share of the window's width and
  // height from its upper-left corner).
  void click_in(const XWindow& w, double across, double down) {
    const int x = w.x + static_cast<int>(w.width * across);
    const int y = w.y + static_cast<int>(w.height * down);
    const ChildResult moved =
        x_tool(display(), "xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(moved.status, 0) << moved.output;
  }
  void grab(const std::string& step) {
    mkdir("screens", 0755);
    const std::string file = "screens/MirageNode-" + step + ".png";
    quenzo_test::ChildOptions options;
    for (const auto& [name, value] : mirage_test::desktop_environment(display())) options.env[name] = value;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    const ChildResult grabbed = quenzo_test::run_child({SCREEN_GRAB_PROGRAM, file}, 30s, options);
    EXPECT_EQ(grabbed.status, 0) << grabbed.output;
  }

  std::unique_ptr<mirage_test::Xvfb> xvfb_;
  quenzo_test::WardenNode node_;
  std::string workdir_;
};

TEST_F(MirageNode, APersonSeesAndOperatesTheSimulatedDevicesOfARealHost) {
  node_.add_bundle("peripherals", peripherals_bundle({device("Drawer", "cashdrawer"), device("BumpBar", "bumpbar"),
                                                      device("Buzzer", "buzzer")}));
  node_.add_bundle("listener",
                   quenzo_test::bundle_text("listener", quenzo_test::program("test_component"),
                                            {"--name", "listener", "--subscribe", "CASH_DRAWER", "--subscribe",
                                             "BUMP_BAR", "--record", node_.scratch().path() + "/listener.record",
                                             "--exit-after", "180"}));
  ASSERT_TRUE(node_.start(mirage_test::desktop_environment(display())));
  ASSERT_TRUE(eventually([&] {
    return services_of("cashdrawer") == "Drawer" && services_of("bumpbar") == "BumpBar" &&
           services_of("buzzer") == "Buzzer" && heard().find("start ") != std::string::npos;
  }, 30s));

  // The windows, by title and size; the buzzer has none.
  XWindow drawer, bar;
  ASSERT_TRUE(eventually([&] {
    drawer = x_window(display(), "Drawer");
    bar = x_window(display(), "BumpBar");
    return drawer.viewable && bar.viewable;
  }, 30s));
  EXPECT_EQ(drawer.width, 217);
  EXPECT_EQ(drawer.height, 91);
  EXPECT_EQ(bar.width, 520);
  EXPECT_EQ(bar.height, 100);
  EXPECT_FALSE(x_window(display(), "Buzzer").found);
  // Side by side (there is no window manager to place them).
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowmove", bar.id, "20", "20"}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowmove", drawer.id, "20", "200"}).status, 0);

  // Opened through the bus: on top, "OPENED", and the event.
  const ChildResult opened = send("Drawer", "TK_CDRAWER_OPEN");
  EXPECT_NE(opened.output.find("token TK_SYS_ACK"), std::string::npos) << opened.output;
  EXPECT_TRUE(eventually([&] { return drawer_state().find("_NET_WM_STATE_ABOVE") != std::string::npos; }))
      << drawer_state();
  const ChildResult state = send("Drawer", "TK_CDRAWER_GETSTATUS");
  EXPECT_NE(state.output.find("data OPENED"), std::string::npos) << state.output;
  EXPECT_TRUE(hears("<CashDrawer name=\"Drawer\" status=\"OPENED\"/>")) << heard();
  grab("open");

  // "Close drawer" clicked: closed, no longer on top, and the event. The
  // window's flags changed: it is found again.
  ASSERT_TRUE(eventually([&] { return (drawer = x_window(display(), "Drawer")).viewable; }));
  click_in(drawer, 0.70, 0.72);
  EXPECT_TRUE(hears("<CashDrawer name=\"Drawer\" status=\"CLOSED\"/>")) << heard();
  EXPECT_TRUE(eventually([&] { return drawer_state().find("_NET_WM_STATE_ABOVE") == std::string::npos; }))
      << drawer_state();
  EXPECT_NE(send("Drawer", "TK_CDRAWER_GETSTATUS").output.find("data CLOSED"), std::string::npos);

  // A key ("&Zoom", the fourth of six in the upper row): its code. The
  // interface reads keys half a second at a time; a click between two
  // reads is not seen, so it is clicked again until one is heard.
  const std::string zoom = "<BumpBar name=\"BumpBar\" keycode=\"122\"/>";
  ASSERT_TRUE(eventually([&] { return (bar = x_window(display(), "BumpBar")).viewable; }));
  EXPECT_TRUE(eventually([&] {
    click_in(bar, 3.5 / 6, 0.25);
    return hears(zoom, 2s);
  }, 20s, 0ms)) << heard();

  const ChildResult buzzed = send("Buzzer", "TK_BUZZER_SOUND");
  EXPECT_NE(buzzed.output.find("token TK_SYS_ACK"), std::string::npos) << buzzed.output;
  grab("after");

  const pid_t pid = quenzo_test::listed(node_.client({"--list"}).output, "peripherals").pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(node_.client({"--compstop", "peripherals"}).status, 0);
  EXPECT_TRUE(node_.log_has("Component ended with exit status 0; [peripherals - ", 30s)) << node_.log();
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "no process is left";
  EXPECT_FALSE(x_window(display(), "Drawer").found) << "the windows are gone";
  EXPECT_FALSE(x_window(display(), "BumpBar").found);
  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

}  // namespace
