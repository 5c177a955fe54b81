// The simulated card reader and payment terminal: swipe records made from
// the tracks a person typed and clicked, reads that wait for a swipe made
// while they wait, the swipe request that keeps the window on top, the
// default tracks, and the payment result element that no text of a
// request can reshape.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "stand_in.h"
#include "support/log_capture.h"
#include "support/desktop.h"

namespace mirage_test {
namespace {

using quenzo_test::x_tool;

// The name the reader is loaded under, by which the helpers also find its window.
constexpr const char* kReader = "CardReader";

// What the first two fields hold unless a parameter changes them; the third starts empty. With a
// NUL after each they make 46 + 1 + 32 + 1 = 80 bytes, the record size that several tests expect.
const std::string kTrack1 = "A1234567890123456789^TEST CARD^150800000000000";
const std::string kTrack2 = "1234567890123456789==00000000000";

// A text repeated.
std::string times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The reads work as for any device that waits: one is started as a future, the test makes sure
// that it is waiting, and then it clicks. Widgets are touched within gui().
class CardReaderTest : public MirageTest {
 protected:
  // The reader loaded, the loop running; `started` also starts it and
  // waits until its window is on the screen.
  void* reader(bool started = true) {
    void* handle = ready("msr", kReader);
    if (started) {
      EXPECT_EQ(start(handle), 0);
      EXPECT_TRUE(exposed(kReader));
    }
    return handle;
  }
  Answer read(void* handle, int32_t timeout_ms, int32_t capacity = 1024) {
    return command(handle, DRV_CMD_MSR_READ, int32s({timeout_ms}), capacity);
  }
  std::future<Answer> read_async(void* handle, int32_t timeout_ms = 20000, int32_t capacity = 1024) {
    return command_async(handle, DRV_CMD_MSR_READ, int32s({timeout_ms}), capacity);
  }
  // The three fields, top to bottom.
  static std::vector<QLineEdit*> fields() {
    // Touches widgets and does not change threads itself, so it is to be called from inside gui().
    std::vector<QLineEdit*> out;
    for (const char* name : {"track1Edit", "track2Edit", "track3Edit"}) {
      out.push_back(window(kReader)->findChild<QLineEdit*>(name));
    }
    return out;
  }
  std::vector<QString> field_texts() {
    return gui([] {
      std::vector<QString> out;
      for (QLineEdit* f : fields()) out.push_back(f->text());
      return out;
    });
  }
  // Types the text into a field as a person would: everything in it
  // selected and replaced. A character beyond ASCII comes as the text of
  // a key event, as a keyboard layout or an input method gives it.
  void type(int field, const QString& text) {
    gui([&] {
      QLineEdit* edit = fields()[static_cast<size_t>(field)];
      QTest::mouseClick(edit, Qt::LeftButton);
      QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
      // The deletion is a step of its own, so that an empty text clears the field too; typing over
      // the selection would then change nothing.
      QTest::keyClick(edit, Qt::Key_Delete);
      // Goes by whole code points and not by UTF-16 units, so U+1F600 arrives as one key event and
      // not as two halves of a surrogate pair.
      for (const char32_t c : text.toUcs4()) {
        if (c >= 0x20 && c < 0x7F) {
          QTest::keyClick(edit, static_cast<char>(c));
        } else {
          QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString::fromUcs4(&c, 1), Qt::NoModifier);
        }
      }
    });
  }
  // The record a waiting read gets for a click on "Swipe".
  Answer swiped(void* handle, int32_t capacity = 1024) {
    auto reading = read_async(handle, 20000, capacity);
    // The click has to come after the read is waiting, since an earlier swipe does not end it.
    EXPECT_TRUE(waiting_reaches(handle, 1));
    EXPECT_TRUE(click(kReader, "Swipe"));
    return reading.get();
  }
  // Whether the window stays on top: its flag, and what the X server
  // was told.
  bool on_top() { return gui([] { return window(kReader)->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }); }
  std::string x_state() { return x_tool(display(), "xprop", {"-name", kReader, "_NET_WM_STATE"}).output; }
};

TEST_F(CardReaderTest, ASwipeTurnsTheTracksIntoOneEscapedRecord) {
  void* handle = reader();
  const std::string escaped_e = "\x10\xE9";
  // In the record a NUL follows the first and the second track and nothing follows the third. A
  // tab or a letter above 0x7F gets the byte 0x10 before it, and a character that Latin-1 lacks
  // becomes one question mark. Records with NULs inside are given with their length: A, 0x10, tab,
  // B and two NULs are 6 bytes.
  const struct Case {
    const char* what;
    std::vector<QString> tracks;  // null: the field as it is
    bool typed;                   // else pasted (a tab cannot be typed)
    std::string record;
  } cases[] = {
      {"the default tracks", {{}, {}, {}}, true, kTrack1 + '\0' + kTrack2 + '\0'},
      {"a tab", {"A\tB", "", ""}, false, std::string("A\x10\tB\0\0", 6)},
      {"a letter of Latin-1 above 0x7F", {"caf\u00e9", "", "3"}, true, "caf" + escaped_e + '\0' + '\0' + "3"},
      {"characters Latin-1 lacks", {"\u20ac5 \U0001F600", "x", ""}, true, std::string("?5 ?\0x\0", 7)},
      // 256 bytes, a NUL, 254 bytes; the escape of the next letter takes
      // the last place, the letter and the rest go.
      {"a record that reaches 512 bytes",
       {QStringLiteral("\u00e9").repeated(128), QStringLiteral("\u00e9").repeated(128), "lost"},
       true,
       times(escaped_e, 128) + '\0' + times(escaped_e, 127) + '\x10'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int f = 0; f < 3; ++f) {
      const QString& text = c.tracks[static_cast<size_t>(f)];
      // A null QString and an empty one differ here: null leaves the field as it is, while ""
      // empties it.
      if (text.isNull()) continue;
      if (c.typed) {
        type(f, text);
      } else {
        gui([&] { fields()[static_cast<size_t>(f)]->setText(text); });
      }
    }
    const Answer a = swiped(handle);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.size, static_cast<int32_t>(c.record.size()));
    EXPECT_EQ(a.output, c.record);
  }
}

