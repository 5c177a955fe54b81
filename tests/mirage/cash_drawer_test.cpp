// The simulated cash drawer: its status after a start, opening and closing
// with the window on top while open (its picture grabbed from the screen),
// the waits for a change, the poll mode, a command before the first start,
// and the window destroyed at the unload.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <string>

#include "kitbag/sys_err.h"
#include "stand_in.h"

namespace mirage_test {
namespace {

// The device is loaded under this name, and its window is looked up, clicked and waited for by the
// same name, so both uses must stay equal.
constexpr const char* kName = "Drawer";
// The banknotes in the open drawer's picture.
const QColor kNotes(40, 170, 60);
// The closed drawer's front.
const QColor kFront(110, 110, 118);

// Each test loads one drawer and drives it two ways: through driver commands, whose return code
// carries the state, and through the window's button. look() then tells whether the window agrees
// with the state the commands report.
class CashDrawerTest : public MirageTest {
 protected:
  // With started false the device is loaded but not started, for tests of what holds before the
  // first start. The checks inside are EXPECT because gtest's ASSERT macros can't be used in a
  // function that returns a value.
  void* drawer(bool started = true) {
    void* handle = ready("cashdrawer", kName);
    if (started) {
      EXPECT_EQ(start(handle), 0);
      EXPECT_TRUE(exposed(kName));
    }
    return handle;
  }
  int32_t status(void* handle) { return command(handle, DRV_CMD_CDRAWER_GETSTATUS).rc; }
  // Blocks the calling thread. The input is two 32-bit integers in this order: the state the
  // caller believes in, then the time-out in milliseconds.
  Answer wait(void* handle, int32_t known, int32_t timeout_ms) {
    return command(handle, DRV_CMD_CDRAWER_WAITSTATUS, int32s({known, timeout_ms}));
  }
  // The same wait as a future, so that the test can click, stop or start while the command is
  // still pending.
  std::future<Answer> wait_async(void* handle, int32_t known, int32_t timeout_ms) {
    return command_async(handle, DRV_CMD_CDRAWER_WAITSTATUS, int32s({known, timeout_ms}));
  }

  // What the window shows.
  struct Look {
    QString label, button;
    bool on_top = false;
    bool visible = false;
    bool picture = false;
    bool icon = false;
    QRect picture_area;
  };
  Look look() {
    // Widgets may be touched only on the GUI thread, so everything is read there in one go and
    // copied out. Without a window the defaults come back: empty texts and not visible.
    return gui([] {
      Look out;
      QWidget* w = window(kName);
      if (!w) return out;
      QLabel* status = w->findChild<QLabel*>("statusLabel");
      QLabel* picture = w->findChild<QLabel*>("pictureLabel");
      QPushButton* button = w->findChild<QPushButton*>("drawerButton");
      out.label = status ? status->text() : QString();
      out.button = button ? button->text() : QString();
      out.on_top = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      out.visible = w->isVisible();
      out.picture = picture && !picture->pixmap().isNull();
      out.icon = !w->windowIcon().isNull();
      if (picture) out.picture_area = on_screen(picture);
      return out;
    });
  }
};

TEST_F(CashDrawerTest, AStartedDrawerIsClosedAndShowsIt) {
  void* handle = drawer();
  EXPECT_EQ(status(handle), DRAWER_CLOSED);
  const Look l = look();
  EXPECT_EQ(l.label, "State: Closed");
  EXPECT_EQ(l.button, "Open drawer");
  EXPECT_FALSE(l.on_top);
  EXPECT_TRUE(l.picture);
  EXPECT_TRUE(l.icon);
  const QSize size = gui([] { return window(kName)->size(); });
  EXPECT_EQ(size, QSize(217, 91));
  EXPECT_EQ(gui([] { return window(kName)->maximumSize(); }), size) << "its size is fixed";
  EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_OPEN), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_GETSTATUS), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_WAITSTATUS), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_PRN_PRINT), 0);
  // The capacity of 64 goes in as the size. Getting 64 back means the output was left alone,
  // whereas an open sets the size to 0.
  const Answer other = command(handle, DRV_CMD_PRN_PRINT, "text", 64);
  EXPECT_EQ(other.rc, 0) << "any other command: 0, nothing else";
  EXPECT_EQ(other.size, 64);
}

