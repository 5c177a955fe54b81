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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "glyph_tables.h"
#include "node_harness.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "support/desktop.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::x_tool;
using quenzo_test::x_window;
using quenzo_test::XWindow;
using quenzo_test::ChildResult;
using quenzo_test::eventually;
using quenzo_test::Group;
using quenzo_test::peripherals_bundle;
using namespace std::chrono_literals;

// A device on the default driver (mirage) and the sample interface of its
// type.
Group device(const std::string& name, const std::string& type) { return Group{name, {{"Type", {type}}}, {}}; }

class MirageNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    xvfb_ = std::make_unique<quenzo_test::Xvfb>();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->failure();
    node_.configure("store1");
    workdir_ = node_.scratch().path() + "/work";
    fs::create_directories(workdir_);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libmirage.so", MIRAGE_LIBRARY},
             {"libcashdrawer.so", SAMPLE_INTERFACE_DIR "/libcashdrawer.so"},
             {"libbumpbar.so", SAMPLE_INTERFACE_DIR "/libbumpbar.so"},
             {"libbuzzer.so", SAMPLE_INTERFACE_DIR "/libbuzzer.so"},
             {"liblinedisplay.so", SAMPLE_INTERFACE_DIR "/liblinedisplay.so"},
             {"libprinter.so", SAMPLE_INTERFACE_DIR "/libprinter.so"},
             {"libfiscalprinter.so", SAMPLE_INTERFACE_DIR "/libfiscalprinter.so"}}) {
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
  ChildResult send(const std::string& service, const char* token) { return send_data(service, token, {}); }
  // With further arguments of the bus client (--data, --hex, --param).
  ChildResult send_data(const std::string& service, const char* token, const std::vector<std::string>& more) {
    std::vector<std::string> args = {quenzo_test::program("bus_client"), "--service", service, "--hypervisor",
                                     node_.tcp(), "--token", token};
    args.insert(args.end(), more.begin(), more.end());
    return quenzo_test::run_child(args, 30s);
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
  // The listener component that records the CASH_DRAWER and BUMP_BAR
  // events (heard()).
  void add_listener() {
    node_.add_bundle("listener",
                     quenzo_test::bundle_text("listener", quenzo_test::program("test_component"),
                                              {"--name", "listener", "--subscribe", "CASH_DRAWER", "--subscribe",
                                               "BUMP_BAR", "--record", node_.scratch().path() + "/listener.record",
                                               "--exit-after", "300"}));
  }
  // Clicks "&Zoom" (the fourth of six keys in the upper row) until the
  // listener hears its code: the interface reads keys half a second at a
  // time, and a click between two reads is not seen.
  bool zoom_heard(const std::string& title) {
    XWindow bar;
    if (!eventually([&] { return (bar = x_window(display(), title)).viewable; })) return false;
    return eventually([&] {
      click_in(bar, 3.5 / 6, 0.25);
      return hears("<BumpBar name=\"" + title + "\" keycode=\"122\"/>", 2s);
    }, 20s, 0ms);
  }
  // `warden --compstop peripherals`: the host ends with exit status 0, no
  // process of it is left and none of the windows remains; then the node
  // stops.
  void stop_host(const std::vector<std::string>& titles) {
    const pid_t pid = quenzo_test::listed(node_.client({"--list"}).output, "peripherals").pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(node_.client({"--compstop", "peripherals"}).status, 0);
    EXPECT_TRUE(node_.log_has("Component ended with exit status 0; [peripherals - ", 30s)) << node_.log();
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; })) << "no process is left";
    for (const std::string& title : titles) EXPECT_FALSE(x_window(display(), title).found) << title << " is gone";
    EXPECT_EQ(node_.client({"--stop"}).status, 0);
    EXPECT_EQ(node_.wait_exit(), 0);
  }
  // The screen, saved as screens/MirageNode-<step>.png; its path.
  std::string grab(const std::string& step) {
    mkdir("screens", 0755);
    const std::string file = "screens/MirageNode-" + step + ".png";
    quenzo_test::ChildOptions options;
    for (const auto& [name, value] : quenzo_test::desktop_environment(display())) options.env[name] = value;
    options.output = quenzo_test::ChildOptions::Output::pipe;
    const ChildResult grabbed = quenzo_test::run_child({SCREEN_GRAB_PROGRAM, file}, 30s, options);
    EXPECT_EQ(grabbed.status, 0) << grabbed.output;
    return file;
  }

  std::unique_ptr<quenzo_test::Xvfb> xvfb_;
  quenzo_test::WardenNode node_;
  std::string workdir_;
};

