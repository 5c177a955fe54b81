// The simulated receipt printer: every command against every entry of its
// status list (picked with the keyboard, as a person would), the encodings
// of a print, saving the paper (through the dialog and without it), the
// window's form, and a screen grab of the paper after a few receipts.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "paper_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace mirage_test {
namespace {

constexpr const char* kName = "Receipts";

class PrinterTest : public PaperTest {
 protected:
  void* printer(const std::vector<std::pair<std::string, std::string>>& params = {}) {
    return paper_device("printer", kName, params);
  }
};

TEST_F(PrinterTest, EveryCommandAnswersTheStatusAPersonPicked) {
  void* handle = printer();
  const struct {
    const char* status;
    int32_t code;
  } statuses[] = {{"No Error", 0}, {"Disconnected", SE_DRV_NOTCONNECTED}, {"Out of Paper", SE_DRV_OUTOFPAPER},
                  {"Error", SE_DRV_ERROR}};
  std::string printed;
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.status);
    ASSERT_TRUE(pick(kName, s.status));
    const std::string receipt = std::string("receipt while ") + s.status;
    const struct {
      const char* label;
      int32_t code;
      std::string input;
    } commands[] = {{"print", DRV_CMD_PRN_PRINT, utf16le(receipt)},
                    {"status", DRV_CMD_PRN_GETSTATUS, {}},
                    {"raw access", DRV_CMD_IOCTL, "anything at all"},
                    {"a drawer's code", DRV_CMD_CDRAWER_OPEN, "x"}};
    for (const auto& c : commands) {
      SCOPED_TRACE(c.label);
      const Answer a = command(handle, c.code, c.input);
      EXPECT_EQ(a.rc, s.code);
      EXPECT_EQ(a.size, 0);
    }
    if (s.code == 0) printed += (printed.empty() ? "" : "\n") + receipt;
    EXPECT_EQ(paper(kName), QString::fromStdString(printed)) << "printed only without a failure";
  }
  const struct {
    int32_t code;
    int supported;
  } codes[] = {{DRV_CMD_PRN_PRINT, 1}, {DRV_CMD_PRN_GETSTATUS, 1}, {DRV_CMD_IOCTL, 1}, {DRV_CMD_CDRAWER_OPEN, 0},
               {DRV_CMD_LDISP_WRITE, 0}, {0x0606, 0}};
  for (const auto& c : codes) EXPECT_EQ(supports(handle, c.code), c.supported) << c.code;
}

TEST_F(PrinterTest, EachPrintIsDecodedByItselfWithTheEncodingOfTheLastStart) {
  void* handle = printer();
  quenzo_test::LogCapture log;
  const struct {
    const char* label;
    const char* encoding;  // null: as it was
    std::vector<std::string> prints;
    QString shown;  // the paragraphs the prints added, joined
  } cases[] = {
      {"utf-16 without a mark is little-endian", nullptr, {std::string("A\0B\0", 4)}, "AB"},
      {"a big-endian mark", nullptr, {std::string("\xFE\xFF\0A\0B", 6)}, "AB"},
      {"a little-endian mark", nullptr, {std::string("\xFF\xFE" "A\0B\0", 6)}, "AB"},
      {"ucs2 in capitals is utf-16", "UCS2", {std::string("A\0B\0", 4)}, "AB"},
      {"windows-1252", "windows-1252", {"\x80 caf\xE9"}, QString::fromUtf8("\u20AC caf\u00E9")},
      {"utf-8, a character split between two prints", "UTF-8", {"caf\xC3", "\xA9!"},
       QString::fromUtf8("caf\n\uFFFD!")},
      {"a name no codec has", "no-such-codec", {std::string("O\0K\0", 4)}, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.encoding) {
      EXPECT_EQ(param(handle, "Encoding", c.encoding), 0);
      EXPECT_EQ(stop(handle), 0);
      EXPECT_EQ(start(handle), 0);
    }
    gui([] { window(kName)->findChild<QPlainTextEdit*>("paper")->clear(); });
    for (const std::string& bytes : c.prints) EXPECT_EQ(command(handle, DRV_CMD_PRN_PRINT, bytes).rc, 0);
    EXPECT_EQ(paper(kName), c.shown);
  }
  EXPECT_TRUE(log.contains("DEBUG", "invalid encoding:no-such-codec. Setting utf-16")) << log.text();
  EXPECT_EQ(log.count("invalid encoding:"), 1u);
}

TEST_F(PrinterTest, APrintBeforeTheFirstStartHasNoPaper) {
  void* handle = ready("printer", kName);
  EXPECT_EQ(command(handle, DRV_CMD_PRN_PRINT, utf16le("early")).rc, SE_DRV_ERROR);
  EXPECT_EQ(command(handle, DRV_CMD_PRN_GETSTATUS).rc, 0);
}

