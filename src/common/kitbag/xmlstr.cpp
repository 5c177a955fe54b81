/*
 * The XML text builder (see kitbag/xmlstr.h). Text goes into one tracked
 * buffer that grows to "new bytes + twice the old capacity"; the allocation
 * always keeps one byte past the capacity, so the text can be terminated
 * even after growth has failed. The names of the open elements are copied
 * into a second tracked buffer used as a stack (elements close in reverse
 * order of opening), so opening an element costs no allocation once that
 * buffer has grown to the document's deepest path.
 *
 * When the text cannot grow, the FATAL line "OUT OF MEMORY appending to XML
 * string created by [file:line]" is logged once, the text keeps what was
 * written before, and every later writing operation returns 3.
 */
#include "kitbag/xmlstr.h"

#include <apr.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"

namespace {

constexpr uint32_t kMaxCapacity = UINT32_MAX - 1;  // one byte stays for the terminator
constexpr uint32_t kInitialNames = 256;
constexpr int kDone = 0, kNullArgument = 1, kBadState = 2, kNoMemory = 3;

constexpr int kRefused = 4;

// What the builder writes for attribute values and for text.
constexpr int kAttributeEscape = XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR;
constexpr int kTextEscape = XMLSTR_ESCAPE_ALL;

// Entity or character reference for each byte that may need one, else
// empty; which of them apply depends on the flags (entity_for).
constexpr std::array<std::string_view, 256> make_entities() {
  std::array<std::string_view, 256> e{};
  e['&'] = "&amp;";
  e['<'] = "&lt;";
  e['>'] = "&gt;";
  e['"'] = "&quot;";
  e['\''] = "&apos;";
  e['\t'] = "&#9;";
  e['\n'] = "&#10;";
  e['\r'] = "&#13;";
  return e;
}
constexpr auto kEntities = make_entities();
constexpr size_t kLongestEntity = 6;

// The entity for the byte under the chosen flags, else empty. Carriage
// return always: every reader turns it into a line feed.
inline std::string_view entity_for(unsigned char c, int which) {
  const std::string_view entity = kEntities[c];
  if (entity.empty()) [[likely]]
    return entity;
  switch (c) {
    case '"': return (which & XMLSTR_ESCAPE_QUOT) ? entity : std::string_view{};
    case '\'': return (which & XMLSTR_ESCAPE_APOS) ? entity : std::string_view{};
    case '\t':
    case '\n': return (which & XMLSTR_ESCAPE_ATTR) ? entity : std::string_view{};
    default: return entity;
  }
}

// Writes the escaped bytes at d, which has room for kLongestEntity bytes per
// input byte; returns the end.
inline char* escape_into(char* d, const char* s, size_t n, int which) {
  for (size_t i = 0; i < n; ++i) {
    const std::string_view entity = entity_for(static_cast<unsigned char>(s[i]), which);
    if (entity.empty()) [[likely]] {
      *d++ = s[i];
      continue;
    }
    std::memcpy(d, entity.data(), entity.size());
    d += entity.size();
  }
  return d;
}

// Length of the UTF-8 sequence that starts at text[i] when it is complete,
// shortest and encodes a character XML allows (no surrogate, no U+FFFE or
// U+FFFF, nothing above U+10FFFF); 0 otherwise.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const auto follows = [](unsigned c, unsigned low = 0x80, unsigned high = 0xBF) { return c >= low && c <= high; };
  const unsigned lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    if (!follows(at(1), low, high) || !follows(at(2))) return 0;
    if (lead == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return follows(at(1), low, high) && follows(at(2)) && follows(at(3)) ? 4 : 0;
  }
  return 0;
}

void out_of_memory(xmlstr* b) {
  if (!b->failed) {
    sys_logimpl(SYS_LOG_FATAL, "ensure_capacity", __FILE__, __LINE__,
                "OUT OF MEMORY appending to XML string created by [%s:%d]", b->file, b->line);
  }
  b->failed = 1;
}

