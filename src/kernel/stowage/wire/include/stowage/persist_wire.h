/*
 * The persistence protocol, written down once: the Request document a
 * component sends to the persistence service, the Response document it gets
 * back, the buffer the service hands an agent over its queue (and the
 * answer the agent returns), and the answer to TK_PERSIST_GETINSTNBR. Its
 * writers and readers (the "stowage" driver, the persistence component, its
 * agent, the sale control component and the test fakes) take every name and
 * layout from here.
 *
 * Request (the elements the service and its agent read; the driver writes
 * one per line, four blanks in front, joined by "\n", no final line feed):
 *
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <Request>
 *       <STMT>SELECT 1</STMT>
 *       <PROCNAME>name</PROCNAME>
 *       <PROCPARAM name="p">value</PROCPARAM>
 *       <CONNID>36-character id of a pinned connection</CONNID>
 *       <MODE>transaction mode (pinning a connection)</MODE>
 *       <INSTANCE>0</INSTANCE>
 *       <TIMEOUT>10000</TIMEOUT>
 *       <COMPONENT>name.(pid:0xTID)</COMPONENT>
 *   </Request>
 *
 * Response (written by the agent; see scullery/response.h for its forms):
 *
 *   <Response rc="0" nRows="1">            also redirect="n" when given
 *     <Header><ColProp nm="a" tp="3"/></Header>
 *     <R><C>x</C><C NULL="1"/></R>
 *     <Output><... nm="name">value</...></Output>   a procedure's outputs
 *   </Response>
 *
 * Agent buffer (request queue), NUL-separated texts, each with its NUL:
 *
 *   request id NUL token name NUL seconds NUL milliseconds NUL Request NUL
 *   [requester's host NUL]
 *
 * The sixth text tells where the requester runs: kAgentLocalRequester when
 * the bus request came from this machine (its process id, in the Request's
 * COMPONENT, can then be asked of the kernel), otherwise the sender's
 * address as the bus gave it; a buffer without it says nothing about the
 * requester's place.
 *
 * and the agent's answer (response queue): the same four texts, then the
 * Response document and its NUL. A reader splits at most kAgentTextsMost
 * texts and needs kAgentTexts.
 *
 * TK_PERSIST_GETINSTNBR's answer (FM_PARAM): the number of instances, then
 * optionally one text per instance naming the instance it maps to.
 *
 * The Request writer's functions never throw; the others throw
 * std::bad_alloc. Any thread.
 */
#ifndef STOWAGE_PERSIST_WIRE_H
#define STOWAGE_PERSIST_WIRE_H

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace persist {

// ---- element and attribute names ----

// The Request document.
inline constexpr char kRequest[] = "Request";
inline constexpr char kStmt[] = "STMT";
inline constexpr char kConnId[] = "CONNID";
inline constexpr char kMode[] = "MODE";  // of a connection pinned by TK_PERSIST_CONNALLOC
inline constexpr char kTimeout[] = "TIMEOUT";
inline constexpr char kComponent[] = "COMPONENT";
inline constexpr char kInstance[] = "INSTANCE";
inline constexpr char kProcName[] = "PROCNAME";
inline constexpr char kProcParam[] = "PROCPARAM";
inline constexpr char kProcParamName[] = "name";  // attribute of PROCPARAM

// The Response document.
inline constexpr char kResponse[] = "Response";
inline constexpr char kRc[] = "rc";
inline constexpr char kRows[] = "nRows";
inline constexpr char kRedirect[] = "redirect";
inline constexpr char kHeader[] = "Header";
inline constexpr char kColumn[] = "ColProp";
inline constexpr char kColumnName[] = "nm";  // also the name of an Output value
inline constexpr char kColumnType[] = "tp";
inline constexpr char kRow[] = "R";
inline constexpr char kCell[] = "C";
inline constexpr char kNull[] = "NULL";  // attribute of a cell: "1" for a NULL value
inline constexpr char kOutput[] = "Output";

// The declaration both documents begin with.
inline constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// ---- the Request writer ----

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

// ---- the agent buffer ----

// The texts of an agent buffer, in order.
enum AgentText : size_t { kAgentId, kAgentToken, kAgentSeconds, kAgentMilliseconds, kAgentDocument, kAgentRequesterHost };
// The requester's host of a request from this machine.
inline constexpr const char* kAgentLocalRequester = "local";
// Texts a buffer needs, and how many a reader splits at most.
inline constexpr size_t kAgentTexts = 5;
inline constexpr size_t kAgentTextsMost = 10;

// The four texts before the document, each followed by its NUL; the writer
// appends the document and one NUL.
std::string agent_head(std::string_view id, std::string_view token, std::string_view seconds,
                       std::string_view milliseconds);
// A whole request buffer; the document is cut at its first NUL.
std::string agent_buffer(std::string_view id, std::string_view token, std::string_view seconds,
                         std::string_view milliseconds, std::string_view document);
// The buffer split at its NUL bytes into at most `most` texts, never past
// its end: a text starts at offset 0 and after every NUL before the end
// (so a final NUL starts no text); the last text may end at the end
// without a NUL.
std::vector<std::string_view> agent_texts(std::string_view buffer, size_t most = kAgentTextsMost);

// ---- TK_PERSIST_GETINSTNBR ----

struct InstanceCount {
  int count = 0;            // the first text, as atoi reads it
  std::vector<int> listed;  // each further text, as atoi reads it
};
// The answer's data: the count, then each listed instance, NUL-separated
// (no NUL after the last).
std::string instance_count_answer(const InstanceCount& answer);
// Reads the answer's texts (a text starts at offset 0 and after every NUL
// before the end, as MB_Data2Param splits).
InstanceCount read_instance_count(std::string_view data);

}  // namespace persist

#endif
