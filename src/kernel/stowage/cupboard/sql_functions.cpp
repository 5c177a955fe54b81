/*
 * The decimal SQL functions of sqldb_functions.h. Each call converts its
 * operands to true_decimal, computes with kitbag's operations and returns
 * the plain decimal text; every failure becomes an SQLite error whose text
 * starts with the function's name, so a procedure never stores a guessed or
 * floating-point figure. The aggregate keeps its running sum in SQLite's
 * aggregate context and fails the statement at the first bad value.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cupboard/sqldb_functions.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/true_decimal.h"

namespace {

constexpr int kDefaultMode = TD_ROUND_HALF_UP;
constexpr int kMaxFillWidth = 64;

void fail(sqlite3_context* ctx, const char* function, const char* what) {
  char text[256];
  std::snprintf(text, sizeof(text), "%s: %s", function, what);
  sqlite3_result_error(ctx, text, -1);
}

void fail_code(sqlite3_context* ctx, const char* function, int code) {
  fail(ctx, function, True_Decimal_Return_Code_Name(code));
}

// Reads one operand; NULL and "" are 0. Returns false after setting the
// statement's error.
bool read_operand(sqlite3_context* ctx, const char* function, sqlite3_value* value, true_decimal* out) {
  *out = true_decimal{};
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER: {
      char text[32];
      std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(sqlite3_value_int64(value)));
      int rc = string2true_decimal(out, text);
      if (rc != TD_OK) {
        fail_code(ctx, function, rc);
        return false;
      }
      return true;
    }
    case SQLITE_FLOAT:
      // A binary floating-point operand has already lost the figure it was
      // meant to hold (a column with numeric affinity turns "2.50" into 2.5).
      fail(ctx, function, "binary floating-point operand; pass decimal text");
      return false;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (!text || !*text) return true;
      int rc = string2true_decimal(out, text);
      if (rc != TD_OK) {
        char what[160];
        std::snprintf(what, sizeof(what), "'%.64s' is not a decimal number (%s)", text,
                      True_Decimal_Return_Code_Name(rc));
        fail(ctx, function, what);
        return false;
      }
      return true;
    }
  }
}

// Reads an optional integer argument (scale or mode); absent or NULL keeps
// `fallback`. Returns false after setting the error.
bool read_int(sqlite3_context* ctx, const char* function, int argc, sqlite3_value** argv, int index, int low,
              int high, const char* name, int* out, int fallback) {
  *out = fallback;
  if (index >= argc || sqlite3_value_type(argv[index]) == SQLITE_NULL) return true;
  sqlite3_value* v = argv[index];
  long long n = 0;
  if (sqlite3_value_type(v) == SQLITE_INTEGER) {
    n = sqlite3_value_int64(v);
  } else {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    char* end = nullptr;
    n = text ? std::strtoll(text, &end, 10) : 0;
    if (!text || end == text || *end != '\0' || sqlite3_value_type(v) == SQLITE_FLOAT) {
      std::string what = std::string(name) + " is not an integer";
      fail(ctx, function, what.c_str());
      return false;
    }
  }
  if (n < low || n > high) {
    char what[96];
    std::snprintf(what, sizeof(what), "%s %lld is outside %d-%d", name, n, low, high);
    fail(ctx, function, what);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// Reads scale (argv[index]) and mode (argv[index + 1]); scale -1 when absent.
bool read_scale_mode(sqlite3_context* ctx, const char* function, int argc, sqlite3_value** argv, int index,
                     int* scale, int* mode) {
  return read_int(ctx, function, argc, argv, index, 0, TD_MAX_SCALE, "scale", scale, -1) &&
         read_int(ctx, function, argc, argv, index + 1, 0, 6, "rounding mode", mode, kDefaultMode);
}

// Sets the result: `value` at `scale` (exact when scale < 0) as text.
void result_decimal(sqlite3_context* ctx, const char* function, const true_decimal& value, int scale, int mode) {
  true_decimal out = value;
  if (scale >= 0) {
    int rc = td_set_scale(&out, &value, scale, mode);
    if (rc != TD_OK) {
      fail_code(ctx, function, rc);
      return;
    }
  }
  char text[TD_TEXT_SIZE];
  int rc = true_decimal2string(text, &out);
  if (rc != TD_OK) {
    fail_code(ctx, function, rc);
    return;
  }
  sqlite3_result_text(ctx, text, -1, SQLITE_TRANSIENT);
}

using BinaryOp = int (*)(true_decimal*, const true_decimal*, const true_decimal*);

template <BinaryOp op>
void binary_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* function = static_cast<const char*>(sqlite3_user_data(ctx));
  true_decimal a, b, r;
  int scale = -1, mode = kDefaultMode;
  if (!read_operand(ctx, function, argv[0], &a) || !read_operand(ctx, function, argv[1], &b) ||
      !read_scale_mode(ctx, function, argc, argv, 2, &scale, &mode))
    return;
  int rc = op(&r, &a, &b);
  if (rc != TD_OK) {
    fail_code(ctx, function, rc);
    return;
  }
  result_decimal(ctx, function, r, scale, mode);
}

void tddiv(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* function = "tddiv";
  true_decimal a, b, r;
  int scale = -1, mode = kDefaultMode;
  if (!read_operand(ctx, function, argv[0], &a) || !read_operand(ctx, function, argv[1], &b) ||
      !read_scale_mode(ctx, function, argc, argv, 2, &scale, &mode))
    return;
  if (scale < 0) {
    fail(ctx, function, "a scale is required");
    return;
  }
  int rc = td_div(&r, &a, &b, scale, mode);
  if (rc != TD_OK) {
    fail_code(ctx, function, rc);
    return;
  }
  result_decimal(ctx, function, r, -1, mode);
}

void tdround(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* function = "tdround";
  true_decimal a;
  int scale = -1, mode = kDefaultMode;
  if (!read_operand(ctx, function, argv[0], &a) || !read_scale_mode(ctx, function, argc, argv, 1, &scale, &mode))
    return;
  if (scale < 0) {
    fail(ctx, function, "a scale is required");
    return;
  }
  result_decimal(ctx, function, a, scale, mode);
}

void tdcmp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* function = "tdcmp";
  true_decimal a, b;
  if (!read_operand(ctx, function, argv[0], &a) || !read_operand(ctx, function, argv[1], &b)) return;
  int order = 0;
  int rc = td_cmp(&order, &a, &b);
  if (rc != TD_OK) {
    fail_code(ctx, function, rc);
    return;
  }
  sqlite3_result_int(ctx, order);
}

// Running state of tdsum, zeroed by SQLite on the first step.
struct SumState {
  true_decimal sum;
  int scale;  // scale + 1 of the first row's arguments; 0 for exact
  int mode;
  int failed;
};

void tdsum_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* function = "tdsum";
  auto* state = static_cast<SumState*>(sqlite3_aggregate_context(ctx, sizeof(SumState)));
  if (!state) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (state->failed) return;
  int scale = -1, mode = kDefaultMode;
  true_decimal x;
  if (!read_scale_mode(ctx, function, argc, argv, 1, &scale, &mode) || !read_operand(ctx, function, argv[0], &x)) {
    state->failed = 1;
    return;
  }
  state->scale = scale + 1;
  state->mode = mode;
  int rc = td_add(&state->sum, &state->sum, &x);
  if (rc != TD_OK) {
    state->failed = 1;
    fail_code(ctx, function, rc);
  }
}

void tdsum_final(sqlite3_context* ctx) {
  auto* state = static_cast<SumState*>(sqlite3_aggregate_context(ctx, 0));
  if (!state) {
    sqlite3_result_text(ctx, "0", -1, SQLITE_STATIC);
    return;
  }
  if (state->failed) return;
  result_decimal(ctx, "tdsum", state->sum, state->scale - 1, state->mode);
}

void fill_left(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* function = "fill_left";
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  int width = 0;
  if (!read_int(ctx, function, 2, argv, 0, 0, kMaxFillWidth, "width", &width, 0)) return;
  long long number = 0;
  if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    number = sqlite3_value_int64(argv[1]);
  } else {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    char* end = nullptr;
    number = text ? std::strtoll(text, &end, 10) : 0;
    if (!text || end == text || *end != '\0' || sqlite3_value_type(argv[1]) == SQLITE_FLOAT) {
      fail(ctx, function, "the number is not an integer");
      return;
    }
  }
  char digits[32];
  std::snprintf(digits, sizeof(digits), "%llu",
                number < 0 ? 0ULL - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number));
  std::string out = number < 0 ? "-" : "";
  const size_t used = out.size() + std::strlen(digits);
  if (used < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - used, '0');
  out += digits;
  sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// SQLite calls the functions from C: an exception (memory running short for
// a text) ends as SQLite's out-of-memory result instead of leaving through
// SQLite's frames.
template <void (*F)(sqlite3_context*, int, sqlite3_value**)>
void from_sqlite(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  kitbag::c_entry_void([&] { F(ctx, argc, argv); }, [&] { sqlite3_result_error_nomem(ctx); });
}

template <void (*F)(sqlite3_context*)>
void from_sqlite(sqlite3_context* ctx) {
  kitbag::c_entry_void([&] { F(ctx); }, [&] { sqlite3_result_error_nomem(ctx); });
}

struct ScalarEntry {
  const char* name;
  int min_args;
  int max_args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

// SQLite chooses the registration by argument count: each allowed count is
// registered separately, so a wrong count is SQLite's own "wrong number of
// arguments" error.
const ScalarEntry kScalars[] = {
    {"tdadd", 2, 4, from_sqlite<binary_function<td_add>>},
    {"tdsub", 2, 4, from_sqlite<binary_function<td_sub>>},
    {"tdmul", 2, 4, from_sqlite<binary_function<td_mul>>},
    {"tddiv", 3, 4, from_sqlite<tddiv>},
    {"tdround", 2, 3, from_sqlite<tdround>},
    {"tdcmp", 2, 2, from_sqlite<tdcmp>},
    {"fill_left", 2, 2, from_sqlite<fill_left>},
};

}  // namespace

extern "C" int sqlDBRegisterDecimalFunctions(sqlite3* db) {
  if (!db) return SQLITE_MISUSE;
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const ScalarEntry& e : kScalars) {
    for (int n = e.min_args; n <= e.max_args; ++n) {
      int rc = sqlite3_create_function_v2(db, e.name, n, flags, const_cast<char*>(e.name), e.fn, nullptr, nullptr,
                                          nullptr);
      if (rc != SQLITE_OK) return rc;
    }
  }
  for (int n = 1; n <= 3; ++n) {
    int rc = sqlite3_create_function_v2(db, "tdsum", n, flags, const_cast<char*>("tdsum"), nullptr,
                                        from_sqlite<tdsum_step>, from_sqlite<tdsum_final>, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}