// Moves the text into a block of `capacity` (+1) bytes. The old block is
// kept when the new one cannot be had.
bool resize_text(xmlstr* b, uint64_t capacity) {
  auto* grown = static_cast<char*>(sys_memcalloc(static_cast<size_t>(capacity) + 1, nullptr, b->file, b->line));
  if (!grown) {
    out_of_memory(b);
    return false;
  }
  if (b->length) std::memcpy(grown, b->buffer, b->length);
  sys_memrelease(b->buffer, nullptr, b->file, b->line);
  b->buffer = grown;
  b->capacity = static_cast<uint32_t>(capacity);
  return true;
}

[[gnu::noinline]] bool grow(xmlstr* b, size_t extra) {
  if (b->failed) return false;
  if (extra > kMaxCapacity || uint64_t{b->length} + extra > kMaxCapacity) {
    out_of_memory(b);
    return false;
  }
  uint64_t capacity = uint64_t{extra} + 2 * uint64_t{b->capacity};
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  return resize_text(b, capacity);
}

inline bool put(xmlstr* b, const char* p, size_t n) {
  if (n > b->capacity - b->length) [[unlikely]] {
    if (!grow(b, n)) return false;
  }
  if (n) std::memcpy(b->buffer + b->length, p, n);
  b->length += static_cast<uint32_t>(n);
  return true;
}

inline bool put(xmlstr* b, std::string_view s) { return put(b, s.data(), s.size()); }

inline bool put(xmlstr* b, char c) {
  if (b->length == b->capacity) [[unlikely]] {
    if (!grow(b, 1)) return false;
  }
  b->buffer[b->length++] = c;
  return true;
}

// Text escaped under the flags, piece by piece.
bool put_escaped(xmlstr* b, std::string_view text, int which) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = entity_for(static_cast<unsigned char>(text[i]), which);
    if (entity.empty()) [[likely]]
      continue;
    if (!put(b, text.substr(run, i - run)) || !put(b, entity)) return false;
    run = i + 1;
  }
  return put(b, text.substr(run));
}

// Comment text: escaped as text, with a blank between two hyphens and after
// a final hyphen, since a comment may not contain "--" nor end in "-".
bool put_comment_text(xmlstr* b, std::string_view text) {
  char previous = '\0';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); previous = text[i], ++i) {
    const std::string_view entity = entity_for(static_cast<unsigned char>(text[i]), kTextEscape);
    if (!entity.empty()) {
      if (!put(b, text.substr(run, i - run)) || !put(b, entity)) return false;
      run = i + 1;
    } else if (text[i] == '-' && previous == '-') {
      if (!put(b, text.substr(run, i - run)) || !put(b, ' ')) return false;
      run = i;
    }
  }
  if (!put(b, text.substr(run))) return false;
  return previous == '-' ? put(b, ' ') : true;
}

// CDATA text. The section is split after "]]" wherever "]]>" occurs, so that
// it cannot end early ("]]>" is written "]]]]><![CDATA[>"), and around each
// carriage return, which goes between two sections as "&#13;" (inside a
// section a reader would turn it into a line feed).
bool put_cdata(xmlstr* b, std::string_view text) {
  if (!put(b, "<![CDATA[")) return false;
  for (;;) {
    const size_t end = text.find("]]>");
    const size_t cr = text.find('\r');
    if (end == std::string_view::npos && cr == std::string_view::npos) break;
    if (cr < end) {
      if (!put(b, text.substr(0, cr)) || !put(b, "]]>&#13;<![CDATA[")) return false;
      text.remove_prefix(cr + 1);
    } else {
      if (!put(b, text.substr(0, end + 2)) || !put(b, "]]><![CDATA[")) return false;
      text.remove_prefix(end + 2);
    }
  }
  return put(b, text) && put(b, "]]>");
}

bool put_indent(xmlstr* b, int32_t levels) {
  for (int32_t i = 0; i < levels; ++i) {
    if (!put(b, b->indent, b->indentlen)) return false;
  }
  return true;
}

// The free room when it holds `worst` bytes, else NULL (then the caller
// writes piece by piece, growing as the plain append rules say).
inline char* room_for(xmlstr* b, uint64_t worst) {
  return worst <= uint64_t{b->capacity} - b->length ? b->buffer + b->length : nullptr;
}

inline void written_to(xmlstr* b, const char* end) { b->length = static_cast<uint32_t>(end - b->buffer); }