TEST_F(CardReaderTest, AReadCopiesWhatFitsItsCapacity) {
  void* handle = reader();
  // The default tracks: 80 bytes.
  Answer a = swiped(handle, 10);
  // A record cut short is no error: the result is 0 and the first 10 of the 80 bytes arrive. A
  // size equal to the capacity is the only hint that something may be missing.
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.size, 10) << "the size stays the capacity";
  EXPECT_EQ(a.output, kTrack1.substr(0, 10));
  // The cut read took nothing away from the tracks; a new swipe gives the record in full.
  a = swiped(handle, 1024);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.size, 80);
  EXPECT_EQ(a.output, kTrack1 + '\0' + kTrack2 + '\0');
  EXPECT_EQ(supports(handle, DRV_CMD_MSR_READ), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_MSR_REQUESTSWIPE), 1);
  EXPECT_EQ(supports(handle, DRV_CMD_BB_READ), 0);
  EXPECT_EQ(command(handle, DRV_CMD_BB_READ).rc, SE_DRV_ERROR) << "any other command";
}

TEST_F(CardReaderTest, OnlyASwipeMadeWhileTheReadWaitsEndsIt) {
  void* handle = reader();
  const Answer at_once = read(handle, 0);
  EXPECT_EQ(at_once.rc, SE_DRV_TIMEOUT);
  EXPECT_EQ(at_once.size, 0);
  ASSERT_TRUE(click(kReader, "Swipe"));
  EXPECT_EQ(read(handle, 300).rc, SE_DRV_TIMEOUT) << "the earlier swipe does not count";

  // Two reads waiting: both get the one swipe.
  type(0, "%B4111111111111111^PERSON/A^2512?");
  auto first = read_async(handle);
  auto second = read_async(handle);
  ASSERT_TRUE(waiting_reaches(handle, 2));
  ASSERT_TRUE(click(kReader, "Swipe"));
  // The NUL is added as a std::string, which makes the whole expression a string. A literal plus a
  // character would be pointer arithmetic, and the NUL would be lost.
  const std::string record = "%B4111111111111111^PERSON/A^2512?" + std::string(1, '\0') + kTrack2 + '\0';
  // Goes through pointers, because a std::future cannot be copied into the list.
  for (auto* reading : {&first, &second}) {
    const Answer a = reading->get();
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.output, record);
  }
}

