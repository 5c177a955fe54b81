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

// Entity for each byte that needs one, else empty.
constexpr std::array<std::string_view, 256> make_entities() {
  std::array<std::string_view, 256> e{};
  e['&'] = "&amp;";
  e['<'] = "&lt;";
  e['>'] = "&gt;";
  e['"'] = "&quot;";
  e['\''] = "&apos;";
  return e;
}
constexpr auto kEntities = make_entities();

constexpr std::array<bool, 256> make_escaped() {
  std::array<bool, 256> e{};
  for (int c : {'&', '<', '>', '"', '\''}) e[static_cast<size_t>(c)] = true;
  return e;
}
constexpr auto kEscaped = make_escaped();
constexpr size_t kLongestEntity = 6;

// Writes the escaped bytes at d, which has room for kLongestEntity bytes per
// input byte; returns the end.
inline char* escape_into(char* d, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (!kEscaped[static_cast<unsigned char>(c)]) [[likely]] {
      *d++ = c;
      continue;
    }
    switch (c) {
      case '&': std::memcpy(d, "&amp;", 5), d += 5; break;
      case '<': std::memcpy(d, "&lt;", 4), d += 4; break;
      case '>': std::memcpy(d, "&gt;", 4), d += 4; break;
      case '"': std::memcpy(d, "&quot;", 6), d += 6; break;
      default: std::memcpy(d, "&apos;", 6), d += 6; break;
    }
  }
  return d;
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

// Text with the five special characters replaced by their entities.
bool put_escaped(xmlstr* b, const char* text) {
  const char* run = text;
  const char* p = text;
  for (; *p; ++p) {
    const std::string_view entity = kEntities[static_cast<unsigned char>(*p)];
    if (entity.empty()) [[likely]]
      continue;
    if (!put(b, run, static_cast<size_t>(p - run)) || !put(b, entity)) return false;
    run = p + 1;
  }
  return put(b, run, static_cast<size_t>(p - run));
}

// Comment text: escaped, with a blank between two hyphens and after a final
// hyphen, since a comment may not contain "--" nor end in "-".
bool put_comment_text(xmlstr* b, const char* text) {
  char previous = '\0';
  const char* run = text;
  const char* p = text;
  for (; *p; previous = *p, ++p) {
    const std::string_view entity = kEntities[static_cast<unsigned char>(*p)];
    if (!entity.empty()) {
      if (!put(b, run, static_cast<size_t>(p - run)) || !put(b, entity)) return false;
      run = p + 1;
    } else if (*p == '-' && previous == '-') {
      if (!put(b, run, static_cast<size_t>(p - run)) || !put(b, ' ')) return false;
      run = p;
    }
  }
  if (!put(b, run, static_cast<size_t>(p - run))) return false;
  return previous == '-' ? put(b, ' ') : true;
}

// CDATA text, split after "]]" wherever "]]>" occurs so that the section
// cannot end early: "]]>" is written "]]]]><![CDATA[>".
bool put_cdata(xmlstr* b, std::string_view text) {
  if (!put(b, "<![CDATA[")) return false;
  size_t at;
  while ((at = text.find("]]>")) != std::string_view::npos) {
    if (!put(b, text.substr(0, at + 2)) || !put(b, "]]><![CDATA[")) return false;
    text.remove_prefix(at + 2);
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
      d = escape_into(d, value, vlen);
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
    put_escaped(b, value);
  } else {
    put(b, value, vlen);
  }
  put(b, '"');
}

// Escaped text when it fits at once, else piece by piece.
void put_text(xmlstr* b, const char* text) {
  const size_t n = std::strlen(text);
  if (char* d = room_for(b, escaped_worst(n))) [[likely]] {
    written_to(b, escape_into(d, text, n));
    return;
  }
  put_escaped(b, text);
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

extern "C" xmlstr* xmlstr_new(const char* encoding, const char* file, int line) {
  auto* b = static_cast<xmlstr*>(sys_memcalloc(sizeof(xmlstr), nullptr, file, line));
  if (!b) return nullptr;
  b->file = file;
  b->line = line;
  b->buffer = static_cast<char*>(sys_memcalloc(XMLSTR_INITIAL_CAPACITY + 1, nullptr, file, line));
  b->names = static_cast<char*>(sys_memcalloc(kInitialNames, nullptr, file, line));
  if (!b->buffer || !b->names) {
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
    put_escaped(b, encoding);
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
  put_attribute(b, name, value, std::strlen(value), true);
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
  if (!b->content) put(b, '>');
  put_text(b, text);
  b->content = 1;
  return result(b);
}

extern "C" int xmlstr_addCdataValue(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current < 0) return kBadState;
  if (!b->content) put(b, '>');
  put_cdata(b, text);
  b->content = 1;
  return result(b);
}

extern "C" int xmlstr_addComment(xmlstr* b, const char* text) {
  if (!b || !text) return kNullArgument;
  if (b->failed) return kNoMemory;
  if (b->current >= 0) {
    if (b->depth >= XMLSTR_MAX_DEPTH) return kBadState;
    if (!b->content) put(b, '>');
    put(b, '\n');
    push_current(b);
  }
  put_indent(b, b->depth);
  put(b, "<!--");
  put_comment_text(b, text);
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
  if (!b) return kNullArgument;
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
  if (!b) return kNullArgument;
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
  return result(b);
}

namespace {

// The builder's entity for the byte under the chosen flags, else empty.
inline std::string_view entity_for(unsigned char c, int which) {
  const std::string_view entity = kEntities[c];
  if (entity.empty()) [[likely]]
    return entity;
  if (c == '"' && !(which & XMLSTR_ESCAPE_QUOT)) return {};
  if (c == '\'' && !(which & XMLSTR_ESCAPE_APOS)) return {};
  return entity;
}

}  // namespace

extern "C" size_t xmlstr_escape(char* out, size_t capacity, const char* text, size_t length, int which) {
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

void kitbag::xml_escape_append(std::string& out, std::string_view text, int which) {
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
}