// Worst-case size of `n` bytes once escaped, saturated far above any text.
inline uint64_t escaped_worst(size_t n) {
  return n > (uint64_t{1} << 40) ? uint64_t{1} << 43 : uint64_t{n} * kLongestEntity;
}

// " name=\"value\"" with the value escaped when asked.
void put_attribute(xmlstr* b, const char* name, const char* value, size_t vlen, bool escape) {
  const size_t nlen = std::strlen(name);
  const uint64_t worst = 4 + uint64_t{nlen} + (escape ? escaped_worst(vlen) : vlen);
  if (char* d = room_for(b, worst)) [[likely]] {
    *d++ = ' ';
    std::memcpy(d, name, nlen);
    d += nlen;
    *d++ = '=';
    *d++ = '"';
    if (escape) {
      d = escape_into(d, value, vlen, kAttributeEscape);
    } else {
      std::memcpy(d, value, vlen);
      d += vlen;
    }
    *d++ = '"';
    written_to(b, d);
    return;
  }
  put(b, ' ');
  put(b, name, nlen);
  put(b, "=\"");
  if (escape) {
    put_escaped(b, std::string_view(value, vlen), kAttributeEscape);
  } else {
    put(b, value, vlen);
  }
  put(b, '"');
}

// Escaped text when it fits at once, else piece by piece.
void put_text(xmlstr* b, std::string_view text) {
  if (char* d = room_for(b, escaped_worst(text.size()))) [[likely]] {
    written_to(b, escape_into(d, text.data(), text.size(), kTextEscape));
    return;
  }
  put_escaped(b, text, kTextEscape);
}

// True when XML can carry the text; otherwise the ERROR line, the builder
// remembers the refusal and the caller writes nothing.
bool carried(xmlstr* b, std::string_view text, const char* function) {
  const size_t at = kitbag::xml_unfit_at(text);
  if (at == std::string_view::npos) [[likely]]
    return true;
  sys_logimpl(SYS_LOG_ERROR, function, __FILE__, __LINE__,
              "Text refused: byte 0x%02X at offset %" APR_SIZE_T_FMT
              " cannot be carried by XML (XML string created by [%s:%d])",
              static_cast<unsigned>(static_cast<unsigned char>(text[at])), static_cast<apr_size_t>(at), b->file,
              b->line);
  b->refused = 1;
  return false;
}

const char* name_at(const xmlstr* b, uint32_t offset) { return b->names + offset; }

// Room for one more name of `length` bytes (and its NUL) on the name stack.
bool reserve_name(xmlstr* b, size_t length) {
  const uint64_t needed = uint64_t{b->namesused} + length + 1;
  if (needed <= b->namescap) return true;
  if (needed > kMaxCapacity) return false;
  uint64_t capacity = 2 * uint64_t{b->namescap};
  if (capacity < needed) capacity = needed;
  if (capacity > kMaxCapacity) capacity = kMaxCapacity;
  auto* grown = static_cast<char*>(sys_memcalloc(static_cast<size_t>(capacity), nullptr, b->file, b->line));
  if (!grown) return false;
  if (b->namesused) std::memcpy(grown, b->names, b->namesused);
  sys_memrelease(b->names, nullptr, b->file, b->line);
  b->names = grown;
  b->namescap = static_cast<uint32_t>(capacity);
  return true;
}

// The current element becomes an enclosing one.
void push_current(xmlstr* b) {
  b->stack[b->depth++] = static_cast<uint32_t>(b->current);
  b->current = -1;
  b->content = 0;
}

int result(const xmlstr* b) { return b->failed ? kNoMemory : kDone; }

}  // namespace

