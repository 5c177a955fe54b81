// The simulated bump bar: reads that wait for a key pressed while they
// wait, the key parameters before and after the first start, a stop that
// wakes a read, reads refused for short buffers, and the window of two
// rows of coloured keys (grabbed from the screen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "stand_in.h"
#include "support/eventually.h"

namespace mirage_test {
namespace {

// The name given to the device when it is loaded. It is also the title of its window, and the
// helpers find the window by it.
constexpr const char* kName = "KitchenBar";

// The tests run beside the GUI loop, so widgets are touched inside gui(), which runs a function
// there and hands back its result. Reads that have to wait are started as futures, which leaves
// the test free to click meanwhile.
class BumpBarTest : public MirageTest {
 protected:
  // The bump bar loaded, the loop running; `started` also starts it and
  // waits until its window is on the screen.
  void* bar(bool started = true) {
    void* handle = ready("bumpbar", kName);
    if (started) {
      // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
      // in a function that returns one.
      EXPECT_EQ(start(handle), 0);
      EXPECT_TRUE(exposed(kName));
    }
    return handle;
  }
  // The input is a single 32-bit time-out in milliseconds. The default capacity of 64 is far more
  // than the four bytes of a key code.
  Answer read(void* handle, int32_t timeout_ms, int32_t capacity = 64) {
    return command(handle, DRV_CMD_BB_READ, int32s({timeout_ms}), capacity);
  }
  std::future<Answer> read_async(void* handle, int32_t timeout_ms) {
    return command_async(handle, DRV_CMD_BB_READ, int32s({timeout_ms}));
  }
  // The key code a read gets for a click on the key of that title.
  int32_t code_of_click(void* handle, const QString& title) {
    auto reading = read_async(handle, 20000);
    // The click must wait until the read is registered: a key pressed earlier does not count, and
    // the read would then run into its 20 s time-out.
    EXPECT_TRUE(waiting_reaches(handle, 1));
    EXPECT_TRUE(click(kName, title)) << title.toStdString();
    const Answer a = reading.get();
    EXPECT_EQ(a.rc, 0);
    return int32_at(a.output);
  }
  // The titles of the keys, in layout order (top row first).
  std::vector<std::string> titles() {
    return gui([] {
      std::vector<std::pair<QPoint, std::string>> keys;
      for (QAbstractButton* b : window(kName)->findChildren<QAbstractButton*>()) {
        keys.emplace_back(b->geometry().topLeft(), b->text().toStdString());
      }
      // findChildren() knows nothing of the layout, so the keys are ordered by place: by the upper
      // edge first, then from left to right. This relies on the keys of a row sharing the same
      // upper edge.
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
      });
      std::vector<std::string> out;
      for (const auto& k : keys) out.push_back(k.second);
      return out;
    });
  }
};

TEST_F(BumpBarTest, AReadWithTimeOutZeroTimesOutAtOnce) {
  void* handle = bar();
  const Answer a = read(handle, 0);
  EXPECT_EQ(a.rc, SE_DRV_TIMEOUT);
  // A time-out reports the size 0, whereas a successful read leaves the size at the capacity.
  EXPECT_EQ(a.size, 0);
  EXPECT_EQ(supports(handle, DRV_CMD_BB_READ), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_CDRAWER_OPEN), 0);
  EXPECT_EQ(command(handle, DRV_CMD_CDRAWER_OPEN).rc, SE_DRV_ERROR) << "any other command";
}

TEST_F(BumpBarTest, AKeyPressedBeforeTheReadDoesNotEndIt) {
  void* handle = bar();
  ASSERT_TRUE(click(kName, "&Park"));
  EXPECT_EQ(read(handle, 300).rc, SE_DRV_TIMEOUT) << "the earlier key does not count";
  // The answer is z and not p, so the earlier press was not kept for a later read either.
  EXPECT_EQ(code_of_click(handle, "&Zoom"), 'z');
}