// Bytes in hexadecimal, as the bus client takes them; UTF-16
// little-endian bytes of a text so.
std::string hex_of(const std::string& bytes) {
  std::string hex;
  char pair[4];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  return hex;
}
std::string utf16_hex(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return hex_of(bytes);
}

// How many dots of a one-row text on a medium-dot display with grid whose
// window's corner is at `origin` show wrongly on the screen grab: each
// dot's centre is the dot colour where the glyph's bit is set and the
// background elsewhere. Single-width glyphs, then double-width ones.
int wrong_dots(const QImage& screen, QPoint origin, const std::u16string& text, int codepage) {
  const mirage::GlyphTables* tables = mirage::glyph_tables(codepage, nullptr);
  if (!tables || screen.isNull()) return -1;
  auto record = [](const std::vector<uint8_t>& records, size_t size, char16_t key) -> const uint8_t* {
    for (size_t at = 0; at + size <= records.size(); at += size) {
      if (mirage::record_key(&records[at], size) == key) return &records[at];
    }
    return nullptr;
  };
  const QColor dot("#94aab5"), back("#0a3bd6");
  int wrong = 0;
  int column = 0;
  auto check_cell = [&](const uint8_t* words, size_t first) {
    for (int k = 0; k < 8; ++k) {
      const uint16_t word = words ? mirage::record_word(words, first + static_cast<size_t>(k)) : 0;
      for (int m = 0; m < 16; ++m) {
        const QPoint at = origin + QPoint(26 * column + 1 + 1 + (k + 1) + 2 * k + 1, 1 + 1 + (m + 1) + 2 * m + 1);
        wrong += screen.pixelColor(at) != ((word & (0x8000 >> m)) ? dot : back);
      }
    }
    ++column;
  };
  for (char16_t c : text) {
    if (const uint8_t* single = record(tables->single, mirage::kSingleRecordSize, c)) {
      check_cell(single, 0);
    } else if (const uint8_t* wide = record(tables->wide, mirage::kDoubleRecordSize, c)) {
      check_cell(wide, 0);
      check_cell(wide, 8);
    } else {
      check_cell(nullptr, 0);
    }
  }
  return wrong;
}

TEST_F(MirageNode, ALineDisplayShowsTheTextSentOverTheBusWhereItsDotsBelong) {
  node_.add_bundle("peripherals",
                   peripherals_bundle({Group{"Display",
                                             {{"Type", {"linedisplay"}}, {"codepage", {"932"}}, {"position", {"60x80"}}},
                                             {}}}));
  ASSERT_TRUE(node_.start(quenzo_test::desktop_environment(display())));
  ASSERT_TRUE(eventually([&] { return services_of("linedisplay") == "Display"; }, 30s));
  XWindow w;
  ASSERT_TRUE(eventually([&] { return (w = x_window(display(), "Display")).viewable; }, 30s));
  EXPECT_EQ(w.x, 60);
  EXPECT_EQ(w.y, 80);
  EXPECT_EQ(w.width, 520);
  EXPECT_EQ(w.height, 100);

  const std::u16string text = u"\u3053\u3093\u306B\u3061\u306F 12.50 \uFF76\uFF9E";
  const ChildResult sent = send_data("Display", "TK_LDISP_WRITE", {"--hex", utf16_hex(text)});
  EXPECT_NE(sent.output.find("token TK_SYS_ACK"), std::string::npos) << sent.output;
  int wrong = -1;
  EXPECT_TRUE(eventually([&] {
    wrong = wrong_dots(QImage(QString::fromStdString(grab("display"))), QPoint(w.x, w.y), text, 932);
    return wrong == 0;
  }, 15s, 200ms)) << wrong << " dots wrong";
  EXPECT_GT(wrong_dots(QImage(QString::fromStdString(grab("display"))), QPoint(w.x, w.y), u"\u3053\u3093\u306B\u3061\u306F 12.51 \uFF76\uFF9E", 932), 0)
      << "another text does not match";

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

// The dark pixels (text) in a rectangle of a screen grab.
int ink(const std::string& png, const QRect& area) {
  const QImage image(QString::fromStdString(png));
  if (image.isNull()) return -1;
  int dark = 0;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) dark += qGray(image.pixel(x, y)) < 100;
  }
  return dark;
}

