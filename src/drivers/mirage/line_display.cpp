/*
 * The simulated line display: its parameters, its window and the dot
 * painting (see line_display.h).
 */
#include "line_display.h"

#include <QByteArray>
#include <QList>
#include <QMutexLocker>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "glyphs/glyph_tables.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "peripherals/driver.h"
#include "window.h"

namespace mirage {
namespace {

// A decimal integer, or `fallback` when the text is not one.
int decimal(const QByteArray& text, int fallback) {
  // Base 10 refuses a text like "0x10"; an empty text or a number beyond int also clears ok.
  // Callers pass a fallback they can recognise afterwards: 0 for counts and code pages, -1 for
  // positions.
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  return ok ? value : fallback;
}

// Keep in step with the pages glyph_tables() can build, since start_impl passes it the accepted
// number.
bool is_code_page(int codepage) {
  return codepage == 858 || codepage == 932 || codepage == 936 || codepage == 949 || codepage == 950;
}

// The records of a table into a lookup table by key.
void index_records(const std::vector<uint8_t>& records, size_t size, QHash<uint16_t, const uint8_t*>& table) {
  try {
    // The table holds pointers into `records`, not copies, so that vector must outlive the window
    // and never be resized. For code page 858, 4554 bytes / 18 reserves room for 253 keys.
    table.reserve(static_cast<qsizetype>(records.size() / size));
    for (size_t at = 0; at + size <= records.size(); at += size) {
      table.insert(record_key(&records[at], size), &records[at]);
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory here ends the process; no error result reaches the caller.
    sys_log_error("Error creating hash table");
    std::exit(1);
  }
}

}  // namespace

LDFrame::LDFrame(const DisplayShape& shape, const GlyphTables& tables)
    : background_brush_(QColor(shape.back_colour)),
      grid_brush_(QColor(shape.grid_colour)),
      grid_pen_(QColor(shape.grid_colour)),
      dot_colour_(shape.dot_colour),
      shape_(shape) {
  index_records(tables.single, kSingleRecordSize, single_);
  index_records(tables.wide, kDoubleRecordSize, wide_);
  for (int v = 0; v < 8; ++v) {
    for (int i = 0; i < 16; ++i) {
      // Each dot is preceded by its gap, after one pixel of margin. With 2-pixel dots and gap 1,
      // column 7 starts at 1 + 8 + 14 = 23 in a cell 25 wide. The offsets must fit int8_t: the
      // largest size, 4, puts row 15 at 1 + 16 + 60 = 77.
      dot_offsets_[static_cast<size_t>(v)][static_cast<size_t>(i)] = {
          static_cast<int8_t>(1 + (v + 1) * shape.gap + v * shape.dot_width),
          static_cast<int8_t>(1 + (i + 1) * shape.gap + i * shape.dot_height)};
    }
  }
  resize(shape.window_width(), shape.window_height());
}

void LDFrame::set_text(const uint8_t* bytes, size_t units) {
  if (bytes) {
    text_.resize(units);
    // The low byte comes first: 0x42 0x30 gives U+3042.
    for (size_t u = 0; u < units; ++u) text_[u] = static_cast<char16_t>(bytes[2 * u] | bytes[2 * u + 1] << 8);
  }
  // Never more units than the text holds (a write without data keeps it).
  units_ = std::min(units, text_.size());
  // Line feeds, spaces and characters without a record keep the null pair, so glyphs_ stays
  // parallel to text_ and paintEvent can use one index for both.
  glyphs_.assign(units_, {nullptr, nullptr});
  for (size_t u = 0; u < units_; ++u) {
    const uint16_t key = static_cast<uint16_t>(text_[u]);
    // The single-width table is asked first, so a key found in both tables takes one cell.
    if (const auto single = single_.constFind(key); single != single_.constEnd()) {
      glyphs_[u] = {single.value(), nullptr};
    } else if (const auto wide = wide_.constFind(key); wide != wide_.constEnd()) {
      // 16 bytes are the eight column words of the left cell; the right cell's words follow them.
      glyphs_[u] = {wide.value(), wide.value() + 16};
    }
  }
}

void LDFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_brush_);
  const int cell_width = shape_.cell_width();
  const int cell_height = shape_.cell_height();
  if (shape_.grid) {
    painter.setPen(grid_pen_);
    painter.setBrush(grid_brush_);
    const int grid_width = shape_.columns * cell_width + shape_.columns;
    const int grid_height = shape_.rows * cell_height + shape_.rows;
    for (int i = 0; i <= shape_.columns; ++i) {
      // The step is one cell plus the line's own pixel, the same as in draw_cell with g = 1: for
      // 2-pixel dots 25 + 1, so lines fall at 0, 26, 52.
      const int x = i * (cell_width + 1);
      painter.drawLine(x, 0, x, grid_height);
    }
    for (int i = 0; i <= shape_.rows; ++i) {
      const int y = i * (cell_height + 1);
      painter.drawLine(0, y, grid_width, y);
    }
  }
  painter.setPen(QPen(dot_colour_));
  painter.setBrush(QBrush(dot_colour_));
  const int g = shape_.grid ? 1 : 0;
  int column = 0;
  int row = 0;
  auto draw_cell = [&](GlyphRef glyph) {
    for (size_t k = 0; k < 8; ++k) {
      const uint16_t word = record_word(glyph, k);
      for (size_t m = 0; m < 16; ++m) {
        // Bit 15 is the top row, so the mask moves down with m: the word 0x8400 paints rows 0 and
        // 5.
        if (!(word & (0x8000u >> m))) continue;
        const auto [dx, dy] = dot_offsets_[k][m];
        painter.drawEllipse((cell_width + g) * column + 1 + dx, (cell_height + g) * row + 1 + dy, shape_.dot_width,
                            shape_.dot_height);
      }
    }
  };
  for (size_t u = 0; u < units_; ++u) {
    // This test must come before the glyph is used: code page 858 has a record for key 0x0A, which
    // would otherwise be painted as a character.
    if (text_[u] == u'\n') {
      column = 0;
      ++row;
      continue;
    }
    // Text does not wrap. Units past the last column are skipped until a line feed resets the
    // column, so the loop has to go on instead of stopping.
    if (column >= shape_.columns || row >= shape_.rows) continue;
    const auto [left, right] = glyphs_[u];
    if (left) draw_cell(left);
    ++column;  // a glyph's cell, or an empty one
    // The right half of a double-width character only where a column is
    // left for it.
    if (right) {
      // With 20 columns, a double-width character at column 19 shows its left half only; the
      // column still advances to 21, and the rest of the row is skipped.
      if (column < shape_.columns) draw_cell(right);
      ++column;
    }
  }
}

