/*
 * Message tokens: the TK_ constants and the lookups of the token table.
 *
 * A token is a 32-bit number (top four bits 0xF for a priority token, which
 * a receiver serves before all others; then eight bits of family, four zero
 * bits and sixteen bits of number). It is unsigned in the table and passed
 * as a signed 32-bit integer through every interface, so priority tokens
 * read as negative numbers. 0 is no token. The rows come from token_list.h.
 *
 * The table is constant: every function here may be called from any thread
 * at any time, allocates nothing and returns static texts that must not be
 * freed.
 */
#ifndef SWITCHYARD_TOKENS_H
#define SWITCHYARD_TOKENS_H

#include <stdint.h>

#include "switchyard/token_list.h"

/* The TK_ constants, one per row of the list. */
#ifdef __cplusplus
#define MB_TOKEN_CONSTANT(name, priority, family, number) \
  inline constexpr int32_t name = static_cast<int32_t>(MB_TOKEN_NUMBER(priority, family, number));
#else
#define MB_TOKEN_CONSTANT(name, priority, family, number) \
  static const int32_t name = (int32_t)MB_TOKEN_NUMBER(priority, family, number);
#endif
MB_TOKEN_LIST(MB_TOKEN_CONSTANT)
#undef MB_TOKEN_CONSTANT

/* Number of rows of the table. */
#define MB_TOKEN_ROW_COUNT(name, priority, family, number) +1
enum { MB_TOKEN_COUNT = 0 MB_TOKEN_LIST(MB_TOKEN_ROW_COUNT) };
#undef MB_TOKEN_ROW_COUNT

/* Non-zero when the token is a priority token (top four bits 0xF). */
#define MB_IS_PRIORITY_TOKEN(token) ((((uint32_t)(token)) >> 28) == 0xFu)

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the token table. */
typedef struct MB_TokenEntry {
  uint32_t token;
  const char* name;
} MB_TokenEntry;

/* The rows in declaration order; read-only. */
extern const MB_TokenEntry TokenList[MB_TOKEN_COUNT];

/* Name of the first row (in table order) whose number is the token, or
 * "undefined" when no row has it (0 included). Never NULL. */
const char* MB_GetTokenName(int32_t token);

/* Number of the first row whose name equals `name` under APR's
 * case-insensitive natural comparison; 0 for an unknown name or NULL. */
int32_t MB_GetTokenByName(const char* name);

/* Number of rows of the table (MB_TOKEN_COUNT). */
int32_t MB_GetTokenCount(void);

/* Number of the row at `index`, or 0 when index is outside the table. */
int32_t MB_GetTokenByIndex(int32_t index);

/* Name of the row at `index`, or "undefined" when index is outside the
 * table. Never NULL. */
const char* MB_GetTokenNameByIndex(int32_t index);

#ifdef __cplusplus
}
#endif

#endif
