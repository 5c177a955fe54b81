/*
 * Reading one request buffer as the persistence component puts it on an
 * agent's request queue:
 *
 *   request id NUL token name NUL seconds NUL milliseconds NUL Request NUL
 *   [requester's host NUL]
 *
 * (stowage/persist_wire.h). The buffer is split at its NUL bytes into at
 * most ten texts (five are needed; a last text without a terminating NUL
 * ends at the buffer's end),
 * the token name is looked up in the token table, and the Request document
 * is parsed with APR's XML parser. Only the direct children of the root are
 * read, each by its exact name, with the text inside it (its character
 * pieces joined):
 *
 *   STMT       every one that has text, in document order
 *   CONNID, TIMEOUT, COMPONENT, PROCNAME
 *              the first child of that name; none when it is absent or has
 *              no text
 *   PROCPARAM  every one whose attribute `name` (attribute name in any
 *              case, the first such attribute) has a value and whose text
 *              is not empty; a later name replaces an earlier one
 *
 * read_request_buffer runs no SQL and touches no queue or connection, so
 * that any byte string can be fed to it.
 */
#ifndef SCULLERY_REQUEST_H
#define SCULLERY_REQUEST_H

#include <apr_pools.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stowage/persist_wire.h"

namespace scullery {

// Texts a request buffer is split into at most, and how many it needs.
constexpr int kMaxBufferTexts = static_cast<int>(persist::kAgentTextsMost);
constexpr int kRequestTexts = static_cast<int>(persist::kAgentTexts);
// The parser's error text is cut to this many characters.
constexpr size_t kParserErrorMax = 2046;

enum class ReadResult {
  ok,             // five texts and a well-formed document
  too_few_texts,  // fewer than five texts: nothing can be answered
  bad_document,   // not well-formed (or no parser: 12): parse_status and parse_error tell why
};

// Procedure parameters by name (looked up without copying the name).
using ProcedureParams = std::map<std::string, std::string, std::less<>>;

struct ReadRequest {
  int texts = 0;                 // texts found, at most kMaxBufferTexts
  // The first four texts, answered back unchanged, and the document; views
  // into the buffer.
  std::string_view id, token_name, seconds, milliseconds, document;
  // The sixth text: where the requester runs; empty when not told.
  std::string_view requester_host;
  int32_t token = 0;             // the token table's number; 0 for a name it does not know
  int parse_status = 0;          // the parser's status when the document is not well-formed
  std::string parse_error;       // and its text (may be empty)
  std::vector<std::string> statements;
  std::optional<std::string> connid, timeout, component, procname;
  ProcedureParams params;
};

// Reads the buffer into `out` (see the file comment). The XML parser works
// in `pool` (nothing else is allocated there), which the caller may clear
// afterwards; the views in `out` point into `buffer`. Any thread.
ReadResult read_request_buffer(apr_pool_t* pool, std::span<const char> buffer, ReadRequest& out);

}  // namespace scullery

#endif
