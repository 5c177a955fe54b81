/*
 * The calculator targets' database rows from the input: at most 16 lines,
 * each a row of cells separated by "|", "~" a NULL cell.
 */
#ifndef QUENZO_FUZZ_CALC_ROWS_H
#define QUENZO_FUZZ_CALC_ROWS_H

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_dbd.h"

namespace quenzo_fuzz {

inline calc_test::Rows calc_rows(std::string_view text) {
  calc_test::Rows rows;
  while (!text.empty() && rows.size() < 16) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::vector<calc_test::Cell> row;
    for (;;) {
      const size_t bar = line.find('|');
      const std::string_view cell = line.substr(0, bar);
      row.push_back(cell == "~" ? calc_test::Cell() : calc_test::Cell(std::string(cell)));
      if (bar == std::string_view::npos) break;
      line.remove_prefix(bar + 1);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quenzo_fuzz

#endif
