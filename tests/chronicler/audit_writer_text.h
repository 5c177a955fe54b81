/*
 * What the audit writer stores: the text and period of record number
 * `seq`, shared by the program and the tests that check its files.
 */
#ifndef CHRONICLER_TEST_AUDIT_WRITER_TEXT_H
#define CHRONICLER_TEST_AUDIT_WRITER_TEXT_H

#include <cstdint>
#include <string>

namespace audit_test {

// Texts of varying length with quotes and semicolons in them.
inline std::string writer_text(int64_t seq) {
  return "<Order orderId=\"" + std::to_string(seq) + "\" note=\"it's; fine\">" +
         std::string(static_cast<size_t>((seq * 37) % 700), static_cast<char>('a' + seq % 26)) + "</Order>";
}

// `per_period` records per period, so that new files are made often.
inline std::string writer_period(int64_t seq, int64_t per_period) {
  return std::to_string(20240101 + seq / per_period);
}

}  // namespace audit_test

#endif
