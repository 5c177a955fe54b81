// The simulated line display: its window's geometry from the parameters,
// the painting checked dot by dot on the window's own pixels against the
// glyph tables, the code-page and size parameters' failures, a write
// without input data, a font file that cannot be read, and screen grabs of
// a few displays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "glyph_tables.h"
#include "kitbag/sys_err.h"
#include "stand_in.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/desktop.h"

namespace mirage_test {
namespace {

using quenzo_test::x_window;
using quenzo_test::XWindow;

constexpr const char* kName = "Display";
using Params = std::vector<std::pair<std::string, std::string>>;

// UTF-16 little-endian bytes of a text.
std::string utf16(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// What one cell should show: its eight column words (all 0 for an empty
// cell).
using Cell = std::vector<uint16_t>;
const Cell kEmpty(8, 0);

// A cell of a character of the code page: its single-width glyph, or the
// left (half 0) or right (half 1) half of its double-width one.
Cell glyph(int codepage, char16_t key, int half = 0) {
  const mirage::GlyphTables* tables = mirage::glyph_tables(codepage, nullptr);
  if (!tables) return kEmpty;
  const bool wide = half > 0 || (codepage != 858 && key > 0xFF && key < 0xFF61);
  const std::vector<uint8_t>& records = wide ? tables->wide : tables->single;
  const size_t size = wide ? mirage::kDoubleRecordSize : mirage::kSingleRecordSize;
  for (size_t at = 0; at + size <= records.size(); at += size) {
    if (mirage::record_key(&records[at], size) != key) continue;
    Cell cell;
    for (size_t k = 0; k < 8; ++k) cell.push_back(mirage::record_word(&records[at], k + (half ? 8 : 0)));
    return cell;
  }
  return kEmpty;
}

struct Shape {
  int columns = 20, rows = 2, dot = 2;
  bool grid = true;
  int cell_width() const { return (1 + dot) * 8 + 1; }
  int cell_height() const { return (1 + dot) * 16 + 1; }
};

const QColor kDot("#94aab5");
const QColor kBack("#0a3bd6");
const QColor kGrid("#143fdc");

class LineDisplayTest : public MirageTest {
 protected:
  void* display(const Params& params = {}, const char* name = kName) {
    void* handle = ready("linedisplay", name);
    for (const auto& [key, value] : params) EXPECT_EQ(param(handle, key.c_str(), value.c_str()), 0) << key;
    EXPECT_EQ(start(handle), 0);
    EXPECT_TRUE(exposed(name));
    return handle;
  }
  int32_t write(void* handle, const std::u16string& text) {
    return command(handle, DRV_CMD_LDISP_WRITE, utf16(text)).rc;
  }
  // The window's pixels as its painting makes them.
  QImage pixels(const char* name = kName) {
    return gui([&] {
      QWidget* w = window(QString::fromLatin1(name));
      return w ? w->grab().toImage() : QImage();
    });
  }
  // Every pixel of the window is what the display should show when each
  // cell shows what `rows` says (missing cells empty): the dot colour
  // under each dot whose glyph bit is set (a dot covers what the window
  // system's ellipse of the dot size covers, at the dot's place in its
  // cell), the grid lines, the background elsewhere. Counted per cell.
  void expect_shows(const QImage& image, const Shape& shape, const std::vector<std::vector<Cell>>& rows) {
    ASSERT_FALSE(image.isNull());
    const int g = shape.grid ? 1 : 0;
    ASSERT_EQ(image.size(), QSize(shape.columns * (shape.cell_width() + g), shape.rows * (shape.cell_height() + g)));
    QImage expected(image.size(), QImage::Format_RGB32);
    expected.fill(kBack);
    if (shape.grid) {
      for (int x = 0; x < expected.width(); x += shape.cell_width() + 1) {
        for (int y = 0; y < expected.height(); ++y) expected.setPixelColor(x, y, kGrid);
      }
      for (int y = 0; y < expected.height(); y += shape.cell_height() + 1) {
        for (int x = 0; x < expected.width(); ++x) expected.setPixelColor(x, y, kGrid);
      }
    }
    const std::vector<QPoint> dot = footprint(shape.dot);
    for (int row = 0; row < shape.rows; ++row) {
      for (int column = 0; column < shape.columns; ++column) {
        const Cell& cell = static_cast<size_t>(row) < rows.size() && static_cast<size_t>(column) < rows[row].size()
                               ? rows[row][column]
                               : kEmpty;
        for (int k = 0; k < 8; ++k) {
          for (int m = 0; m < 16; ++m) {
            if (!(cell[static_cast<size_t>(k)] & (0x8000 >> m))) continue;
            const QPoint at((shape.cell_width() + g) * column + 1 + 1 + (k + 1) + k * shape.dot,
                            (shape.cell_height() + g) * row + 1 + 1 + (m + 1) + m * shape.dot);
            for (const QPoint& p : dot) {
              if (expected.rect().contains(at + p)) expected.setPixelColor(at + p, kDot);
            }
          }
        }
      }
    }
    for (int row = 0; row < shape.rows; ++row) {
      for (int column = 0; column < shape.columns; ++column) {
        const QRect area((shape.cell_width() + g) * column, (shape.cell_height() + g) * row, shape.cell_width() + g,
                         shape.cell_height() + g);
        int wrong = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
          for (int x = area.left(); x <= area.right(); ++x) wrong += image.pixel(x, y) != expected.pixel(x, y);
        }
        EXPECT_EQ(wrong, 0) << "pixels wrong in cell " << column << "," << row;
      }
    }
  }
  // The pixels an ellipse of the dot size covers, from its corner.
  static std::vector<QPoint> footprint(int size) {
    QImage probe(size + 4, size + 4, QImage::Format_RGB32);
    probe.fill(kBack);
    {
      QPainter painter(&probe);
      painter.setPen(QPen(kDot));
      painter.setBrush(QBrush(kDot));
      painter.drawEllipse(0, 0, size, size);
    }
    std::vector<QPoint> covered;
    for (int y = 0; y < probe.height(); ++y) {
      for (int x = 0; x < probe.width(); ++x) {
        if (probe.pixelColor(x, y) == kDot) covered.emplace_back(x, y);
      }
    }
    return covered;
  }
};

// The cell of a single-width character.
Cell shown(char16_t c, int codepage = 858) { return glyph(codepage, c); }

TEST_F(LineDisplayTest, TheWindowTakesItsGeometryFromTheParameters) {
  const struct {
    const char* label;
    Params params;
    QSize size;
    bool framed;
  } cases[] = {
      {"defaults", {}, {520, 100}, true},
      {"no grid", {{"showgrid", "False"}}, {500, 98}, true},
      {"large dots, 10 by 1", {{"size", "LARGE"}, {"cols", "10"}, {"rows", "1"}}, {420, 82}, true},
      {"no columns", {{"cols", "0"}, {"rows", "-3"}}, {520, 100}, true},
      {"no title bar", {{"showframe", "FALSE"}}, {520, 100}, false},
  };
  std::vector<void*> handles;
  for (size_t i = 0; i < std::size(cases); ++i) {
    handles.push_back(load("linedisplay", ("Display" + std::to_string(i)).c_str()));
  }
  init();
  start_loop();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    for (const auto& [key, value] : cases[i].params) EXPECT_EQ(param(handles[i], key.c_str(), value.c_str()), 0);
    EXPECT_EQ(start(handles[i]), 0);
    const QString title = QString::fromStdString("Display" + std::to_string(i));
    const auto [size, fixed, flags] = gui([&] {
      QWidget* w = window(title);
      return std::tuple{w->size(), w->minimumSize() == w->maximumSize(), w->windowFlags()};
    });
    EXPECT_EQ(size, cases[i].size);
    EXPECT_TRUE(fixed);
    EXPECT_EQ(flags.testFlag(Qt::FramelessWindowHint), !cases[i].framed);
    EXPECT_EQ(flags.testFlag(Qt::WindowTitleHint), cases[i].framed);
  }
}

TEST_F(LineDisplayTest, AnUnknownSizeIsRefusedAndLeavesMediumDots) {
  void* handle = load("linedisplay", kName);
  init();
  start_loop();
  std::string text;
  EXPECT_EQ(param(handle, "size", "huge", &text), SE_DRV_PARAMINVALID);
  EXPECT_EQ(text, "Unknown virtual driver size");
  // A short error buffer gets what fits.
  char small[8] = {};
  EXPECT_EQ(driver().param(handle, "Size", "huge", small, sizeof(small)), SE_DRV_PARAMINVALID);
  EXPECT_STREQ(small, "Unknown");
  EXPECT_EQ(start(handle), 0);
  EXPECT_EQ(gui([] { return window(kName)->size(); }), QSize(520, 100));
}

TEST_F(LineDisplayTest, APositionPlacesTheWindowAtEveryStartAndACapitalXIsNoSeparator) {
  void* placed = display({{"position", "100x200"}}, "Placed");
  void* unplaced = display({{"position", "100X200"}}, "Unplaced");
  XWindow w;
  EXPECT_TRUE(quenzo_test::eventually([&] {
    w = x_window(mirage_test::display(), "Placed");
    return w.viewable && w.x == 100 && w.y == 200;
  })) << w.x << "," << w.y;
  EXPECT_EQ(w.width, 520);
  EXPECT_EQ(w.height, 100);
  const XWindow u = x_window(mirage_test::display(), "Unplaced");
  EXPECT_TRUE(u.viewable);
  EXPECT_FALSE(u.x == 100 && u.y == 200);
  // A new position at the next start.
  EXPECT_EQ(stop(placed), 0);
  EXPECT_EQ(param(placed, "position", "30x40x50"), 0);
  EXPECT_EQ(start(placed), 0);
  EXPECT_TRUE(quenzo_test::eventually([&] {
    w = x_window(mirage_test::display(), "Placed");
    return w.viewable && w.x == 30 && w.y == 40;
  })) << w.x << "," << w.y;
  (void)unplaced;
}

TEST_F(LineDisplayTest, CharactersAreDrawnDotByDotCellByCell) {
  void* handle = display();
  const Shape shape;
  // Two letters, a line feed, two letters.
  EXPECT_EQ(write(handle, u"AB\nCD"), 0);
  expect_shows(pixels(), shape, {{shown('A'), shown('B')}, {shown('C'), shown('D')}});
  // 21 characters on 20 columns: the 21st is not drawn, nothing wraps.
  EXPECT_EQ(write(handle, u"0123456789abcdefghijX"), 0);
  std::vector<Cell> first;
  for (char16_t c : std::u16string(u"0123456789abcdefghij")) first.push_back(shown(c));
  expect_shows(pixels(), shape, {first});
  // A line feed on the last row: what follows is not drawn.
  EXPECT_EQ(write(handle, u"1\n2\n3"), 0);
  expect_shows(pixels(), shape, {{shown('1')}, {shown('2')}});
  // A space and a character without a glyph leave their cells empty.
  EXPECT_EQ(write(handle, u"A B\uE000C"), 0);
  expect_shows(pixels(), shape, {{shown('A'), kEmpty, shown('B'), kEmpty, shown('C')}});
  // The euro sign of code page 858, and hiragana A, which it lacks.
  EXPECT_EQ(write(handle, u"\u20AC\u3042Z"), 0);
  expect_shows(pixels(), shape, {{shown(u'\u20AC'), kEmpty, shown('Z')}});
  // Five bytes: two code units; the odd byte is ignored.
  EXPECT_EQ(command(handle, DRV_CMD_LDISP_WRITE, utf16(u"OK") + 'X').rc, 0);
  expect_shows(pixels(), shape, {{shown('O'), shown('K')}});

  // Large dots without a grid: the cells close up.
  void* bare = load("linedisplay", "Bare");
  for (const auto& [key, value] : Params{{"showgrid", "false"}, {"size", "large"}, {"cols", "5"}, {"rows", "1"}}) {
    EXPECT_EQ(param(bare, key.c_str(), value.c_str()), 0);
  }
  EXPECT_EQ(start(bare), 0);
  EXPECT_EQ(write(bare, u"AB"), 0);
  expect_shows(pixels("Bare"), Shape{5, 1, 4, false}, {{shown('A'), shown('B')}});
}

TEST_F(LineDisplayTest, ADoubleWidthCharacterTakesTwoCellsAndOnlyItsLeftHalfFitsInTheLastOne) {
  void* handle = display({{"codepage", "932"}});
  const Shape shape;
  const Cell left = glyph(932, u'\u3042', 0), right = glyph(932, u'\u3042', 1);
  ASSERT_NE(left, kEmpty);
  ASSERT_NE(right, kEmpty);
  EXPECT_EQ(write(handle, u"\u3042A\n\uFF71"), 0);
  expect_shows(pixels(), shape, {{left, right, shown('A', 932)}, {glyph(932, u'\uFF71')}});
  std::u16string nineteen(19, u'-');
  EXPECT_EQ(write(handle, nineteen + u"\u3042\n-"), 0);
  std::vector<Cell> row(19, shown('-', 932));
  row.push_back(left);
  expect_shows(pixels(), shape, {row, {shown('-', 932)}});
}

TEST_F(LineDisplayTest, AnUnsupportedCodePageWarnsAndFallsBackTo858) {
  void* handle = load("linedisplay", kName);
  init();
  start_loop();
  quenzo_test::LogCapture log;
  EXPECT_EQ(param(handle, "codepage", "932"), 0);
  EXPECT_EQ(param(handle, "CodePage", "437"), 0);
  EXPECT_TRUE(log.contains("WARN", "Unsupported code page, supported codes are: 858 (default), 932, 936, 949 and 950."))
      << log.text();
  EXPECT_EQ(start(handle), 0);
  // Hiragana A leaves one empty cell on code page 858.
  EXPECT_EQ(write(handle, u"\u3042Z"), 0);
  expect_shows(pixels(), Shape{}, {{kEmpty, shown('Z')}});
}

TEST_F(LineDisplayTest, AWriteWithoutDataKeepsTheTextAndReadsNothingPastIt) {
  void* handle = display();
  EXPECT_EQ(write(handle, u"HELLO"), 0);
  // Ten code units claimed, no data: the five of the previous text.
  int32_t size = 20;
  int32_t out_size = 0;
  EXPECT_EQ(driver().command(handle, DRV_CMD_LDISP_WRITE, nullptr, &size, nullptr, &out_size), 0);
  std::vector<Cell> hello;
  for (char16_t c : std::u16string(u"HELLO")) hello.push_back(shown(c));
  expect_shows(pixels(), Shape{}, {hello});
  // Fewer claimed: fewer shown; then an empty text.
  size = 4;
  EXPECT_EQ(driver().command(handle, DRV_CMD_LDISP_WRITE, nullptr, &size, nullptr, &out_size), 0);
  expect_shows(pixels(), Shape{}, {{shown('H'), shown('E')}});
  size = 0;
  const char none = 0;
  EXPECT_EQ(driver().command(handle, DRV_CMD_LDISP_WRITE, &none, &size, nullptr, &out_size), 0);
  expect_shows(pixels(), Shape{}, {});
}

TEST_F(LineDisplayTest, OnlyTheWriteIsACommandAndOnlyAfterTheStart) {
  void* handle = ready("linedisplay", kName);
  EXPECT_EQ(write(handle, u"EARLY"), SE_DRV_ERROR) << "no window yet";
  EXPECT_EQ(start(handle), 0);
  const struct {
    int32_t code;
    int supported;
    int32_t rc;
  } cases[] = {{DRV_CMD_LDISP_WRITE, 1, 0}, {0x0302, 0, SE_DRV_ERROR}, {DRV_CMD_PRN_PRINT, 0, SE_DRV_ERROR},
               {DRV_CMD_IOCTL, 0, SE_DRV_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(supports(handle, c.code), c.supported);
    EXPECT_EQ(command(handle, c.code, utf16(u"X")).rc, c.rc);
  }
  // A write answers no data: the host must not send back the whole buffer.
  const Answer written = command(handle, DRV_CMD_LDISP_WRITE, utf16(u"HI"));
  EXPECT_EQ(written.rc, 0);
  EXPECT_EQ(written.size, 0);
}

TEST_F(LineDisplayTest, AFontFileThatCannotBeReadFailsTheStartAndALaterStartTriesAgain) {
  quenzo_test::ScratchDir dir;
  const std::string missing = dir.file("no-font.hex");
  setenv("MIRAGE_FONT_FILE", missing.c_str(), 1);
  void* handle = ready("linedisplay", kName);
  quenzo_test::LogCapture log;
  std::string text;
  EXPECT_EQ(start(handle, &text), SE_DRV_ERROR);
  EXPECT_NE(text.find(missing), std::string::npos) << text;
  EXPECT_TRUE(log.contains("ERROR", missing)) << log.text();
  EXPECT_EQ(write(handle, u"A"), SE_DRV_ERROR);
  unsetenv("MIRAGE_FONT_FILE");
  EXPECT_EQ(start(handle), 0);
  EXPECT_EQ(write(handle, u"A"), 0);
  expect_shows(pixels(), Shape{}, {{shown('A')}});
}

TEST_F(LineDisplayTest, ScreenGrabsShowLatinJapaneseChineseAndLargeDots) {
  const struct {
    const char* name;
    Params params;
    std::u16string text;
    QPoint at;
  } displays[] = {
      {"Hello", {{"position", "10x10"}}, u"HELLO\nWORLD", {10, 10}},
      {"Japanese", {{"position", "10x130"}, {"codepage", "932"}}, u"\u3053\u3093\u306B\u3061\u306F \uFF83\uFF9E\uFF68\uFF7D\uFF8C\uFF9F\uFF9A\uFF72", {10, 130}},
      {"Chinese", {{"position", "10x250"}, {"codepage", "936"}}, u"\u4F60\u597D\uFF0C\u4E16\u754C 12.50", {10, 250}},
      {"Large", {{"position", "10x370"}, {"size", "large"}, {"cols", "10"}, {"rows", "1"}}, u"TOTAL 9.99", {10, 370}},
  };
  std::vector<void*> handles;
  for (const auto& d : displays) handles.push_back(load("linedisplay", d.name));
  init();
  start_loop();
  for (size_t i = 0; i < std::size(displays); ++i) {
    for (const auto& [key, value] : displays[i].params) EXPECT_EQ(param(handles[i], key.c_str(), value.c_str()), 0);
    EXPECT_EQ(start(handles[i]), 0);
    EXPECT_TRUE(exposed(displays[i].name));
    EXPECT_EQ(write(handles[i], displays[i].text), 0);
  }
  // Each window shows dots of the dot colour on the screen, at its place.
  EXPECT_TRUE(screen_until("displays", [&](const QImage& image) {
    for (const auto& d : displays) {
      if (colour_pixels(image, QRect(d.at, QSize(400, 80)), kDot, 2) < 100) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace mirage_test
