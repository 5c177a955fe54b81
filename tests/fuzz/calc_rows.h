/*
 * What the calculator targets share: their input (the inside of the
 * event's Order, then tables of database rows, each up to a NUL: at most
 * 16 lines, each a row of cells separated by "|", "~" a NULL cell) and one
 * calculation's call (the fake connection answering the procedures' rows,
 * a pool, the connection record and the event document around the Order).
 */
#ifndef QUENZO_FUZZ_CALC_ROWS_H
#define QUENZO_FUZZ_CALC_ROWS_H

#include <apr_pools.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calc/calcconn.h"
#include "fake_dbd.h"
#include "fuzz_support.h"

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

// One calculation's call over the input: the Order's inside up to the
// first NUL, then one table of rows per procedure, each up to the next NUL
// (a missing one has no rows). It holds the event document "<Event
// subject=S type=S>" around the Order, the fake connection whose
// procedures answer their tables, and the connection record on a pool of
// its own, gone with it.
struct CalcCall {
  calc_test::FakeDb db;
  apr_pool_t* pool = nullptr;
  calcconn conn{};
  std::vector<calc_test::Rows> tables;  // in the order of the procedures
  std::string event;

  CalcCall(const char* subject, const uint8_t* data, size_t size, const std::vector<std::string>& procedures) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string_view order = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    for (const std::string& procedure : procedures) {
      const size_t end = input.find('\0');
      tables.push_back(calc_rows(input.substr(0, end)));
      if (!tables.back().empty()) db.rows[procedure] = tables.back();
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
    conn = calcconn{pool, db.driver(), db.handle(), nullptr};
    event.append("<Event subject=\"").append(subject).append("\" type=\"").append(subject).append("\">");
    event.append(order).append("</Event>");
  }
  ~CalcCall() { apr_pool_destroy(pool); }
  CalcCall(const CalcCall&) = delete;
  CalcCall& operator=(const CalcCall&) = delete;
};

}  // namespace quenzo_fuzz

#endif
