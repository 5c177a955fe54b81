/*
 * The decimal SQL functions that every connection of cupboard carries, so
 * that DDL scripts, temporary DDL and stored procedures compute money and
 * quantities as exact decimal text (kitbag's true_decimal), never as binary
 * floating point. sqlDBConnOpen registers them on every connection it opens
 * (plain, system, life-cycle, export, import and purge connections alike);
 * sqlDBRegisterDecimalFunctions puts the same set on any bare SQLite handle.
 *
 * Operands are decimal texts or integers; NULL and the empty text count as 0.
 * A REAL operand, a text that is not a decimal number, a scale outside 0-99,
 * a rounding mode outside 0-6 or a result beyond 19 digits fails the
 * statement with an error text that begins with the function's name. An
 * optional scale sets the result to that many digits behind the point with
 * the rounding mode (true_decimal's 0-6, half up when absent); without it
 * the result is exact. Results are decimal text.
 *
 *   tdadd(a, b [, scale [, mode]])   a + b
 *   tdsub(a, b [, scale [, mode]])   a - b
 *   tdmul(a, b [, scale [, mode]])   a x b
 *   tddiv(a, b, scale [, mode])      a / b rounded to the scale; b = 0 fails
 *   tdround(a, scale [, mode])       a at the scale
 *   tdcmp(a, b)                      -1, 0 or 1 as an integer
 *   tdsum(x [, scale [, mode]])      aggregate sum; over no rows "0"
 *   fill_left(width, number)         the integer's text padded on the left
 *                                    with "0" to width characters (a longer
 *                                    text stays whole; the sign stays in
 *                                    front); either argument NULL gives NULL
 *
 * Note that td_add and td_sub refuse operands that need more than 19 digits
 * at the common scale even when the true result would fit: such a statement
 * fails too.
 */
#ifndef CUPBOARD_SQLDB_FUNCTIONS_H
#define CUPBOARD_SQLDB_FUNCTIONS_H

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers every function above on the handle. Returns SQLITE_OK, or the
 * SQLite code of the first registration that failed (SQLITE_MISUSE for a
 * NULL handle). Any thread, on a handle it uses alone. */
int sqlDBRegisterDecimalFunctions(sqlite3* db);

#ifdef __cplusplus
}
#endif

#endif
