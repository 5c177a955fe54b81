/*
 * The persistence documents from writer to reader: the driver's Request
 * writer (persist::add_element, add_procparam, document) read back by the
 * agent's request reading, and the agent's Response writer (rows, error and
 * text forms) read back by the driver's Response reading. What the writer
 * was given is what the reader gets, or the writer refused it, and it
 * refuses exactly the texts XML cannot carry.
 *
 * Input: a first byte choosing the form, then records separated by 0x1E.
 *   Request  each record's first byte chooses STMT, PROCPARAM ("name=value"),
 *            PROCNAME or CONNID (only the first of these two kept), the
 *            rest is the text
 *   rows     the first record's first byte gives 1-4 columns, the next
 *            records the column names, then the values row by row; a
 *            record that is the one byte 0x1F is NULL
 *   error    the first record's first byte gives the code (1-256), the next
 *            record is the message
 *   text     36 bytes mapped onto hexadecimal digits and dashes: the
 *            connection id of a CONNALLOC answer
 */
#include <apr_pools.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cupboard/sqldb.h"
#include "dbd_results.h"
#include "fuzz_support.h"
#include "kitbag/cxx/xml.h"
#include "persist_protocol.h"
#include "request.h"
#include "response.h"
#include "switchyard/tokens.h"

namespace {

// Splits at each 0x1E and returns views into `data`, so the input must outlive them. The result is
// never empty: no data gives one empty record, and neighbouring or trailing separators give empty
// records too, so callers check a record's size before they look at its first byte.
std::vector<std::string_view> records(std::string_view data) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = data.find('\x1E', start);
    out.push_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool fits(std::string_view text) { return kitbag::xml_unfit_at(text) == std::string_view::npos; }

// A C string's part of the text: up to its first NUL.
std::string_view c_part(std::string_view text) { return text.substr(0, text.find('\0')); }

// Builds the document and, beside it, a model of what the reader must return: `statements`,
// `params`, `procname` and `connid`. `carried` turns false as soon as one text does not fit into
// XML, and from then on the only right outcome is a refusal of the whole document.
void request_form(apr_pool_t* pool, const std::vector<std::string_view>& in) {
  apr_array_header_t* lines = persist::lines_new(pool);
  FUZZ_CHECK(lines, "lines");
  std::vector<std::string> statements;
  std::map<std::string, std::string, std::less<>> params;
  std::optional<std::string> procname, connid;
  bool seen_procname = false, seen_connid = false;
  bool carried = true;
  for (const std::string_view record : in) {
    if (record.empty()) continue;
    const std::string_view text = record.substr(1);
    switch (static_cast<unsigned char>(record[0]) % 4) {
      case 0:
        persist::add_element(lines, "STMT", text);
        carried = carried && fits(text);
        // An empty text is still handed to the writer, but the reader is expected to show nothing
        // for it, so the model leaves it out. The same holds for the other kinds.
        if (!text.empty()) statements.emplace_back(text);
        break;
      case 1: {
        const size_t eq = text.find('=');
        const std::string_view name = text.substr(0, eq);
        // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c". Without any
        // '=' the whole text is the name and the value is empty.
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
        persist::add_procparam(lines, name, value);
        // Both halves count even when the other one is empty: a name that does not fit must get
        // the document refused although no parameter would be read from it.
        carried = carried && fits(name) && fits(value);
        // A repeated name keeps its last value that is not empty: "a=1", "a=2", "a=" leaves "2".
        if (!name.empty() && !value.empty()) params[std::string(name)] = value;
        break;
      }
      case 2:
        if (seen_procname) break;
        // Set before the text is looked at, so an empty first record also uses up the one place
        // and later ones are dropped; `procname` then stays unset.
        seen_procname = true;
        persist::add_element(lines, "PROCNAME", text);
        carried = carried && fits(text);
        if (!text.empty()) procname = std::string(text);
        break;
      default:
        if (seen_connid) break;
        seen_connid = true;
        persist::add_element(lines, "CONNID", text);
        carried = carried && fits(text);
        if (!text.empty()) connid = std::string(text);
        break;
    }
  }
  persist::add_number(lines, "TIMEOUT", persist::kRequestTimeout);
  size_t length = 0;
  const char* refused = nullptr;
  const char* document = persist::document(lines, &length, &refused);
  if (!carried) {
    // The refusal must come with a reason that is not empty, not just without a document.
    FUZZ_CHECK(!document && refused && *refused, "a text XML cannot carry was written");
    return;
  }
  FUZZ_CHECK(document, "a text XML can carry was refused: %s", refused ? refused : "(no memory)");
  FUZZ_CHECK(std::strlen(document) == length, "the document holds a NUL or its length is wrong");

  // The length is given because the literal holds NULs, at which a view made from the pointer
  // alone would end: 3 + 21 + 2 + 2 = 28 bytes. The literal is in pieces so that a digit after
  // "\0" is not taken into the octal escape.
  const std::string_view head("17\0TK_PERSIST_QUERYEXEC\0" "1\0" "2\0", 28);
  std::string buffer(head);
  buffer.append(document, length).push_back('\0');
  scullery::ReadRequest read;
  const auto result = scullery::read_request_buffer(pool, std::span<const char>(buffer.data(), buffer.size()), read);
  FUZZ_CHECK(result == scullery::ReadResult::ok, "the written document was not read (%d): %s", read.parse_status,
             read.parse_error.c_str());
  FUZZ_CHECK(read.token == TK_PERSIST_QUERYEXEC, "token %d", read.token);
  // Equal counts are checked first, which keeps the index of the loop below inside both lists.
  FUZZ_CHECK(read.statements == statements, "%zu statements read of %zu written", read.statements.size(),
             statements.size());
  for (size_t i = 0; i < statements.size(); ++i)
    FUZZ_CHECK(read.statements[i] == statements[i], "statement %zu changed", i);
  FUZZ_CHECK(read.procname == procname, "PROCNAME changed");
  FUZZ_CHECK(read.connid == connid, "CONNID changed");
  FUZZ_CHECK(read.timeout == std::to_string(persist::kRequestTimeout), "TIMEOUT changed");
  // Equal sizes together with every written name being found mean that the reader added no
  // parameter of its own.
  FUZZ_CHECK(read.params.size() == params.size(), "%zu parameters read of %zu written", read.params.size(),
             params.size());
  for (const auto& [name, value] : params) {
    const auto found = read.params.find(name);
    FUZZ_CHECK(found != read.params.end() && found->second == value, "parameter [%s] changed", name.c_str());
  }
}

constexpr std::string_view kNull = "\x1F";

// Feeds the rows one by one through the query callback, as a result would arrive, then reads the
// finished document through the driver's accessors and compares it with the input records.
void rows_form(apr_pool_t* pool, const std::vector<std::string_view>& in) {
  if (in.empty() || in[0].empty()) return;
  const int ncols = static_cast<unsigned char>(in[0][0]) % 4 + 1;
  if (in.size() < static_cast<size_t>(1 + ncols)) return;
  std::vector<std::string> names;
  for (int c = 0; c < ncols; ++c) names.emplace_back(c_part(in[1 + c]));
  const size_t first_value = 1 + ncols;
  // Values that do not fill a row are dropped: 8 records with 2 columns leave 5 values, which make
  // 2 rows and one unused value.
  const size_t nrows = (in.size() - first_value) / ncols;

  scullery::ResultRows rows;
  bool carried = true;
  // One set of columns serves all rows and is overwritten for each. The names are pointers into
  // `names`, which must not change while rows are written.
  std::vector<SqlDBColumn> columns(ncols);
  std::vector<int32_t> first_types;
  for (size_t r = 0; r < nrows; ++r) {
    for (int c = 0; c < ncols; ++c) {
      const std::string_view value = in[first_value + r * ncols + c];
      SqlDBColumn& column = columns[c];
      column.index = c + 1;
      column.name = names[c].c_str();
      if (value == kNull) {
        column.type = SQL_NULL;
        column.value = nullptr;
        column.length = 0;
      } else {
        column.type = SQL_TEXT;
        column.value = value.data();
        // The value is a slice of the input with no NUL of its own behind it, so its length marks
        // the end. What counts as its text stops at the first NUL, here and in the comparison
        // after reading.
        column.length = static_cast<int32_t>(value.size());
        carried = carried && fits(c_part(value));
      }
      if (r == 0) {
        first_types.push_back(column.type);
        // Names are judged with the first row only. Without rows no name reaches the writer, so
        // one that does not fit must not count.
        carried = carried && fits(names[c]);
      }
    }
    SqlDBRow row{static_cast<int32_t>(r + 1), ncols, columns.data()};
    scullery::query_xmlresult_callback(&rows, &row);
  }
  FUZZ_CHECK(!rows.failed && !rows.overflow, "rows failed");
  FUZZ_CHECK(rows.unfit == !carried, "unfit %d for rows XML %s carry", rows.unfit, carried ? "can" : "cannot");
  if (rows.unfit) return;
  std::string document;
  scullery::build_xml_response(document, &rows, static_cast<int>(nrows), 0);

  // Starting values no correct answer has, so a result the reader left unset fails the checks.
  int read_rows = -1, rc = -1;
  apr_dbd_results_t* results = nullptr;
  char error[256] = "";
  persist::ResponseOut out{&read_rows, &rc, nullptr, nullptr, &results, nullptr};
  const int status = persist::read_response(pool, document.data(), document.size(), TK_PERSIST_QUERYEXEC, out, error,
                                            sizeof error);
  FUZZ_CHECK(status == 0 && rc == 0 && results, "the written rows were not read (%d, rc %d): %s", status, rc, error);
  FUZZ_CHECK(read_rows == static_cast<int>(nrows), "nRows %d of %zu", read_rows, nrows);
  FUZZ_CHECK(dbd::num_tuples(results) == static_cast<int>(nrows), "%d rows read of %zu", dbd::num_tuples(results),
             nrows);
  // Without rows the result has no columns either, whatever names the input gave.
  FUZZ_CHECK(dbd::num_cols(results) == (nrows ? ncols : 0), "%d columns read of %d", dbd::num_cols(results), ncols);
  if (nrows == 0) return;
  for (int c = 0; c < ncols; ++c) {
    const char* name = dbd::get_name(results, c, false);
    FUZZ_CHECK(name && names[c] == name, "column name %d changed", c);
  }
  for (size_t r = 0; r < nrows; ++r) {
    apr_dbd_row_t* row = nullptr;
    FUZZ_CHECK(dbd::get_row(pool, results, &row, static_cast<int>(r)) == 0 && row, "row %zu", r);
    for (int c = 0; c < ncols; ++c) {
      const std::string_view value = in[first_value + r * ncols + c];
      const char* entry = dbd::get_entry(row, c);
      if (value == kNull) {
        FUZZ_CHECK(!entry, "NULL at %zu,%d read as a text", r, c);
      } else {
        // An empty value must come back as an empty text, not as NULL, so the entry has to be
        // there.
        FUZZ_CHECK(entry && c_part(value) == entry, "value at %zu,%d changed", r, c);
      }
    }
  }
}

// Unlike the other forms, this writer does not refuse a message with bytes XML cannot carry; it
// has to replace them, and the expected text is built the same way.
void error_form(apr_pool_t* pool, const std::vector<std::string_view>& in) {
  if (in.size() < 2 || in[0].empty()) return;
  const int code = static_cast<unsigned char>(in[0][0]) + 1;
  const std::string message(c_part(in[1]));
  std::string document;
  scullery::build_error_xml_response(document, code, message.c_str());
  int rc = -1;
  std::string error(8192, 'x');
  persist::ResponseOut out{nullptr, &rc, nullptr, nullptr, nullptr, nullptr};
  const int status =
      persist::read_response(pool, document.data(), document.size(), TK_PERSIST_QUERYEXEC, out, error.data(), error.size());
  // Reading succeeds here: the error travels in `rc`, while `status` tells only whether the
  // document could be read.
  FUZZ_CHECK(status == 0 && rc == code, "the error form was not read (%d, rc %d of %d)", status, rc, code);
  // The message's bytes XML cannot carry become "?"; the rest reads back.
  std::string carried = message;
  // Each pass replaces the first byte that does not fit and searches again, so the loop ends when
  // none is left.
  for (size_t at; (at = kitbag::xml_unfit_at(carried)) != std::string::npos;) carried[at] = '?';
  std::string expected = "Persistence Component error: \n  " + carried + "\n";
  // The text is cut at 4095 bytes. The lead-in takes 32 and the closing line break 1, so a message
  // of 4062 bytes is the longest to come back whole; with 4063 the line break is lost.
  if (expected.size() > 4095) expected.resize(4095);
  FUZZ_CHECK(expected == error.c_str(), "the message changed");
}

void text_form(apr_pool_t* pool, std::string_view in) {
  if (in.size() < 36) return;
  constexpr char kDigits[] = "0123456789abcdef-";
  std::string id;
  // The 17 characters are picked by remainder: byte 33 gives 33 % 17 = 16, the dash. The dashes
  // may fall anywhere, so the id need not have the shape of a UUID.
  for (size_t i = 0; i < 36; ++i) id += kDigits[static_cast<unsigned char>(in[i]) % 17];
  std::string document;
  scullery::build_text_response(document, id);
  // Room for the 36 characters and the closing NUL.
  char connid[37];
  int rc = -1;
  char error[256];
  persist::ResponseOut out{nullptr, &rc, connid, nullptr, nullptr, nullptr};
  const int status =
      persist::read_response(pool, document.data(), document.size(), TK_PERSIST_CONNALLOC, out, error, sizeof error);
  FUZZ_CHECK(status == 0 && rc == 0 && id == connid, "connection id [%s] read as [%s]", id.c_str(), connid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Each input gets its own pool, destroyed after the form returns, so nothing read from a
  // document may be kept beyond that.
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  switch (data[0] % 4) {
    case 0: request_form(pool, records(rest)); break;
    case 1: rows_form(pool, records(rest)); break;
    case 2: error_form(pool, records(rest)); break;
    // Takes the bytes unsplit: a 0x1E is here a byte like any other.
    default: text_form(pool, rest); break;
  }
  apr_pool_destroy(pool);
  return 0;
}