TEST_F(BumpBarTest, TwoWaitingReadsBothGetTheCodeOfOneClick) {
  void* handle = bar();
  auto first = read_async(handle, 20000);
  auto second = read_async(handle, 20000);
  // Both reads must be waiting before the click. One that came late would miss it and time out,
  // and the test would fail for the wrong reason.
  ASSERT_TRUE(waiting_reaches(handle, 2));
  ASSERT_TRUE(click(kName, "&Bump"));
  const Answer a = first.get();
  const Answer b = second.get();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(int32_at(a.output), 'b');
  EXPECT_EQ(int32_at(b.output), 'b');
  EXPECT_EQ(a.size, 64) << "the output size stays the capacity";
}

TEST_F(BumpBarTest, EveryKeyReportsItsCode) {
  void* handle = bar();
  // A letter key reports the small letter marked by its ampersand: "Bump &Ticket" gives t, 116,
  // since b belongs to "&Bump". The digits give their ASCII codes from 48 on, and Enter gives the
  // line feed, 10.
  const std::vector<std::pair<const char*, int32_t>> keys = {
      {"&Bump", 98}, {"&Recall", 114}, {"&Park", 112}, {"&Zoom", 122}, {"&Summary", 115}, {"Bump &Ticket", 116},
      {"0", 48},     {"1", 49},        {"2", 50},      {"3", 51},      {"4", 52},        {"5", 53},
      {"6", 54},     {"7", 55},        {"8", 56},      {"9", 57},      {"Enter", 10}};
  std::vector<std::string> expected;
  for (const auto& [title, code] : keys) {
    expected.push_back(title);
    EXPECT_EQ(code_of_click(handle, title), code) << title;
  }
  EXPECT_EQ(titles(), expected) << "the keys in their table order, six in the first row";
}

TEST_F(BumpBarTest, TheKeyboardAcceleratorPressesItsKey) {
  void* handle = bar();
  auto reading = read_async(handle, 20000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  // Accelerators work in the active window.
  gui([] { window(kName)->activateWindow(); });
  // Activation is a request to the window system and takes effect later, so it is polled every 20
  // ms for up to 15 s. A key sent sooner might not be taken as an accelerator.
  ASSERT_TRUE(quenzo_test::eventually([&] { return gui([] { return QApplication::activeWindow() == window(kName); }); },
                                      15s, 20ms));
  // The key goes to the window and not to the button, so it is Qt's shortcut handling that has to
  // find the button.
  gui([] { QTest::keyClick(window(kName), Qt::Key_S, Qt::AltModifier); });
  const Answer a = reading.get();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(int32_at(a.output), 's') << "Alt+S is \"&Summary\"";
}

TEST_F(BumpBarTest, KeyParametersBeforeTheFirstStartShapeTheKeys) {
  // Loaded but not started: the keys are made at the first start, and the parameters have to
  // arrive before it.
  void* handle = bar(false);
  std::string text;
  // Parameter names ignore case, and keys count from 1, so btncode3 means "&Park", which is
  // element 2 of the titles below.
  EXPECT_EQ(param(handle, "btncode3", "120"), 0);
  EXPECT_EQ(param(handle, "BTNTITLE1", "Bump It"), 0);
  EXPECT_EQ(param(handle, "btnColor17", "#00FFFF"), 0);
  EXPECT_EQ(param(handle, "btntitle18", "Eighteen", &text), 0) << "no key 18: ignored";
  EXPECT_EQ(text, "");
  EXPECT_EQ(param(handle, "btntitle0", "Zero"), 0);
  // The null comes after the title was set and must not clear it: the first key is still "Bump It"
  // below.
  EXPECT_EQ(param(handle, "btntitle1", nullptr), 0) << "a null value is ignored";
  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kName));
  const std::vector<std::string> now = titles();
  ASSERT_EQ(now.size(), 17u);
  EXPECT_EQ(now[0], "Bump It");
  EXPECT_EQ(now[2], "&Park");
  // Code and title are independent: key 3 keeps its title and reports 120 instead of 112, while
  // key 1 has a new title and still reports b.
  EXPECT_EQ(code_of_click(handle, "&Park"), 120);
  EXPECT_EQ(code_of_click(handle, "Bump It"), 'b');
  EXPECT_EQ(gui([] { return button(window(kName), "Enter")->styleSheet(); }), "background-color: #00FFFF");
}

