/*
 * Decimal text: string2true_decimal must give a valid record with TD_OK or
 * one of its failure codes; a number it reads must format to a text that
 * reads back to the same record.
 */
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kitbag/true_decimal.h"

namespace {

bool valid(const true_decimal& d) {
  if (d.ndigits > TD_MAX_DIGITS || d.scale > TD_MAX_SCALE) return false;
  if (std::strlen(d.digits) != d.ndigits) return false;
  for (int i = 0; i < d.ndigits; ++i) {
    if (d.digits[i] < '0' || d.digits[i] > '9') return false;
  }
  if (d.ndigits > 0 && d.digits[0] == '0') return false;  // no leading zeros
  return d.ndigits == 0 ? d.sign == 0 : (d.sign == 1 || d.sign == -1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // read to its first NUL
  true_decimal number;
  std::memset(&number, 0x5A, sizeof number);
  const int rc = string2true_decimal(&number, text.c_str());
  if (rc != TD_OK) {
    FUZZ_CHECK(rc == TD_BAD_STRING || rc == TD_EXCESSIVE_PRECISION || rc == TD_SCALE_TOO_LARGE ||
                   rc == TD_SOMETHING_WRONG,
               "\"%s\" gave code %d", text.c_str(), rc);
    return 0;
  }
  FUZZ_CHECK(valid(number), "\"%s\" read into an invalid record", text.c_str());
  char formatted[TD_TEXT_SIZE];
  FUZZ_CHECK(true_decimal2string(formatted, &number) == TD_OK, "\"%s\" does not format", text.c_str());
  true_decimal again;
  const int rc2 = string2true_decimal(&again, formatted);
  FUZZ_CHECK(rc2 == TD_OK, "\"%s\" formats to \"%s\", which gives code %d", text.c_str(), formatted, rc2);
  FUZZ_CHECK(again.sign == number.sign && again.scale == number.scale && again.ndigits == number.ndigits &&
                 std::strcmp(again.digits, number.digits) == 0,
             "\"%s\" formats to \"%s\", which reads as another value", text.c_str(), formatted);
  return 0;
}