LDPeripheral::LDPeripheral(const char* logical_name) : BasePeripheral(logical_name) {}

// The window is the device's: destroyed with it, on the GUI thread.
LDPeripheral::~LDPeripheral() = default;

// Must agree with command_impl, which refuses every other code.
int LDPeripheral::supports(int cmd) { return cmd == DRV_CMD_LDISP_WRITE ? 1 : 0; }

void LDPeripheral::param_impl(int* ret, const char* name, const char* value, char* err, int errsize) {
  *ret = 0;
  if (!name || !value) return;
  const QByteArray text(value);
  if (qstricmp(name, "cols") == 0) {
    // A text that is no number gives 0 and so takes the same default as a number below 1.
    const int n = decimal(text, 0);
    shape_.columns = n < 1 ? 20 : n;
  } else if (qstricmp(name, "rows") == 0) {
    const int n = decimal(text, 0);
    shape_.rows = n < 1 ? 2 : n;
  } else if (qstricmp(name, "showgrid") == 0) {
    shape_.grid = qstricmp(value, "false") != 0;
  } else if (qstricmp(name, "showframe") == 0) {
    frame_shown_ = qstricmp(value, "false") != 0;
  } else if (qstricmp(name, "size") == 0) {
    const struct {
      const char* name;
      int dots;
    } sizes[] = {{"small", 1}, {"medium", 2}, {"large", 4}};
    const auto found =
        std::find_if(std::begin(sizes), std::end(sizes), [&](const auto& s) { return qstricmp(value, s.name) == 0; });
    if (found == std::end(sizes)) {
      // Returning here leaves the previous dot size in place.
      write_text(err, errsize, QStringLiteral("Unknown virtual driver size"));
      *ret = SE_DRV_PARAMINVALID;
      return;
    }
    shape_.dot_width = shape_.dot_height = found->dots;
  } else if (qstricmp(name, "color") == 0) {
    // Colours are kept as text; QColor parses them when LDFrame is built.
    shape_.dot_colour = QString::fromUtf8(text);
  } else if (qstricmp(name, "gridcolor") == 0) {
    shape_.grid_colour = QString::fromUtf8(text);
  } else if (qstricmp(name, "backcolor") == 0) {
    shape_.back_colour = QString::fromUtf8(text);
  } else if (qstricmp(name, "codepage") == 0) {
    const int codepage = decimal(text, 0);
    if (is_code_page(codepage)) {
      shape_.codepage = codepage;
    } else {
      sys_log_warn("Unsupported code page, supported codes are: 858 (default), 932, 936, 949 and 950.");
      shape_.codepage = 858;
    }
  } else if (qstricmp(name, "position") == 0) {
    // "100x50" gives 100 and 50. Without an "x" the earlier position stays; a part that is no
    // number becomes -1, which keeps start_impl from moving the window.
    const QList<QByteArray> parts = text.split('x');
    if (parts.size() >= 2) {
      x_ = decimal(parts[0], -1);
      y_ = decimal(parts[1], -1);
    }
  }
}