TEST_F(CashDrawerTest, AnOpenDrawerStaysOnTopUntilTheButtonClosesIt) {
  void* handle = drawer();
  gui([] { window(kName)->move(300, 200); });
  ASSERT_TRUE(exposed(kName));
  const Answer opened = command(handle, DRV_CMD_CDRAWER_OPEN);
  EXPECT_EQ(opened.rc, 0);
  EXPECT_EQ(opened.size, 0);
  EXPECT_EQ(status(handle), DRAWER_OPEN);
  Look l = look();
  EXPECT_EQ(l.label, "State: Opened");
  EXPECT_EQ(l.button, "Close drawer");
  EXPECT_TRUE(l.on_top);
  EXPECT_TRUE(l.visible) << "shown again after its flags changed";
  // Qt hides a window when its flags change, so it has to be shown again. The picture's area is
  // read once more after the exposure, since the earlier reading may not match where the window
  // ends up.
  ASSERT_TRUE(exposed(kName));
  l = look();
  EXPECT_TRUE(screen_until("open", [&](const QImage& image) { return colour_pixels(image, l.picture_area, kNotes) > 50; }))
      << "the open drawer shows its banknotes";

  ASSERT_TRUE(click(kName, "Close drawer"));
  EXPECT_EQ(status(handle), DRAWER_CLOSED);
  l = look();
  EXPECT_EQ(l.label, "State: Closed");
  EXPECT_EQ(l.button, "Open drawer");
  EXPECT_FALSE(l.on_top);
  EXPECT_TRUE(l.visible);
  ASSERT_TRUE(exposed(kName));
  l = look();
  EXPECT_TRUE(screen_until("closed", [&](const QImage& image) {
    // No banknote pixels alone would also hold for a blank or covered area, so the grey front must
    // be seen as well.
    return colour_pixels(image, l.picture_area, kNotes) == 0 &&
           colour_pixels(image, l.picture_area, kFront) > 200;
  })) << "the closed drawer shows its front";

  // The person can open it too.
  ASSERT_TRUE(click(kName, "Open drawer"));
  EXPECT_EQ(status(handle), DRAWER_OPEN);
}

TEST_F(CashDrawerTest, OpeningAnOpenDrawerLeavesItOpen) {
  void* handle = drawer();
  ASSERT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
  // Unlike the button, the command doesn't toggle: a second open succeeds and changes nothing.
  EXPECT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
  EXPECT_EQ(status(handle), DRAWER_OPEN);
  EXPECT_TRUE(look().on_top);
}