TEST_F(PrinterTest, SaveAsWritesThePaperAsUtf8AndACancelledDialogWritesNothing) {
  void* handle = printer();
  const std::string receipt = "Caf\u00e9 cr\u00e8me  \u20AC 3.20\n\u3042\u308A\u304C\u3068\u3046";
  EXPECT_EQ(command(handle, DRV_CMD_PRN_PRINT, utf16le(receipt)).rc, 0);
  quenzo_test::ScratchDir dir;

  // The dialog: a timer writes the name into the dialog's name field and
  // accepts, or cancels. The name goes into the field, not to selectFile():
  // that leaves the field alone once it has the keyboard focus, which the
  // dialog takes as soon as the X server gives its window the focus (a
  // matter of timing), and an accept with an empty field only opens the
  // folder, so the dialog stayed open. A dialog still open ten seconds
  // after the answer, or none seen within ten seconds, is closed and
  // reported.
  struct Dialog {
    bool seen = false;     // titled "Save..."
    bool stalled = false;  // closed by the bound
  };
  auto through_dialog = [&](const std::string& file, bool accept) {
    return gui([&] {
      Dialog d;
      bool answered = false;
      int ticks = 0;
      QTimer timer;
      timer.setInterval(20);
      QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (++ticks > 500) {
          d.stalled = true;
          timer.stop();
          if (modal) modal->close();
          return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog || answered) return;
        answered = true;
        ticks = 0;
        d.seen = dialog->windowTitle() == "Save...";
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (accept && name) {
          name->setText(QString::fromStdString(file));
          static_cast<QDialog*>(dialog)->accept();
        } else {
          dialog->reject();
        }
      });
      timer.start();
      QTest::mouseClick(button(window(kName), "Save as..."), Qt::LeftButton);
      return d;
    });
  };
  const Dialog cancelled = through_dialog(dir.file("cancelled.txt"), false);
  EXPECT_TRUE(cancelled.seen);
  EXPECT_FALSE(cancelled.stalled);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "nothing written";
  const Dialog accepted = through_dialog(dir.file("dialog.txt"), true);
  EXPECT_TRUE(accepted.seen);
  EXPECT_FALSE(accepted.stalled);
  EXPECT_EQ(dir.read("dialog.txt"), receipt);

  // The function the dialog calls, and a file that cannot be opened.
  EXPECT_TRUE(save(handle, dir.file("direct.txt")));
  EXPECT_EQ(dir.read("direct.txt"), receipt);
  EXPECT_FALSE(save(handle, dir.file("no/such/folder.txt")));
}

TEST_F(PrinterTest, TheWindowIsTheFormWithTheLogicalNameAndAPaperThatGrows) {
  void* handle = printer();
  const auto look = gui([] {
    QWidget* w = window(kName);
    auto* list = w->findChild<QComboBox*>("statusList");
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) entries << list->itemText(i);
    auto* label = w->findChild<QLabel*>("statusLabel");
    return std::tuple{w->minimumSize(), w->maximumSize(), entries, label->text(),
                      button(w, "Clear") != nullptr && button(w, "Save as...") != nullptr, !w->windowIcon().isNull(),
                      w->findChild<QPlainTextEdit*>("paper")->font().pointSize()};
  });
  const auto& [minimum, maximum, entries, label, buttons, icon, points] = look;
  EXPECT_EQ(minimum, QSize(300, 400));
  EXPECT_GT(maximum.width(), 300) << "only the minimum is fixed";
  EXPECT_EQ(entries, (QStringList{"No Error", "Disconnected", "Out of Paper", "Error"}));
  EXPECT_EQ(label, "Status:");
  EXPECT_TRUE(buttons);
  EXPECT_TRUE(icon);
  EXPECT_EQ(points, 8);

  for (const char* receipt : {"TABLE 12   GUESTS 2\n2 x Coffee        5.00\nTOTAL             5.00",
                              "TABLE 7    GUESTS 1\n1 x Soup          4.50\nTOTAL             4.50",
                              "Caf\u00e9 cr\u00e8me       3.20"}) {
    EXPECT_EQ(command(handle, DRV_CMD_PRN_PRINT, utf16le(receipt)).rc, 0);
  }
  gui([] { window(kName)->move(20, 20); });
  EXPECT_TRUE(screen_until("receipts", [&](const QImage& image) {
    // Dark text on the paper.
    return colour_pixels(image, QRect(25, 25, 280, 120), QColor(0, 0, 0), 60) > 50;
  }));
  EXPECT_TRUE(click(kName, "Clear"));
  EXPECT_EQ(paper(kName), "");
}

}  // namespace
}  // namespace mirage_test
