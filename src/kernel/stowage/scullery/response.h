/*
 * The Response document: the one answer to every SQL request, written as
 * lines joined by "\n" with no line feed after the last one:
 *
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <Response rc="0" nRows="1">
 *     <Header>
 *       <ColProp nm="a" tp="3"/>
 *     </Header>
 *     <R>
 *       <C>x&lt;y</C>
 *     </R>
 *   </Response>
 *
 * Forms: rows (above; the header from the first row), no rows (the
 * declaration, the start tag and the end tag), a pinned connection and a
 * released one (a line of text between the tags), and an error (rc the
 * code, nRows 0, the message on one line after two spaces, never cut).
 * Every name, value and message is XML-quoted. A value is written up to its
 * first NUL byte, since the queue buffers are NUL-separated. A name or value
 * that XML cannot carry (control bytes, bytes that are not UTF-8) stops the
 * rows (`unfit`), since no reader could take the document; in a message such
 * bytes are written as "?".
 */
#ifndef SCULLERY_RESPONSE_H
#define SCULLERY_RESPONSE_H

#include <stddef.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cupboard/sqldb.h"

namespace scullery {

// The row writer's context: the Header and R lines of the rows so far, each
// line with the "\n" that joins it to the line before.
struct ResultRows {
  std::string lines;
  bool header = false;
  // Rows stop being written once the lines pass this many bytes; `overflow`
  // then tells that the result cannot be answered whole.
  size_t limit = SIZE_MAX;
  bool overflow = false;
  bool failed = false;  // no memory for the rows
  bool unfit = false;   // a name or value that XML cannot carry
};

// Row callback for sqlDBExecStmt and sqlDBExecPrepared; `context` is a
// ResultRows. The first row also writes the header (column types from it).
// It never throws: when memory runs out, `failed` is set, and when a name
// or value cannot be carried by XML, `unfit`; either drops the rows written
// so far.
void query_xmlresult_callback(void* context, SqlDBRow* row);

// Appends the rows form, or the no-rows form when `rows` is null or holds
// no row, with rc `code` and nRows `count`.
void build_xml_response(std::string& out, const ResultRows* rows, int count, int code);

// Appends the error form with the code and the message; without a message
// the code's system text (status_text) is written.
void build_error_xml_response(std::string& out, int code, const char* message);

// Appends the form with rc 0, nRows 0 and one line of text: the pinned
// connection's id, or the release text.
void build_text_response(std::string& out, std::string_view text);

// The text of a status as the system gives it (APR's text of the number).
std::string status_text(int status);

}  // namespace scullery

#endif