size_t kitbag::xml_unfit_at(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) [[likely]] {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    const size_t length = c < 0x20 ? 0 : utf8_sequence(text, i);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

extern "C" xmlstr* xmlstr_new(const char* encoding, const char* file, int line) {
  auto* b = static_cast<xmlstr*>(sys_memcalloc(sizeof(xmlstr), nullptr, file, line));
  if (!b) return nullptr;
  b->file = file;
  b->line = line;
  b->buffer = static_cast<char*>(sys_memcalloc(XMLSTR_INITIAL_CAPACITY + 1, nullptr, file, line));
  b->names = static_cast<char*>(sys_memcalloc(kInitialNames, nullptr, file, line));
  if (!b->buffer || !b->names || (encoding && !carried(b, encoding, "xmlstr_new"))) {
    sys_memrelease(b->buffer, nullptr, file, line);
    sys_memrelease(b->names, nullptr, file, line);
    sys_memrelease(b, nullptr, file, line);
    return nullptr;
  }
  b->capacity = XMLSTR_INITIAL_CAPACITY;
  b->namescap = kInitialNames;
  b->indent = "\t";
  b->indentlen = 1;
  b->current = -1;
  if (encoding) {
    put(b, "<?xml version=\"1.0\" encoding=\"");
    put_escaped(b, encoding, kAttributeEscape);
    put(b, "\"?>\n");
  }
  return b;
}

extern "C" int xmlstr_destroy(xmlstr* b) {
  if (!b) return kNullArgument;
  sys_memrelease(b->buffer, nullptr, b->file, b->line);
  sys_memrelease(b->names, nullptr, b->file, b->line);
  sys_memrelease(b, nullptr, b->file, b->line);
  return kDone;
}

extern "C" int xmlstr_setIdentation(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  const size_t length = std::strlen(text);
  b->indent = text;
  b->indentlen = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  return kDone;
}

extern "C" int xmlstr_addTag(xmlstr* b, const char* name) {
  if (!b || !name) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current >= 0 && b->depth >= XMLSTR_MAX_DEPTH) return kBadState;
  const size_t length = std::strlen(name);
  if (!reserve_name(b, length)) return kNoMemory;
  if (b->current >= 0) {
    if (!b->content) put(b, ">\n");
    push_current(b);
  }
  b->current = static_cast<int32_t>(b->namesused);
  std::memcpy(b->names + b->namesused, name, length + 1);
  b->namesused += static_cast<uint32_t>(length + 1);
  b->content = 0;
  const uint64_t indent = uint64_t{b->indentlen} * static_cast<uint32_t>(b->depth);
  if (char* d = room_for(b, indent + 1 + length)) [[likely]] {
    if (b->indentlen == 1) {
      std::memset(d, b->indent[0], static_cast<size_t>(indent));
      d += indent;
    } else {
      for (int32_t i = 0; i < b->depth; ++i, d += b->indentlen) std::memcpy(d, b->indent, b->indentlen);
    }
    *d++ = '<';
    std::memcpy(d, name, length);
    written_to(b, d + length);
    return result(b);
  }
  put_indent(b, b->depth);
  put(b, '<');
  put(b, name, length);
  return result(b);
}

extern "C" int xmlstr_addAttribute(xmlstr* b, const char* name, const char* value) {
  if (!b || !name || !value) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current < 0 || b->content) return kBadState;
  const size_t length = std::strlen(value);
  if (!carried(b, std::string_view(value, length), "xmlstr_addAttribute")) return kRefused;
  put_attribute(b, name, value, length, true);
  return result(b);
}

extern "C" int xmlstr_addAttributeInt(xmlstr* b, const char* name, int32_t value) {
  return xmlstr_addAttributeInt64(b, name, value);
}

extern "C" int xmlstr_addAttributeInt64(xmlstr* b, const char* name, int64_t value) {
  if (!b || !name) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current < 0 || b->content) return kBadState;
  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 characters hold every 64-bit value
  put_attribute(b, name, digits.data(), static_cast<size_t>(end - digits.data()), false);
  return result(b);
}

extern "C" int xmlstr_addValue(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current < 0) return kBadState;
  const std::string_view value(text);
  if (!carried(b, value, "xmlstr_addValue")) return kRefused;
  if (!b->content) put(b, '>');
  put_text(b, value);
  b->content = 1;
  return result(b);
}

extern "C" int xmlstr_addCdataValue(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current < 0) return kBadState;
  const std::string_view value(text);
  if (!carried(b, value, "xmlstr_addCdataValue")) return kRefused;
  if (!b->content) put(b, '>');
  put_cdata(b, value);
  b->content = 1;
  return result(b);
}