void LDPeripheral::start_impl(int* ret, char* err, int errsize) {
  if (!window_) {
    if (!windows_available(err, errsize)) return;
    std::string error;
    // The tables are fetched before the window is made, so a failure leaves window_ null and the
    // next start comes through here again.
    const GlyphTables* tables = glyph_tables(shape_.codepage, &error);
    if (!tables) {
      sys_log_error("%s: %s", logical_name().toUtf8().constData(), error.c_str());
      write_text(err, errsize, QString::fromStdString(error));
      *ret = SE_DRV_ERROR;
      return;
    }
    window_ = std::make_unique<LDFrame>(shape_, *tables);
    dress_window(window_.get(), logical_name(), picture("linedisplay.png"), Sizing::fixed);
  }
  // Changing the flags of a window hides it in Qt, so show() must follow, also when the window was
  // already visible.
  window_->setWindowFlags(frame_shown_ ? window_flags() : Qt::Window | Qt::FramelessWindowHint);
  if (x_ != -1 && y_ != -1) window_->move(x_, y_);
  window_->show();
  *ret = 0;
}

void LDPeripheral::command_impl(int* ret, int cmd, void* in, int* sizein, void*, int* sizeout) {
  // A write has no answer data.
  if (sizeout) *sizeout = 0;
  if (cmd != DRV_CMD_LDISP_WRITE || !window_) {
    *ret = SE_DRV_ERROR;
    return;
  }
  // A missing or negative size counts as 0, and the division drops an odd last byte: 7 bytes are 3
  // units.
  const int size = sizein ? std::max(*sizein, 0) : 0;
  {
    QMutexLocker lock(&mutex_);
    window_->set_text(static_cast<const uint8_t*>(in), static_cast<size_t>(size / 2));
  }
  // repaint() paints before it returns, where update() would only queue the painting.
  window_->repaint();
  *ret = 0;
}

void LDPeripheral::stop_impl(int*) {
  // The window and its text survive a stop: a write in between is stored and appears at the next
  // start.
  if (window_) window_->hide();
}

// The next start builds a new, empty window from the current shape_, so this is how changed
// columns, colours or code page take effect.
void LDPeripheral::release_impl(int*) { window_.reset(); }

}  // namespace mirage
