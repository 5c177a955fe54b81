/*
 * The XML text builder: elements are opened, given attributes and text, and
 * closed, and the builder writes indented, escaped text into one growing
 * buffer. There is no document tree; only the names of the open elements
 * are remembered (at most 256 enclosing elements plus the current one).
 *
 * Return codes of the operations: 0 done; 1 a required argument is NULL;
 * 2 the operation does not fit the builder's state (no current element,
 * attributes after content, more than 256 enclosing elements); 3 no memory
 * (for a name copy, or for the text once it can no longer grow: from then on
 * every writing operation returns 3 and writes nothing); 4 the text holds
 * bytes that XML cannot carry (XMLSTR_REFUSED, below).
 *
 * A builder belongs to one thread at a time; it has no lock. Element and
 * attribute names are written as given (the caller passes valid names);
 * attribute values, text and comments are escaped so that a reader gives
 * back the very bytes written: & < > " ' as entities, and carriage return
 * ("&#13;") everywhere, tab and line feed ("&#9;", "&#10;") in attribute
 * values, where a reader would turn them into other characters. Text is
 * UTF-8; a text that XML 1.0 cannot carry at all (a control byte other than
 * tab, line feed and carriage return, a byte sequence that is not UTF-8, a
 * surrogate, U+FFFE or U+FFFF) is refused: the operation writes nothing,
 * logs an ERROR line naming the byte and its offset and returns 4, and
 * xmlstr_getBuffer returns 4 too, so that the document is never malformed
 * and a missing text never goes unnoticed.
 */
#ifndef KITBAG_XMLSTR_H
#define KITBAG_XMLSTR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XMLSTR_INITIAL_CAPACITY 2048
#define XMLSTR_MAX_DEPTH 256
#define XMLSTR_REFUSED 4

/* The builder. Its fields belong to the xmlstr_ functions; read them only
 * through those. */
typedef struct xmlstr {
  const char* file; /* creator's source file and line, for every allocation */
  int line;
  char* buffer; /* tracked block; text not NUL-terminated while building */
  uint32_t capacity;
  uint32_t length;
  const char* indent; /* "\t" at creation; the caller's text, not a copy */
  uint32_t indentlen;
  int32_t current;   /* offset in `names` of the current element's name, or -1 */
  uint16_t content;  /* the current element's start tag was closed by content */
  uint16_t failed;   /* the text could not grow; writing has stopped */
  uint16_t refused;  /* a text was refused (code 4) */
  uint32_t stack[XMLSTR_MAX_DEPTH]; /* offsets in `names` of the enclosing elements */
  int32_t depth;
  char* names; /* copies of the open elements' names, NUL-separated, innermost last */
  uint32_t namescap;
  uint32_t namesused;
} xmlstr;

/* A new builder whose buffer starts with 2048 bytes, or NULL when memory is
 * short or XML cannot carry the encoding's text. With an encoding the text starts with
 * <?xml version="1.0" encoding="..."?> and a newline (the encoding escaped).
 * file and line name the creator in every allocation and in the
 * out-of-memory message. The caller owns the builder; xmlstr_destroy. */
xmlstr* xmlstr_new(const char* encoding, const char* file, int line);

/* Releases the buffer, the name copies and the builder. 0, or 1 for NULL. */
int xmlstr_destroy(xmlstr* builder);

/* Sets the text written once per enclosing level at the start of a line;
 * kept, not copied, so it must outlive the builder. 0, or 1 for NULL. */
int xmlstr_setIdentation(xmlstr* builder, const char* text);

/* Opens an element inside the current one (closing the current start tag).
 * 0; 1 for a NULL argument; 2 with 256 enclosing elements already; 3 when
 * the name cannot be copied. On 1 to 3 the text is unchanged. */
int xmlstr_addTag(xmlstr* builder, const char* name);

/* Adds name="value" (value escaped) to the current start tag. 0; 1 for a
 * NULL argument; 2 with no current element or after its content began; 4
 * for a value XML cannot carry. */
int xmlstr_addAttribute(xmlstr* builder, const char* name, const char* value);
/* The value in decimal, then as xmlstr_addAttribute. */
int xmlstr_addAttributeInt(xmlstr* builder, const char* name, int32_t value);
int xmlstr_addAttributeInt64(xmlstr* builder, const char* name, int64_t value);