extern "C" int xmlstr_addComment(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current >= 0 && b->depth >= XMLSTR_MAX_DEPTH) return kBadState;
  const std::string_view value(text);
  if (!carried(b, value, "xmlstr_addComment")) return kRefused;
  if (b->current >= 0) {
    if (!b->content) put(b, '>');
    put(b, '\n');
    push_current(b);
  }
  put_indent(b, b->depth);
  put(b, "<!--");
  put_comment_text(b, value);
  put(b, "-->\n");
  return result(b);
}

extern "C" int xmlstr_addRawXml(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current >= 0 && !b->content) {
    put(b, ">\n");
    b->content = 1;
  }
  put(b, std::string_view(text));
  return result(b);
}

extern "C" int xmlstr_addRawData(xmlstr* b, const void* bytes, size_t count) {
  if (!b || !bytes) return kNullArgument;
  if (b->failed) return kNoMemory;
  put(b, static_cast<const char*>(bytes), count);
  return result(b);
}

extern "C" int xmlstr_closeTag(xmlstr* b) {
  if (!b) return kDone;  // nothing is open
  if (b->failed) return kNoMemory;
  if (b->current >= 0) {
    const auto offset = static_cast<uint32_t>(b->current);
    if (b->content) {
      put(b, "</");
      put(b, std::string_view(name_at(b, offset)));
      put(b, ">\n");
    } else {
      put(b, "/>\n");
    }
    b->namesused = offset;
    b->current = -1;
  } else if (b->depth > 0) {
    const uint32_t offset = b->stack[--b->depth];
    put_indent(b, b->depth);
    put(b, "</");
    put(b, std::string_view(name_at(b, offset)));
    put(b, ">\n");
    b->namesused = offset;
  }
  b->content = 0;
  return result(b);
}

extern "C" int xmlstr_addValueTag(xmlstr* b, const char* name, const char* text) {
  int rc = xmlstr_addTag(b, name);
  if (rc != kDone) return rc;
  if (text && (rc = xmlstr_addValue(b, text)) != kDone) return rc;
  return xmlstr_closeTag(b);
}

extern "C" int xmlstr_closeAllTags(xmlstr* b) {
  if (!b) return kDone;  // nothing is open
  while ((b->current >= 0 || b->depth > 0) && !b->failed) xmlstr_closeTag(b);
  return result(b);
}

extern "C" int xmlstr_getBuffer(xmlstr* b, char** text, uint32_t* length) {
  if (!b || !text) return kNullArgument;
  xmlstr_closeAllTags(b);
  if (b->length == b->capacity && !b->failed && b->capacity < kMaxCapacity) {
    uint64_t capacity = 2 * uint64_t{b->capacity} + 1;
    resize_text(b, capacity > kMaxCapacity ? kMaxCapacity : capacity);
  }
  b->buffer[b->length] = '\0';  // the allocation always has this byte
  *text = b->buffer;
  if (length) *length = b->length;
  if (b->failed) return kNoMemory;
  return b->refused ? kRefused : kDone;
}

extern "C" size_t xmlstr_escape(char* out, size_t capacity, const char* text, size_t length, int which) {
  if (capacity > 0) out[0] = '\0';
  const std::string_view input(text, length);
  if (kitbag::xml_unfit_at(input) != std::string_view::npos) return XMLSTR_ESCAPE_UNFIT;
  size_t total = 0;  // length of the whole escaped text
  size_t written = 0;
  bool cut = false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece = entity_for(c, which);
    if (piece.empty()) piece = std::string_view(&text[i], 1);
    total += piece.size();
    if (cut || capacity == 0) continue;
    if (written + piece.size() > capacity - 1) {
      cut = true;
      continue;
    }
    std::memcpy(out + written, piece.data(), piece.size());
    written += piece.size();
  }
  if (capacity > 0) out[written] = '\0';
  return total;
}

bool kitbag::xml_escape_append(std::string& out, std::string_view text, int which) {
  if (xml_unfit_at(text) != std::string_view::npos) return false;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view entity = entity_for(static_cast<unsigned char>(text[i]), which);
    if (entity.empty()) [[likely]]
      continue;
    out.append(text, run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text, run, std::string_view::npos);
  return true;
}

std::string kitbag::xml_escaped(std::string_view text, int which) {
  std::string out;
  if (!xml_escape_append(out, text, which)) throw XmlTextError(xml_unfit_at(text));
  return out;
}