TEST_F(CardReaderTest, AStopEndsAReadWithTheRecordStoredLast) {
  void* handle = reader();
  // Before any swipe: the empty record.
  auto reading = read_async(handle, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  EXPECT_EQ(stop(handle), 0);
  // Ready within 15 s although the time-out is 60 s: it was the stop that ended the read.
  ASSERT_EQ(reading.wait_for(15s), std::future_status::ready) << "the stop ends the read";
  Answer a = reading.get();
  EXPECT_EQ(a.rc, 0);
  // With no swipe so far the read still succeeds, and its record is empty.
  EXPECT_EQ(a.size, 0);
  EXPECT_FALSE(gui([] { return window(kReader)->isVisible(); })) << "the stop hides the window";

  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kReader));
  // This swipe stores the record that the next read returns when it is woken without a swipe of
  // its own.
  EXPECT_EQ(swiped(handle).size, 80);
  reading = read_async(handle, 60000);
  ASSERT_TRUE(waiting_reaches(handle, 1));
  EXPECT_EQ(stop(handle), 0);
  ASSERT_EQ(reading.wait_for(15s), std::future_status::ready);
  a = reading.get();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.output, kTrack1 + '\0' + kTrack2 + '\0');
}

TEST_F(CardReaderTest, AReadWithoutATimeOutIsRefusedAtOnce) {
  void* handle = reader();
  // Long time-outs: a read that waited would show.
  for (const std::string& input : {std::string(), int32s({60000}).substr(0, 2)}) {
    SCOPED_TRACE(input.size());
    auto answer = command_async(handle, DRV_CMD_MSR_READ, input, 64);
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    const Answer a = answer.get();
    EXPECT_EQ(a.rc, SE_DRV_PARAMINVALID);
    EXPECT_EQ(a.size, 0);
  }
}

TEST_F(CardReaderTest, ASwipeRequestKeepsTheWindowOnTopOrLetsItGo) {
  void* handle = reader(false);
  // The request acts on the window, and that is made by the first start.
  EXPECT_EQ(command(handle, DRV_CMD_MSR_REQUESTSWIPE, "1").rc, SE_DRV_ERROR) << "no window before the first start";
  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kReader));
  gui([] { window(kReader)->move(40, 40); });
  screen("tracks");
  // Another window over part of the reader, for the screen grab.
  std::unique_ptr<QLabel> other(gui([] {
    auto* label = new QLabel(QStringLiteral("another window"));
    label->setStyleSheet(QStringLiteral("background-color: #204080; color: white"));
    label->setGeometry(300, 120, 400, 200);
    label->show();
    return label;
  }));

  // The input is a number written as text, with or without a closing NUL. Any case here other than
  // 0 puts the window on top, and a missing input counts as 0.
  const struct {
    const char* what;
    std::string input;
    bool on_top;
  } cases[] = {
      {"1", "1", true},
      {"0", "0", false},
      {"17 with its NUL", std::string("17\0", 3), true},
      {"no input is 0", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hidden first, so that finding the window exposed afterwards proves that the request itself
    // shows it.
    gui([] { window(kReader)->hide(); });
    const Answer a = command(handle, DRV_CMD_MSR_REQUESTSWIPE, c.input, 64);
    EXPECT_EQ(a.rc, 0);
    // The request has no output, so the size becomes 0 despite the capacity of 64.
    EXPECT_EQ(a.size, 0);
    EXPECT_EQ(on_top(), c.on_top);
    EXPECT_TRUE(exposed(kReader)) << "shown again";
    if (c.on_top) {
      EXPECT_NE(x_state().find("_NET_WM_STATE_ABOVE"), std::string::npos) << x_state();
      screen("on-top");
    }
  }
  // A start clears the stay-on-top state too.
  EXPECT_EQ(command(handle, DRV_CMD_MSR_REQUESTSWIPE, "1").rc, 0);
  ASSERT_EQ(stop(handle), 0);
  ASSERT_EQ(start(handle), 0);
  EXPECT_FALSE(on_top());
  gui([&] { other.reset(); });
}

TEST_F(CardReaderTest, DefaultTracksFillTheFieldsOfTheFirstStartOnly) {
  void* handle = reader(false);
  // 200 characters, more than a field takes: the first 128 are expected to remain.
  const std::string long_track = times(std::string("0123456789"), 20);
  EXPECT_EQ(param(handle, "DEFTRACK1", long_track.c_str()), 0);
  // The two bytes C3 A9 are one letter in UTF-8. Read as Latin-1 they would give two characters,
  // and the comparison below would fail.
  EXPECT_EQ(param(handle, "deftrack3", "=\xC3\xA9t\xC3\xA9"), 0) << "read as UTF-8";
  EXPECT_EQ(param(handle, "deftrack2", nullptr), 0) << "a null value is ignored";
  EXPECT_EQ(param(handle, "alwaysvisible", "TRUE"), 0);
  EXPECT_EQ(param(handle, "deftrack4", "x"), 0) << "unknown: ignored";
  ASSERT_EQ(start(handle), 0);
  ASSERT_TRUE(exposed(kReader));
  // The first field shows the cut, the second keeps its default because a null value was passed,
  // and the third shows the decoded text.
  const std::vector<QString> expected = {QString::fromStdString(long_track.substr(0, 128)),
                                         QString::fromStdString(kTrack2), QStringLiteral("=\u00e9t\u00e9")};
  EXPECT_EQ(field_texts(), expected);
  EXPECT_FALSE(on_top()) << "\"alwaysvisible\" changes nothing";

  // Accepted with 0, but the fields were filled at the first start and a restart does not fill
  // them again.
  EXPECT_EQ(param(handle, "deftrack1", "late"), 0);
  ASSERT_EQ(stop(handle), 0);
  ASSERT_EQ(start(handle), 0);
  EXPECT_EQ(field_texts(), expected) << "the fields are unchanged";
}