// The top-level windows the X server shows (a combo box's open list is
// one): the root's children whose map state is viewable.
int viewable_windows(const std::string& display) {
  const ChildResult tree = x_tool(display, "xwininfo", {"-root", "-children"});
  int count = 0;
  for (size_t at = 0; (at = tree.output.find("\n     0x", at)) != std::string::npos;) {
    at += 6;
    const std::string id = tree.output.substr(at, tree.output.find(' ', at) - at);
    count += x_tool(display, "xwininfo", {"-id", id}).output.find("IsViewable") != std::string::npos;
  }
  return count;
}

TEST_F(MirageNode, APersonMakesTheSimulatedPrintersFailAndTheBusHearsIt) {
  node_.add_bundle("peripherals",
                   peripherals_bundle({Group{"Printer", {{"Type", {"printer"}}, {"encoding", {"utf-8"}}}, {}},
                                       Group{"Fiscal", {{"Type", {"fiscalprinter"}}, {"serialnumber", {"FP-0042"}}}, {}}}));
  ASSERT_TRUE(node_.start(quenzo_test::desktop_environment(display())));
  ASSERT_TRUE(eventually([&] {
    return services_of("printer") == "Printer" && services_of("fiscalprinter") == "Fiscal";
  }, 30s));
  XWindow printer, fiscal;
  ASSERT_TRUE(eventually([&] {
    printer = x_window(display(), "Printer");
    fiscal = x_window(display(), "Fiscal");
    return printer.viewable && fiscal.viewable;
  }, 30s));
  EXPECT_GE(printer.width, 300);
  EXPECT_GE(printer.height, 400);
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowmove", printer.id, "10", "10"}).status, 0);
  EXPECT_EQ(x_tool(display(), "xdotool", {"windowmove", fiscal.id, "400", "10"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    printer = x_window(display(), "Printer");
    fiscal = x_window(display(), "Fiscal");
    return printer.x == 10 && fiscal.x == 400;
  }));
  const QRect printer_paper(printer.x + 5, printer.y + 5, printer.width - 10, printer.height - 90);
  const QRect fiscal_paper(fiscal.x + 5, fiscal.y + 5, fiscal.width - 10, fiscal.height - 90);
  EXPECT_EQ(ink(grab("printers-empty"), printer_paper), 0);

  // A receipt on the paper.
  const ChildResult printed = send_data("Printer", "TK_PRN_PRINT", {"--data", "TABLE 4  2 x Coffee  5.00 \xE2\x82\xAC"});
  EXPECT_NE(printed.output.find("token TK_SYS_ACK"), std::string::npos) << printed.output;
  int before = 0;
  EXPECT_TRUE(eventually([&] { return (before = ink(grab("printed"), printer_paper)) > 20; })) << before;

  // "Out of Paper" picked in the list: click it open, two down, enter.
  auto pick = [&](const char* keys_down_or_up) {
    const int shown = viewable_windows(display());
    click_in(printer, 0.6, 1.0 - 22.0 / printer.height);
    EXPECT_TRUE(eventually([&] { return viewable_windows(display()) > shown; })) << "the list opened";
    EXPECT_EQ(x_tool(display(), "xdotool", {"key", keys_down_or_up, keys_down_or_up, "Return"}).status, 0);
    EXPECT_TRUE(eventually([&] { return viewable_windows(display()) == shown; })) << "the list closed";
  };
  pick("Down");
  const ChildResult refused = send_data("Printer", "TK_PRN_PRINT", {"--data", "not printed"});
  EXPECT_NE(refused.output.find("token TK_SYS_NAK"), std::string::npos) << refused.output;
  EXPECT_EQ(ink(grab("out-of-paper"), printer_paper), before) << "nothing printed";
  const ChildResult status = send("Printer", "TK_PRN_GETSTATUS");
  EXPECT_NE(status.output.find("token TK_SYS_NAK"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("out of paper"), std::string::npos) << status.output;
  const ChildResult raw = send_data("Printer", "TK_DRV_IOCTL", {"--data", "raw"});
  EXPECT_NE(raw.output.find("token TK_SYS_NAK"), std::string::npos) << raw.output;
  pick("Up");
  const ChildResult raw_again = send_data("Printer", "TK_DRV_IOCTL", {"--data", "raw"});
  EXPECT_NE(raw_again.output.find("token TK_SYS_ACK"), std::string::npos) << raw_again.output;

  // The fiscal printer: a print command, and the serial number.
  EXPECT_EQ(ink(grab("fiscal-empty"), fiscal_paper), 0);
  const ChildResult fiscal_print = send_data(
      "Fiscal", "TK_FISCAL_CMD", {"--hex", hex_of(std::string("0x0606\0", 7)) + utf16_hex(u"FISCAL RECEIPT 0001")});
  EXPECT_NE(fiscal_print.output.find("token TK_SYS_ACK"), std::string::npos) << fiscal_print.output;
  EXPECT_TRUE(eventually([&] { return ink(grab("fiscal"), fiscal_paper) > 20; }));
  const ChildResult serial = send_data("Fiscal", "TK_FISCAL_CMD", {"--param", "0x0610", "--param", "14"});
  EXPECT_NE(serial.output.find("token TK_SYS_ACK"), std::string::npos) << serial.output;
  EXPECT_NE(serial.output.find("data FP-0042\n"), std::string::npos) << serial.output;

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

TEST_F(MirageNode, APersonSeesAndOperatesTheSimulatedDevicesOfARealHost) {
  node_.add_bundle("peripherals", peripherals_bundle({device("Drawer", "cashdrawer"), device("BumpBar", "bumpbar"),
                                                      device("Buzzer", "buzzer")}));
  add_listener();
  ASSERT_TRUE(node_.start(quenzo_test::desktop_environment(display())));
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

  // A key: its code.
  EXPECT_TRUE(zoom_heard("BumpBar")) << heard();

  const ChildResult buzzed = send("Buzzer", "TK_BUZZER_SOUND");
  EXPECT_NE(buzzed.output.find("token TK_SYS_ACK"), std::string::npos) << buzzed.output;
  grab("after");

  stop_host({"Drawer", "BumpBar"});
}

// The X server goes away under a host with simulated devices and a file
// printer, restarted by its bundle's policy when it ends: the host ends
// without a crash (its own ERROR line, no sanitizer report), the
// hypervisor starts it again, and the file printer prints.
TEST_F(MirageNode, ALostDisplayEndsTheHostCleanlyAndItsRestartServesTheFilePrinter) {
  fs::create_symlink(std::string(SAMPLE_INTERFACE_DIR) + "/libinkdump.so", fs::path(workdir_) / "libinkdump.so");
  node_.add_bundle("peripherals",
                   peripherals_bundle({device("TillPrinter", "printer"), device("Drawer", "cashdrawer"),
                                       Group{"Receipt",
                                             {{"Type", {"printer"}}, {"Driver", {"inkdump"}},
                                              {"Path", {"receipts/receipt.txt"}}},
                                             {}}},
                                      "restart"));
  ASSERT_TRUE(node_.start(quenzo_test::desktop_environment(display())));
  ASSERT_TRUE(eventually([&] { return x_window(display(), "TillPrinter").viewable; }, 30s));
  const quenzo_test::Listed first = quenzo_test::listed(node_.client({"--list"}).output, "peripherals");
  ASSERT_GT(first.pid, 0);
  EXPECT_NE(send_data("Receipt", "TK_PRN_PRINT", {"--data", "before\n"}).output.find("token TK_SYS_ACK"),
            std::string::npos);

  xvfb_.reset();  // ended by its pid
  EXPECT_TRUE(eventually([&] { return kill(first.pid, 0) != 0; }, 30s)) << "the host has ended";
  EXPECT_TRUE(node_.log_has("The simulated devices' window system ended the process", 30s)) << node_.log();
  quenzo_test::Listed again;
  EXPECT_TRUE(eventually([&] {
    again = quenzo_test::listed(node_.client({"--list"}).output, "peripherals");
    return again.pid > 0 && again.pid != first.pid && again.restartcount >= 1;
  }, 30s)) << "restarted by its policy";
  ChildResult printed;
  EXPECT_TRUE(eventually([&] {
    printed = send_data("Receipt", "TK_PRN_PRINT", {"--data", "after\n"});
    return printed.output.find("token TK_SYS_ACK") != std::string::npos;
  }, 30s, 500ms)) << printed.output;
  const std::string receipts = quenzo_test::read_text(workdir_ + "/receipts/receipt.txt");
  EXPECT_LT(receipts.find("before\n"), receipts.find("after\n")) << receipts;
  EXPECT_NE(receipts.find("after\n"), std::string::npos) << receipts;
  EXPECT_TRUE(node_.log_has("Process name: peripherals (pid: " + std::to_string(first.pid) + ") exited with code: 1"));
  // The log, and the components' standard error that the hypervisor
  // copies to its own.
  const std::string seen = node_.log() + node_.output_tail(1 << 20);
  for (const char* crash : {"AddressSanitizer", "SEGV", "Segmentation"}) {
    EXPECT_EQ(seen.find(crash), std::string::npos) << crash << " in\n" << seen;
  }

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

// The sample node's simulated devices (examples/store/simulated-devices.cfg)
// beside the file printer, with the device part of the till script of the
// run command (scripts/till.sh devices, given the picture of an order paid
// part in cash, part by card, since the node has no sale control) playing
// that order against them through the bus client while the X tools click
// "Swipe", "Close drawer" and a bump-bar key as a person would: the
// receipt, the display and the payment are the order's.
TEST_F(MirageNode, ATillPlaysAgainstEverySimulatedDeviceOfTheSampleNode) {
  for (const char* library : {"libmsr.so", "libeft.so", "libinkdump.so"}) {
    fs::create_symlink(std::string(SAMPLE_INTERFACE_DIR) + "/" + library, fs::path(workdir_) / library);
  }
  // The sample's devices put before the file printer, as the run command
  // puts them into the sample bundle.
  std::string bundle = peripherals_bundle({Group{
      "Receipt", {{"Type", {"printer"}}, {"Driver", {"inkdump"}}, {"Path", {"receipts/receipt.txt"}}}, {}}});
  const size_t receipt = bundle.find("<group name=\"Receipt\">");
  ASSERT_NE(receipt, std::string::npos) << bundle;
  bundle.insert(receipt, quenzo_test::read_text(SAMPLE_SIMULATED_DEVICES));
  node_.add_bundle("peripherals", bundle);
  add_listener();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(node_.start(quenzo_test::desktop_environment(display())));

  // Every window by title and size (the payment terminal has none), laid
  // out side by side (there is no window manager to place them).
  struct Shown {
    const char* title;
    int width, height;  // at least, for the printers
    bool exact;
    int x, y;
  };
  const Shown windows[] = {
      {"TillPrinter", 300, 400, false, 0, 0},     {"FiscalPrinter", 300, 400, false, 310, 0},
      {"TillDrawer", 217, 91, true, 620, 0},      {"CardReader", 520, 140, true, 0, 410},
      {"CustomerDisplay", 520, 100, true, 0, 558}, {"KitchenKeys", 520, 100, true, 0, 664},
  };
  std::map<std::string, XWindow> seen;
  ASSERT_TRUE(eventually([&] {
    for (const Shown& w : windows) {
      if (!(seen[w.title] = x_window(display(), w.title)).viewable) return false;
    }
    return true;
  }, 60s)) << node_.output_tail();
  std::printf("all seven devices shown %lld ms after the node's start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count()));
  for (const Shown& w : windows) {
    SCOPED_TRACE(w.title);
    const XWindow& x = seen[w.title];
    if (w.exact) {
      EXPECT_EQ(x.width, w.width);
      EXPECT_EQ(x.height, w.height);
    } else {
      EXPECT_GE(x.width, w.width);
      EXPECT_GE(x.height, w.height);
    }
    EXPECT_EQ(x_tool(display(), "xdotool", {"windowmove", x.id, std::to_string(w.x), std::to_string(w.y)}).status, 0);
  }
  EXPECT_FALSE(x_window(display(), "CardTerminal").found);
  ASSERT_TRUE(eventually([&] {
    for (const Shown& w : windows) {
      seen[w.title] = x_window(display(), w.title);
      if (seen[w.title].x != w.x || seen[w.title].y != w.y) return false;
    }
    return true;
  }));
  ASSERT_TRUE(eventually([&] { return heard().find("start ") != std::string::npos; }, 30s));
  const XWindow printer = seen["TillPrinter"];
  const XWindow fiscal = seen["FiscalPrinter"];
  const QRect printer_paper(printer.x + 5, printer.y + 5, printer.width - 10, printer.height - 90);
  const QRect fiscal_paper(fiscal.x + 5, fiscal.y + 5, fiscal.width - 10, fiscal.height - 90);
  EXPECT_EQ(ink(grab("till-before"), printer_paper), 0);

  // The order the till plays, as the sale control pictures it.
  const std::string picture = node_.scratch().write(
      "order.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Order posId=\"1\" orderId=\"4\" stateId=\"5\" state=\"PAID\" totalAmount=\"12.50\" totalTender=\"12.50\" "
      "change=\"0.00\" dueAmount=\"0.00\">\n"
      "\t<TenderHistory>\n"
      "\t\t<Tender tenderId=\"1\" tenderType=\"0\" tenderDescr=\"Cash\" tenderAmount=\"5.00\" tip=\"0.00\" "
      "change=\"0.00\"/>\n"
      "\t\t<Tender tenderId=\"2\" tenderType=\"1\" tenderDescr=\"Card\" tenderAmount=\"7.50\" tip=\"0.00\" "
      "change=\"0.00\"/>\n"
      "\t</TenderHistory>\n"
      "\t<SaleLine lineNumber=\"1\" level=\"0\" itemId=\"2001\" productName=\"Coffee\" qty=\"2\" itemPrice=\"5.00\"/>\n"
      "\t<SaleLine lineNumber=\"2\" level=\"0\" itemId=\"3001\" productName=\"Apple cake &amp; cream\" qty=\"1\" "
      "itemPrice=\"7.50\">\n"
      "\t\t<Comment commentId=\"3\" comment=\"warm\"/>\n"
      "\t</SaleLine>\n"
      "\t<SaleLine lineNumber=\"3\" level=\"1\" itemId=\"6001\" productName=\"Cream\" qty=\"1\" itemPrice=\"0.00\"/>\n"
      "</Order>\n");
  const std::string receipt_text = "ORDER 4\n"
                                   "  2 x Coffee                 5.00\n"
                                   "  1 x Apple cake & cream     7.50\n"
                                   "      + Cream\n"
                                   "  TOTAL                     12.50\n"
                                   "  CASH                       5.00\n"
                                   "  CARD                       7.50";

  // The till, its answers in a file.
  const std::string answers = node_.scratch().path() + "/till.out";
  quenzo_test::ChildOptions till_options;
  till_options.env["TILL_BUS"] = quenzo_test::program("bus_client") + " --hypervisor " + node_.tcp();
  till_options.env["SWIPE_SECONDS"] = "60";
  till_options.env["DRAWER_SECONDS"] = "60";
  till_options.output = quenzo_test::ChildOptions::Output::file;
  till_options.output_file = answers;
  quenzo_test::Child till({"/bin/bash", TILL_SCRIPT, "devices", picture}, till_options);
  ASSERT_GT(till.pid(), 0);
  auto said = [&](const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return quenzo_test::read_text(answers).find(text) != std::string::npos; }, limit);
  };

  // The drawer opens; the receipt prints; the display shows the total.
  EXPECT_TRUE(hears("<CashDrawer name=\"TillDrawer\" status=\"OPENED\"/>")) << heard();
  // The card reader comes to the front, on top, for the swipe.
  ASSERT_TRUE(said("please swipe a card for 7.50")) << quenzo_test::read_text(answers);
  ASSERT_TRUE(eventually([&] {
    return x_tool(display(), "xprop", {"-name", "CardReader", "_NET_WM_STATE"}).output.find("_NET_WM_STATE_ABOVE") !=
           std::string::npos;
  })) << "the swipe request puts the reader on top";
  EXPECT_GT(ink(grab("till-receipt"), printer_paper), 20) << "the receipt on the simulated paper";
  // Both rows of the customer display (50 pixels each).
  const QImage display_grab(QString::fromStdString(grab("till-display")));
  const QPoint display_at(seen["CustomerDisplay"].x, seen["CustomerDisplay"].y);
  EXPECT_EQ(wrong_dots(display_grab, display_at, u"ORDER 4      3 ITEMS", 858), 0);
  EXPECT_EQ(wrong_dots(display_grab, display_at + QPoint(0, 50), u"TOTAL          12.50", 858), 0);
  XWindow reader;
  ASSERT_TRUE(eventually([&] { return (reader = x_window(display(), "CardReader")).viewable; }));
  click_in(reader, 0.5, 0.86);  // "Swipe", across the bottom row
  EXPECT_TRUE(said("data A1234567890123456789^TEST CARD^150800000000000\\01234567890123456789==00000000000\\0\n"))
      << quenzo_test::read_text(answers);
  EXPECT_FALSE(said("no card was swiped in time", 0ms));
  EXPECT_TRUE(eventually([&] {
    return x_tool(display(), "xprop", {"-name", "CardReader", "_NET_WM_STATE"}).output.find("_NET_WM_STATE_ABOVE") ==
           std::string::npos;
  })) << "no longer on top";
  // The payment, answered by the host itself (raw access).
  EXPECT_TRUE(said("data <result TerminationStatus=\"SUCCESS\" Result=\"CAPTURED\" Media=\"VISA\" "
                   "Amount=\"7.50\" CardNumber=\"1234\" />\n"))
      << quenzo_test::read_text(answers);
  EXPECT_TRUE(eventually([&] { return ink(grab("till-fiscal"), fiscal_paper) > 20; })) << "the fiscal receipt";

  // The drawer closed by hand ends the till.
  ASSERT_TRUE(said("please close the drawer")) << quenzo_test::read_text(answers);
  XWindow drawer;
  ASSERT_TRUE(eventually([&] { return (drawer = x_window(display(), "TillDrawer")).viewable; }));
  click_in(drawer, 0.70, 0.72);
  EXPECT_TRUE(hears("<CashDrawer name=\"TillDrawer\" status=\"CLOSED\"/>")) << heard();
  EXPECT_EQ(till.exit_code(30s), 0) << quenzo_test::read_text(answers);
  EXPECT_TRUE(said("the drawer is closed"));
  std::printf("---- the till's answers ----\n%s", quenzo_test::read_text(answers).c_str());
  const std::string file = quenzo_test::read_text(workdir_ + "/receipts/receipt.txt");
  EXPECT_NE(file.find(receipt_text), std::string::npos) << file;

  // A bump-bar key.
  EXPECT_TRUE(zoom_heard("KitchenKeys")) << heard();
  grab("till-end");

  std::vector<std::string> titles;
  for (const Shown& w : windows) titles.push_back(w.title);
  stop_host(titles);
}

}  // namespace
