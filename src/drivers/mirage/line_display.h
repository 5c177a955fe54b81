/*
 * The simulated line display (type "linedisplay"): a window drawn like a
 * dot-matrix customer display, a grid of character cells of 8 by 16 dots
 * painted dot by dot from the glyph tables of its code page
 * (glyphs/glyph_tables.h).
 *
 *   DRV_CMD_LDISP_WRITE  input: UTF-16 little-endian text (an odd last byte
 *                        ignored) that replaces the whole content; a line
 *                        feed starts the next row, what falls past the last
 *                        column or row is not shown; result 0, and the
 *                        caller returns once the window is repainted.
 *                        Without input data the previous text stays and at
 *                        most as many code units as it holds are shown.
 *   any other code       SE_DRV_ERROR
 *   before the first start every command answers SE_DRV_ERROR (no window).
 *
 * Parameters (names in any case; a null value is ignored; result 0 unless
 * said): "cols", "rows" (below 1: 20, 2), "showgrid", "showframe" (false
 * only for "false" in any case), "size" ("small", "medium", "large" dots of
 * 1, 2 or 4 pixels; anything else SE_DRV_PARAMINVALID with "Unknown virtual
 * driver size"), "color", "gridcolor", "backcolor", "codepage" (858, 932,
 * 936, 949, 950; any other: a WARN line and 858), "position" ("XxY", split
 * at each lower-case "x"). Columns, rows, grid, dots, colours and code page
 * shape the window at the first start; the title bar and the position
 * apply at every start.
 *
 * A start whose glyph tables cannot be made (the font file missing or
 * unreadable) logs an ERROR line and answers SE_DRV_ERROR with the reason;
 * the next start tries again.
 *
 * Threads: everything runs on the GUI thread (every call crosses); the
 * text and glyph list are replaced under the device's mutex.
 */
#ifndef MIRAGE_LINE_DISPLAY_H
#define MIRAGE_LINE_DISPLAY_H

#include <QBrush>
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QMutex>
#include <QPen>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base_peripheral.h"

namespace mirage {

struct GlyphTables;

// What a display window is made of, fixed at its creation.
struct DisplayShape {
  int columns = 20;
  int rows = 2;
  bool grid = true;
  int dot_width = 2;
  int dot_height = 2;
  int gap = 1;
  int codepage = 858;
  QString dot_colour = QStringLiteral("#94aab5");
  QString grid_colour = QStringLiteral("#143fdc");
  QString back_colour = QStringLiteral("#0a3bd6");

  int cell_width() const { return (gap + dot_width) * 8 + 1; }
  int cell_height() const { return (gap + dot_height) * 16 + 1; }
  // The window: the cells, and one more pixel per column and row for the
  // grid lines when the grid is shown.
  int window_width() const { return columns * cell_width() + (grid ? columns : 0); }
  int window_height() const { return rows * cell_height() + (grid ? rows : 0); }
};

// The display's window: the text, its glyphs and the painting.
class LDFrame : public QFrame {
  Q_OBJECT

 public:
  // Builds the lookup tables from the tables' records (a later record of
  // a key replaces an earlier one).
  LDFrame(const DisplayShape& shape, const GlyphTables& tables);

  // Replaces the text with `units` code units of `bytes` (UTF-16LE); with
  // null bytes keeps the text and shows at most `units` of it. Rebuilds
  // the glyph list. Does not repaint.
  void set_text(const uint8_t* bytes, size_t units);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // A glyph reference: the first of a record's eight column words (little
  // endian), or null for an empty one.
  using GlyphRef = const uint8_t*;

  QBrush background_brush_;
  QBrush grid_brush_;
  QPen grid_pen_;
  QColor dot_colour_;
  // x and y of each dot (column 0-7, row 0-15) within its cell.
  std::array<std::array<std::pair<int8_t, int8_t>, 16>, 8> dot_offsets_{};
  std::vector<char16_t> text_;
  std::vector<std::pair<GlyphRef, GlyphRef>> glyphs_;  // left, right
  size_t units_ = 0;
  DisplayShape shape_;
  QHash<uint16_t, const uint8_t*> single_;
  QHash<uint16_t, const uint8_t*> wide_;
};

class LDPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit LDPeripheral(const char* logical_name);
  ~LDPeripheral() override;

  int supports(int cmd) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;

 private:
  DisplayShape shape_;
  int x_ = -1;  // window position, -1 when not set
  int y_ = -1;
  bool frame_shown_ = true;
  QMutex mutex_;
  std::unique_ptr<LDFrame> window_;
};

}  // namespace mirage

#endif