TEST_F(CashDrawerTest, AWaitAnswersAChangeOfState) {
  void* handle = drawer();
  ASSERT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
  // Known closed while open: the open state at once (a long time-out shows
  // a wait).
  auto at_once = wait_async(handle, DRAWER_CLOSED, 60000);
  // 15 s is well below the 60 s time-out, so a command that really waited would fail here.
  ASSERT_EQ(at_once.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(at_once.get().rc, DRAWER_OPEN);

  // Known open: closed once the person closes it.
  auto closing = wait_async(handle, DRAWER_OPEN, 60000);
  // The wait must be pending before the click. Otherwise the drawer could already be closed when
  // the command arrives, and the test would pass without any wake-up.
  ASSERT_TRUE(waiting_reaches(handle, 1));
  ASSERT_TRUE(click(kName, "Close drawer"));
  const Answer closed = closing.get();
  EXPECT_EQ(closed.rc, DRAWER_CLOSED);
  EXPECT_EQ(closed.size, 64) << "the output is not touched";

  // Known closed, nobody opens it: the time-out.
  EXPECT_EQ(wait(handle, DRAWER_CLOSED, 300).rc, SE_DRV_TIMEOUT);
  // A time-out of 0 means one look and no waiting, not waiting for ever.
  EXPECT_EQ(wait(handle, DRAWER_CLOSED, 0).rc, SE_DRV_TIMEOUT);
}

TEST_F(CashDrawerTest, AStopEndsAWaitAtOnceWithTheTimeOut) {
  void* handle = drawer();
  ASSERT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
  auto waiting_for_close = wait_async(handle, DRAWER_OPEN, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  EXPECT_EQ(stop(handle), 0);
  ASSERT_EQ(waiting_for_close.wait_for(15s), std::future_status::ready) << "well before its time-out";
  EXPECT_EQ(waiting_for_close.get().rc, SE_DRV_TIMEOUT);
  EXPECT_FALSE(look().visible) << "the stop hides the window";
}

TEST_F(CashDrawerTest, AWaitWithoutItsTwoIntegersIsRefusedAtOnce) {
  void* handle = drawer();
  // Inputs of 0, 4 and 7 bytes; two integers take 8, so the last is a single byte short.
  for (const std::string& input : {std::string(), int32s({DRAWER_CLOSED}), int32s({DRAWER_CLOSED, 60000}).substr(0, 7)}) {
    SCOPED_TRACE(input.size());
    auto answer = command_async(handle, DRV_CMD_CDRAWER_WAITSTATUS, input);
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(answer.get().rc, SE_DRV_PARAMINVALID);
  }
}

TEST_F(CashDrawerTest, PollModeDeniesTheWait) {
  void* handle = drawer(false);
  struct Case {
    const char* name;
    const char* value;
    int32_t supported;
  };
  // The rows run in order on one handle, so a row also shows what it undoes: "wait" and the empty
  // value each follow a poll row and bring the wait back. Names and values match in any case, but
  // the name must match whole: "modes" changes nothing.
  const Case cases[] = {
      {"MODE", "POLL", 0}, {"mode", "wait", 1}, {"Mode", "Poll", 0}, {"mode", "", 1}, {"mode", nullptr, 1},
      {"modes", "poll", 1},
  };
  for (const Case& c : cases) {
    // Adding a null pointer to a std::string is undefined, hence the substitute text.
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(null)"));
    EXPECT_EQ(param(handle, c.name, c.value), 0);
    EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_WAITSTATUS), c.supported);
    EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_GETSTATUS), 1);
  }
}

TEST_F(CashDrawerTest, ACommandBeforeTheFirstStartTouchesNoWindow) {
  void* handle = drawer(false);
  EXPECT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, 0);
  // The state lives in the device rather than the window, so it can be open while no window
  // exists.
  EXPECT_EQ(status(handle), DRAWER_OPEN);
  EXPECT_EQ(gui([] { return window(kName); }), nullptr);
  // A wait sees the start close it.
  auto closing = wait_async(handle, DRAWER_OPEN, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  ASSERT_EQ(start(handle), 0);
  // A start resets the state to closed and wakes pending waits, just as a click on the button
  // does.
  EXPECT_EQ(closing.get().rc, DRAWER_CLOSED);
  EXPECT_EQ(status(handle), DRAWER_CLOSED);
  EXPECT_EQ(look().label, "State: Closed");
}

TEST_F(CashDrawerTest, AnUnloadedDeviceLeavesNoWindow) {
  void* handle = drawer();
  // A second device stays loaded so that the GUI loop is still there for the window check after
  // the drawer's unload. The loop is expected to end only once the bar is unloaded too.
  void* bar = load("bumpbar", "Bar");
  ASSERT_EQ(start(bar), 0);
  EXPECT_EQ(stop(handle), 0);
  EXPECT_EQ(unload(handle), 0);
  EXPECT_EQ(gui([] { return window(kName); }), nullptr);
  EXPECT_EQ(stop(bar), 0);
  EXPECT_EQ(unload(bar), 0);
  EXPECT_TRUE(loop_ended());
}

}  // namespace
}  // namespace mirage_test