/* Escaped text content of the current element; several calls append.
 * 0; 1 for NULL; 2 with no current element; 4 for a text XML cannot carry. */
int xmlstr_addValue(xmlstr* builder, const char* text);

/* Text content as a CDATA section; a "]]>" inside the text splits the
 * section, and a carriage return goes between two sections as "&#13;", so
 * that the text comes out whole. 0; 1 for NULL; 2 with no current element;
 * 4 for a text XML cannot carry. */
int xmlstr_addCdataValue(xmlstr* builder, const char* text);

/* A comment line (text escaped). Inside an element that element becomes an
 * enclosing one. "--" in the text is written "- -" and a final "-" is
 * followed by a blank, so the comment stays well-formed. 0; 1 for NULL; 2
 * with 256 enclosing elements already; 4 for a text XML cannot carry. */
int xmlstr_addComment(xmlstr* builder, const char* text);

/* Text appended unchanged inside the current element (which stays current
 * and takes no more attributes). 0, or 1 for NULL. */
int xmlstr_addRawXml(xmlstr* builder, const char* text);

/* Bytes appended unchanged; nothing else changes. 0, or 1 for NULL. */
int xmlstr_addRawData(xmlstr* builder, const void* bytes, size_t count);

/* Closes the innermost open element ("/>" when it has neither text nor
 * children); with none open, or a NULL builder, it does nothing. 0, or 3
 * after an out-of-memory failure (the text then ends before the tag). */
int xmlstr_closeTag(xmlstr* builder);

/* Opens the element, adds the text when it is not NULL, and closes it.
 * The first failing step's code, else 0; after a failure the element stays
 * open. */
int xmlstr_addValueTag(xmlstr* builder, const char* name, const char* text);

/* Closes everything that is open (nothing for a NULL builder). 0, or 3
 * after an out-of-memory failure. */
int xmlstr_closeAllTags(xmlstr* builder);

/* Closes everything, NUL-terminates and hands out the text and, when
 * `length` is not NULL, its length. The text stays the builder's: valid
 * until the next operation on the builder or xmlstr_destroy. 0; 1 for a
 * NULL builder or text pointer (nothing handed out); 3 after an
 * out-of-memory failure, with the text written before it; 4 when a text
 * was refused, with the (well-formed) text without it. */
int xmlstr_getBuffer(xmlstr* builder, char** text, uint32_t* length);

/* The builder's escape, for XML text written outside a builder. `which` is
 * a set of flags: XMLSTR_ESCAPE_MARKUP (& < > and carriage return only,
 * always escaped), XMLSTR_ESCAPE_QUOT (also "), XMLSTR_ESCAPE_APOS (also '),
 * XMLSTR_ESCAPE_ATTR (the text is an attribute value: also tab and line
 * feed); XMLSTR_ESCAPE_ALL is what the builder writes for text, with
 * XMLSTR_ESCAPE_ATTR for attribute values. */
#define XMLSTR_ESCAPE_MARKUP 0
#define XMLSTR_ESCAPE_QUOT 1
#define XMLSTR_ESCAPE_APOS 2
#define XMLSTR_ESCAPE_ATTR 4
#define XMLSTR_ESCAPE_ALL (XMLSTR_ESCAPE_QUOT | XMLSTR_ESCAPE_APOS)
/* xmlstr_escape's result for a text that XML cannot carry. */
#define XMLSTR_ESCAPE_UNFIT ((size_t)-1)

/* Writes the escaped form of the `length` bytes of `text` into `out` as
 * snprintf does: at most capacity - 1 bytes and a terminating NUL (nothing
 * when capacity is 0), never cutting an entity. Returns the length of the
 * whole escaped text (without the NUL); a result >= capacity means it was
 * cut. A text that XML cannot carry (see above) gives XMLSTR_ESCAPE_UNFIT
 * and an empty `out`. `text` may be NULL when length is 0, `out` when
 * capacity is 0. Any thread; allocates nothing; logs nothing. */
size_t xmlstr_escape(char* out, size_t capacity, const char* text, size_t length, int which);

#ifdef __cplusplus
}
#endif

#endif