TEST_F(CardReaderTest, TheWindowIsTheFormOfThreeTracksAndASwipeButton) {
  void* handle = reader();
  (void)handle;
  // Collected in a single visit to the GUI thread; the checks then run on plain values.
  struct Look {
    QString title;
    QSize size, minimum, maximum;
    bool close_button = true;
    QStringList labels;
    QRect button, first_field;
  };
  const Look look = gui([] {
    QWidget* w = window(kReader);
    Look out{w->windowTitle(), w->size(), w->minimumSize(), w->maximumSize(),
             w->windowFlags().testFlag(Qt::WindowCloseButtonHint), {}, {}, {}};
    for (const char* name : {"track1Label", "track2Label", "track3Label"}) {
      out.labels << w->findChild<QLabel*>(name)->text();
    }
    out.button = button(w, "Swipe")->geometry();
    out.first_field = fields()[0]->geometry();
    return out;
  });
  EXPECT_EQ(look.title, QString(kReader));
  EXPECT_EQ(look.size, QSize(520, 140));
  EXPECT_EQ(look.minimum, look.size);
  EXPECT_EQ(look.maximum, look.size);
  EXPECT_FALSE(look.close_button);
  EXPECT_EQ(look.labels, QStringList({"Track 1:", "Track 2:", "Track 3:"}));
  // The left edge lies where the labels begin, and the right edge must pass the middle of the
  // first field, so a button confined to one column would fail one of the two checks.
  EXPECT_LT(look.button.left(), 40) << "the button spans both columns";
  EXPECT_GT(look.button.right(), look.first_field.left() + look.first_field.width() / 2);
}

// The payment terminal.

class PaymentTest : public MirageTest {
 protected:
  void* terminal(const char* type = "eft") {
    void* handle = ready(type, "Payment");
    // There is no wait for a window as with the reader, because this device has none. EXPECT is
    // used since the function returns a value.
    EXPECT_EQ(start(handle), 0);
    return handle;
  }
};

// NUL-ended strings as a parameter list.
std::string strings(std::initializer_list<std::string> texts) {
  // The last string gets its NUL as well: "1" and "2" become four bytes.
  std::string out;
  for (const std::string& t : texts) out += t + '\0';
  return out;
}

std::string element(const std::string& status, const std::string& result, const std::string& media,
                    const std::string& amount) {
  // The arguments go in unescaped, so a caller that expects an escaped character writes the entity
  // itself, such as &quot; for a quotation mark. The card number is fixed.
  return "<result TerminationStatus=\"" + status + "\" Result=\"" + result + "\" Media=\"" + media + "\" Amount=\"" +
         amount + "\" CardNumber=\"1234\" />";
}

