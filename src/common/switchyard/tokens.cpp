/*
 * The token table and its lookups. TokenList is expanded from the one list
 * of token_list.h; lookups are linear passes in table order, so a number
 * that two rows share reads as the first of them. The table is constant
 * and the functions touch nothing else, so any thread may call them.
 */
#include "switchyard/tokens.h"

#include <apr_strings.h>

namespace {

constexpr const char* kUndefined = "undefined";

}  // namespace

#define MB_TOKEN_ROW(name, priority, family, number) {MB_TOKEN_NUMBER(priority, family, number), #name},
extern "C" const MB_TokenEntry TokenList[MB_TOKEN_COUNT] = {MB_TOKEN_LIST(MB_TOKEN_ROW)};
#undef MB_TOKEN_ROW

extern "C" const char* MB_GetTokenName(int32_t token) {
  // The acknowledgement is by far the most frequent token in log lines.
  if (token == TK_SYS_ACK) return TokenList[0].name;
  const auto wanted = static_cast<uint32_t>(token);
  for (const MB_TokenEntry& row : TokenList) {
    if (row.token == wanted) return row.name;
  }
  return kUndefined;
}

extern "C" int32_t MB_GetTokenByName(const char* name) {
  if (!name) return 0;
  for (const MB_TokenEntry& row : TokenList) {
    if (apr_strnatcasecmp(row.name, name) == 0) return static_cast<int32_t>(row.token);
  }
  return 0;
}

extern "C" int32_t MB_GetTokenCount(void) { return MB_TOKEN_COUNT; }

extern "C" int32_t MB_GetTokenByIndex(int32_t index) {
  if (index < 0 || index >= MB_TOKEN_COUNT) return 0;
  return static_cast<int32_t>(TokenList[index].token);
}

extern "C" const char* MB_GetTokenNameByIndex(int32_t index) {
  if (index < 0 || index >= MB_TOKEN_COUNT) return kUndefined;
  return TokenList[index].name;
}
