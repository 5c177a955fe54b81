/*
 * The persistence request protocol as the "stowage" plug-in speaks it: the
 * Request document built as lines, the Response document read back into a
 * result set, and the COMPONENT identity of the calling thread.
 */
#ifndef STOWAGE_DRIVERS_PERSIST_PROTOCOL_H
#define STOWAGE_DRIVERS_PERSIST_PROTOCOL_H

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>
#include <string_view>

#include "dbd_results.h"

namespace persist {

// The TIMEOUT every request carries.
constexpr int kRequestTimeout = 10000;

// A new, empty list of lines in `pool` (nullptr when it cannot be made).
apr_array_header_t* lines_new(apr_pool_t* pool);
// Appends "    <NAME>value</NAME>" with &, < and > of the value written as
// entities and a carriage return as "&#13;" (quotes as they stand). A value
// that XML cannot carry turns the line into a refusal (see document).
void add_element(apr_array_header_t* lines, const char* name, std::string_view value);
// Appends "    <PROCPARAM name=\"name\">value</PROCPARAM>", the name escaped
// as an attribute value, the value as add_element's; refused the same way.
void add_procparam(apr_array_header_t* lines, std::string_view name, std::string_view value);
// Appends "    <NAME>%d</NAME>".
void add_number(apr_array_header_t* lines, const char* name, int value);
// Appends "    <COMPONENT>name.(pid:0xTID)</COMPONENT>".
void add_component(apr_array_header_t* lines, const char* component);
// The whole document: declaration, <Request>, the lines, </Request>,
// joined by "\n" without a final line break; *length receives its length.
// NULL (length 0) when a line was refused, with *refused (when given) set
// to the text of the refusal ("STMT holds byte 0x1D at offset 4, which XML
// cannot carry"); NULL with *refused NULL when memory ran short for it or
// for one of its lines. The add_ functions never throw.
const char* document(apr_array_header_t* lines, size_t* length, const char** refused = nullptr);

// The calling thread's identity written in COMPONENT and the WARN lines.
unsigned thread_identity();

// What reading a Response fills in; every pointer may be null.
struct ResponseOut {
  int* nrows = nullptr;
  int* rc = nullptr;
  char* connid = nullptr; /* 37 bytes */
  int* redirect = nullptr;
  apr_dbd_results_t** results = nullptr;
  apr_dbd_t* conn = nullptr; /* stored in a result set */
};

// Reads the Response document of a reply with the given token. Returns 0
// when the document was read (*out.rc then tells the outcome, with the
// failure text in `error`), or a failure status with its text in `error`:
// 12 no parser or memory, the parser's status for a document that is not
// well-formed, 20014 a root that is not Response.
int read_response(apr_pool_t* pool, const char* data, size_t size, int token, const ResponseOut& out, char* error,
                  size_t error_size);

}  // namespace persist

#endif