TEST_F(BumpBarTest, KeyParametersAfterTheFirstStartChangeNothingVisible) {
  void* handle = bar();
  // The late parameters are accepted with 0 but do not reach the window, which is built once and
  // then hidden and shown again. Neither the title nor the code 77 is in force after the restart.
  EXPECT_EQ(param(handle, "BTNTITLE1", "Late"), 0);
  EXPECT_EQ(param(handle, "btncode1", "77"), 0);
  ASSERT_EQ(stop(handle), 0);
  ASSERT_EQ(start(handle), 0) << "a later start shows the same window";
  ASSERT_TRUE(exposed(kName));
  EXPECT_EQ(titles()[0], "&Bump");
  EXPECT_EQ(code_of_click(handle, "&Bump"), 'b');
}

TEST_F(BumpBarTest, AKeyCodeThatIsNoNumberIsKeptWithAWarning) {
  void* handle = bar(false);
  std::string text;
  EXPECT_EQ(param(handle, "btncode3", "12x", &text), 0);
  // The value is taken whole or not at all: reading just the leading digits would have made the
  // code 12. The call still returns 0, and the text is the one sign of the refusal. The code kept,
  // 112, is p.
  EXPECT_EQ(text, "'12x' is not a decimal integer; key 3 keeps the code 112");
  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kName));
  EXPECT_EQ(code_of_click(handle, "&Park"), 'p');
}

TEST_F(BumpBarTest, AStopWakesAReadWithTheLastKeyCode) {
  void* handle = bar();
  // Before any key: the code 0.
  auto reading = read_async(handle, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  EXPECT_EQ(stop(handle), 0);
  // The wait of 15 s is much shorter than the read's 60 s, so a read that is ready by now was
  // ended by the stop and not by its time-out.
  ASSERT_EQ(reading.wait_for(15s), std::future_status::ready) << "the stop ends the read";
  Answer a = reading.get();
  // A read ended by a stop counts as a success and not as a time-out, so the result alone does not
  // tell it from a key press.
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(int32_at(a.output), 0);
  EXPECT_FALSE(gui([] { return window(kName)->isVisible(); })) << "the stop hides the window";

  // After a key: that key's code.
  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kName));
  EXPECT_EQ(code_of_click(handle, "7"), '7');
  // The code of the last key outlives the read that fetched it: this read sees no key and still
  // returns '7' when the stop wakes it.
  reading = read_async(handle, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  EXPECT_EQ(stop(handle), 0);
  ASSERT_EQ(reading.wait_for(15s), std::future_status::ready);
  a = reading.get();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(int32_at(a.output), '7');
}

