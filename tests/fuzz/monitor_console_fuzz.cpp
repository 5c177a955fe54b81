/*
 * The monitor's message console: its reading of the token box
 * (console_token) and of the body (console_body, "Replace \0", "Base 64").
 *   - Token: a text it takes is either a token name the table knows (the
 *     table's token) or a whole number in the notation its prefix says
 *     (blanks and a sign before it, 0x hex, a leading 0 octal, else
 *     decimal: std::from_chars decides) of -2147483648 to 4294967295,
 *     sent as its 32 bits; every other text is refused. Every 32-bit
 *     value reads back from its decimal, hex and octal forms, every name of
 *     the table in any letter case; a number past 32 bits is refused.
 *   - "Replace \0": the body holds no backslash followed by the digit zero,
 *     and writing each NUL back as backslash-zero gives the text typed
 *     (when it held no NUL). With both boxes checked only this applies.
 *   - "Base 64": the Base64 form of any bytes decodes to those bytes, also
 *     with characters outside the alphabet put between its characters.
 *   - Neither: the text as typed.
 *
 * Input: a byte of flags (bit 0 "Replace \0", bit 1 "Base 64"), then the
 * token text up to the first 0xFF byte and the body after it; the
 * input's bytes also give a 64-bit value, a table index and the
 * positions of the skipped characters.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "rules.h"
#include "switchyard/tokens.h"

namespace {

// The number a typed text is, as the console's notation reads it.
std::optional<long long> reference_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[2]))) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (magnitude > (negative ? 1ULL << 63 : (1ULL << 63) - 1)) return std::nullopt;  // past a long long
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

void check_token(const std::string& text) {
  const std::optional<int32_t> token = lookout::console_token(text);
  const bool has_nul = text.find('\0') != std::string::npos;
  const std::optional<long long> number = has_nul ? std::nullopt : reference_number(text);
  std::optional<int32_t> expected;
  if (number) {
    if (*number >= INT32_MIN && *number <= static_cast<long long>(UINT32_MAX))
      expected = static_cast<int32_t>(static_cast<uint32_t>(*number));
  } else if (!has_nul && MB_GetTokenByName(text.c_str()) != 0) {
    expected = MB_GetTokenByName(text.c_str());
  }
  FUZZ_CHECK(token == expected, "token text '%s' read as %s%d for %s%d", text.c_str(), token ? "" : "nothing ",
             token.value_or(0), expected ? "" : "nothing ", expected.value_or(0));
}

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool replace_null = data[0] & 1;
  const bool decode = data[0] & 2;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = input.find('\xFF');
  const std::string token_text = input.substr(0, split);
  const std::string body_text = split == std::string::npos ? std::string() : input.substr(split + 1);

  // ---- token ----
  check_token(token_text);
  uint64_t wide = 0;
  std::memcpy(&wide, data, std::min(size, sizeof wide));
  const auto value = static_cast<int32_t>(wide);
  const auto bits = static_cast<uint32_t>(wide);
  char written[5][64];
  std::snprintf(written[0], sizeof written[0], "%d", value);
  std::snprintf(written[1], sizeof written[1], "0x%x", bits);
  std::snprintf(written[2], sizeof written[2], "0X%X", bits);
  std::snprintf(written[3], sizeof written[3], "0%o", bits);
  std::snprintf(written[4], sizeof written[4], " +%u", bits);
  for (const char* text : written) {
    const std::optional<int32_t> token = lookout::console_token(text);
    FUZZ_CHECK(token == value, "'%s' read as %s%d", text, token ? "" : "nothing ", token.value_or(0));
  }
  char past[32];
  std::snprintf(past, sizeof past, "%llu", static_cast<unsigned long long>(wide | (1ULL << 32)));
  FUZZ_CHECK(!lookout::console_token(past), "'%s', past 32 bits, was taken", past);
  const int32_t count = MB_GetTokenCount();
  if (count > 0) {
    const int32_t index = static_cast<int32_t>(wide % static_cast<uint64_t>(count));
    std::string name = MB_GetTokenNameByIndex(index);
    for (size_t i = 0; i < name.size(); ++i)
      if ((wide >> (i % 64)) & 1) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    const int32_t known = MB_GetTokenByIndex(index);
    const std::optional<int32_t> token = lookout::console_token(name);
    if (known != 0) FUZZ_CHECK(token == known, "name '%s' read as %d for %d", name.c_str(), token.value_or(0), known);
  }

  // ---- body ----
  const std::string body = lookout::console_body(body_text, replace_null, decode);
  if (replace_null) {
    FUZZ_CHECK(body.find("\\0") == std::string::npos, "a backslash-zero left in the body");
    if (body_text.find('\0') == std::string::npos) {
      std::string back;
      for (const char c : body) back += c == '\0' ? std::string("\\0") : std::string(1, c);
      FUZZ_CHECK(back == body_text, "the body does not give back the text typed");
    }
  } else if (decode) {
    const std::string encoded = base64(body_text);
    FUZZ_CHECK(lookout::console_body(encoded, false, true) == body_text, "Base64 of %zu bytes read back otherwise",
               body_text.size());
    std::string noisy;
    for (size_t i = 0; i < encoded.size(); ++i) {
      noisy += encoded[i];
      const char noise = token_text.empty() ? ' ' : token_text[i % token_text.size()];
      if (!std::isalnum(static_cast<unsigned char>(noise)) && noise != '+' && noise != '/' && noise != '=')
        noisy += noise;
    }
    FUZZ_CHECK(lookout::console_body(noisy, false, true) == body_text, "Base64 with skipped characters read otherwise");
  } else {
    FUZZ_CHECK(body == body_text, "the body changed");
  }
  return 0;
}