TEST_F(PaymentTest, EveryCommandIsAnsweredWithThePaymentResult) {
  quenzo_test::LogCapture log;
  void* handle = terminal();
  // Longer than the 49 characters that the terminal keeps of a status.
  const std::string sixty(60, 'S');
  // The cases share one terminal and build on each other: a parameter stays until a later case
  // sets it again. DECLINED and AMEX from the third case thus appear in the following ones, until
  // media is set anew. The amount is the third string of the input; with fewer than three it reads
  // "(null)", and strings after the third do not matter.
  const struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> params;
    std::string input;
    int32_t capacity;
    int32_t rc;
    std::string output;
  } cases[] = {
      {"the amount of a sale", {}, strings({"1", "2", "12.50"}), 1024, 0,
       R"(<result TerminationStatus="SUCCESS" Result="CAPTURED" Media="VISA" Amount="12.50" CardNumber="1234" />)"},
      {"a short capacity", {}, strings({"1", "2", "12.50"}), 20, 0, "<result Termination"},
      {"configured texts", {{"STATUS", sixty}, {"result", "DECLINED"}, {"Media", "AMEX"}},
       strings({"1", "2", "3.00"}), 1024, 0, element(sixty.substr(0, 49), "DECLINED", "AMEX", "3.00")},
      {"two strings", {{"status", "SUCCESS"}}, strings({"1", "2"}), 1024, 0,
       element("SUCCESS", "DECLINED", "AMEX", "(null)")},
      {"no input", {}, {}, 1024, 0, element("SUCCESS", "DECLINED", "AMEX", "(null)")},
      {"a hostile amount", {}, strings({"1", "2", "1\" Result=\"CAPTURED"}), 1024, 0,
       element("SUCCESS", "DECLINED", "AMEX", "1&quot; Result=&quot;CAPTURED")},
      {"markup in the texts", {{"media", "<V&I>"}}, strings({"1", "2", "5'<"}), 1024, 0,
       element("SUCCESS", "DECLINED", "&lt;V&amp;I&gt;", "5&apos;&lt;")},
      {"25 strings", {{"media", "VISA"}}, [] {
         std::string s = strings({"a", "b", "7.25"});
         for (int i = 0; i < 22; ++i) s += "x" + std::to_string(i) + '\0';
         return s;
       }(), 1024, 0, element("SUCCESS", "DECLINED", "VISA", "7.25")},
      {"an amount XML cannot carry", {}, strings({"1", "2", "1\x01"}), 1024, SE_DRV_PARAMINVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the command, and written in mixed case on purpose: STATUS, result and Media are
    // all recognised.
    for (const auto& [name, value] : c.params) EXPECT_EQ(param(handle, name, value.c_str()), 0);
    const Answer a = command(handle, DRV_CMD_IOCTL, c.input, c.capacity);
    EXPECT_EQ(a.rc, c.rc);
    // The capacity of 20 gives 19 characters, 8 for "<result " and 11 for "Termination", one fewer
    // than the capacity. A refused request gives an empty output.
    EXPECT_EQ(a.output, c.output);
    EXPECT_EQ(a.size, static_cast<int32_t>(c.output.size()));
  }
  EXPECT_EQ(supports(handle, DRV_CMD_IOCTL), 1);
  // The terminal claims every code that is asked here, even one that belongs to no command, and it
  // answers a card reader's command with the same element.
  EXPECT_EQ(supports(handle, 0x1234), 1);
  EXPECT_EQ(command(handle, DRV_CMD_MSR_READ, strings({"", "", "1"}), 1024).output, element("SUCCESS", "DECLINED", "VISA", "1"))
      << "any code";
  EXPECT_TRUE(log.contains("DEBUG", "EFTPeripheral instance created")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG", "EFTPeripheral started"));
  EXPECT_TRUE(log.contains("DEBUG", "EFTPeripheral name=result value=DECLINED err="));
  EXPECT_TRUE(log.contains("DEBUG", "name=result value=DECLINED _result=DECLINED"));
  // Shows both sides of the cut: the value as it was passed, with 60 characters, and the status as
  // it was kept, with 49.
  EXPECT_TRUE(log.contains("DEBUG", "name=STATUS value=" + sixty + " status=" + sixty.substr(0, 49)));
  EXPECT_TRUE(log.contains("DEBUG", "name=Media value=AMEX _media=AMEX"));
  // Stop and unload come before their log lines are checked. The GUI loop runs as long as a device
  // is loaded, so it must end with this one.
  EXPECT_EQ(stop(handle), 0);
  EXPECT_EQ(unload(handle), 0);
  EXPECT_TRUE(log.contains("DEBUG", "EFTPeripheral stopped"));
  EXPECT_TRUE(log.contains("DEBUG", "EFTPeripheral released"));
  EXPECT_TRUE(loop_ended()) << "the last device went";
}

TEST_F(PaymentTest, ACashlessTerminalIsOneToo) {
  // The type is written in capitals here, so type names ignore case as parameter names do.
  void* handle = terminal("CASHLESS");
  ASSERT_NE(handle, nullptr);
  // A new terminal starts from its own defaults, CAPTURED and VISA; nothing that the other test
  // configured carries over.
  EXPECT_EQ(command(handle, 0x0001, strings({"1", "2", "0.99"}), 1024).output, element("SUCCESS", "CAPTURED", "VISA", "0.99"));
  EXPECT_FALSE(gui([] { return window("Payment") != nullptr; })) << "no window";
}

}  // namespace
}  // namespace mirage_test