TEST_F(BumpBarTest, AReadWithoutRoomForItsIntegersIsRefusedAtOnce) {
  void* handle = bar();
  // The time-out and the key code are 32-bit integers, so both buffers need four bytes. Two bytes
  // are tried as well as none, to show that a partial integer is refused too.
  struct Case {
    const char* what;
    std::string input;
    int32_t capacity;
  };
  // The time-outs are long: a read that waited would show.
  const Case cases[] = {
      {"no input", {}, 64},
      {"a 2-byte input", int32s({60000}).substr(0, 2), 64},
      {"a 2-byte output", int32s({60000}), 2},
      {"no output", int32s({60000}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run as a future, so that a read which waited by mistake fails the check after 15 s and does
    // not hold up the test for a minute.
    auto answer = command_async(handle, DRV_CMD_BB_READ, c.input, c.capacity);
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    const Answer a = answer.get();
    EXPECT_EQ(a.rc, SE_DRV_PARAMINVALID);
    EXPECT_EQ(a.size, 0);
  }
  // Nothing written into a 2-byte output.
  std::string buffer(2, '\x5A');
  const std::string input = int32s({60000});
  int32_t in_size = 4;
  int32_t out_size = 2;
  // The driver is called directly here, because the test needs its own output buffer, filled with
  // a pattern beforehand, to see that the refusal leaves it untouched.
  EXPECT_EQ(driver().command(handle, DRV_CMD_BB_READ, input.data(), &in_size, buffer.data(), &out_size),
            SE_DRV_PARAMINVALID);
  EXPECT_EQ(buffer, std::string(2, '\x5A'));
}

TEST_F(BumpBarTest, TheWindowShowsTwoRowsOfColouredKeys) {
  void* handle = bar();
  (void)handle;
  // The properties are collected in one visit to the GUI thread and checked afterwards on the
  // test's own thread.
  struct Look {
    QString title;
    QSize size, minimum, maximum;
    bool close_button = true;
    bool minimise_button = false;
    int rows = 0;
  };
  const Look look = gui([] {
    QWidget* w = window(kName);
    w->move(40, 40);
    Look out{w->windowTitle(), w->size(), w->minimumSize(), w->maximumSize(),
             w->windowFlags().testFlag(Qt::WindowCloseButtonHint),
             w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint), 0};
    // The number of different upper edges is the number of rows.
    std::set<int> tops;
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) tops.insert(b->geometry().top());
    out.rows = static_cast<int>(tops.size());
    return out;
  });
  EXPECT_EQ(look.title, QString(kName));
  EXPECT_EQ(look.size, QSize(520, 100));
  // A minimum and a maximum equal to the size mean that the window cannot be resized.
  EXPECT_EQ(look.minimum, look.size);
  EXPECT_EQ(look.maximum, look.size);
  EXPECT_FALSE(look.close_button);
  EXPECT_TRUE(look.minimise_button);
  EXPECT_EQ(look.rows, 2);

  // Each key shows its colour (Qt shades the face, so by hue and
  // saturation), the digits their silver.
  const std::vector<std::pair<QString, QColor>> colours = {
      {"&Bump", QColor("red")},          {"&Recall", QColor("#FF8000")}, {"&Park", QColor("#0080FF")},
      {"&Zoom", QColor("#B90000")},      {"&Summary", QColor("green")},  {"Bump &Ticket", QColor("#FFFF00")},
      {"0", QColor("silver")},           {"5", QColor("silver")},        {"Enter", QColor("silver")}};
  // Each key's rectangle on the screen, taken in by 3 pixels on every side so that the frame does
  // not enter the mean colour.
  std::map<QString, QRect> where;
  for (const auto& key : colours) {
    // A plain reference and not a structured binding, because the lambda below captures it, and
    // standard C++ allows that for structured bindings only from C++20 on.
    const QString& title = key.first;
    where[title] = gui([&] { return on_screen(button(window(kName), title)).adjusted(3, 3, -3, -3); });
  }
  std::map<QString, QColor> seen;
  auto shows_its_colour = [&](const QString& title, const QColor& wanted) {
    const QColor c = seen[title];
    // A grey has no meaningful hue, so silver is recognised by low saturation and enough
    // brightness.
    if (wanted.hsvSaturationF() < 0.1) return c.hsvSaturationF() < 0.1 && c.valueF() > 0.6;
    const int hue_gap = std::abs(c.hsvHue() - wanted.hsvHue());
    // Hue is an angle and wraps at 360: red wanted at 0 and seen at 355 has a gap of 355, and the
    // smaller way round, 5, is what counts against the limit of 12.
    return c.hsvSaturationF() > 0.3 && std::min(hue_gap, 360 - hue_gap) <= 12;
  };
  EXPECT_TRUE(screen_until("keys", [&](const QImage& image) {
    bool all = true;
    for (const auto& [title, colour] : colours) {
      // The colour is stored before the verdict is combined, so every key is measured in each
      // grab, even after one has failed. The messages below can then name what each key really
      // showed.
      seen[title] = mean_colour(image, where[title]);
      all = all && shows_its_colour(title, colour);
    }
    return all;
  }));
  // Repeats the check key by key on the last colours measured, so that a failure names the key and
  // not just the whole picture.
  for (const auto& [title, colour] : colours) {
    EXPECT_TRUE(shows_its_colour(title, colour))
        << title.toStdString() << " shows " << seen[title].name().toStdString() << " for " << colour.name().toStdString();
  }
}

}  // namespace
}  // namespace mirage_test
