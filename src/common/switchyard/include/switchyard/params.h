/*
 * Message formats and the parameter list format FM_PARAM.
 *
 * The format code travels in every frame header and tells the receiver how
 * the payload is laid out; the bus carries it and never checks it against
 * the payload. An FM_PARAM payload is a sequence of texts, each ended by one
 * NUL byte; its size may or may not count the last NUL, because every
 * payload the bus hands out is followed by a NUL in memory.
 *
 * The functions below work on the caller's buffers only; any thread may
 * call them.
 */
#ifndef SWITCHYARD_PARAMS_H
#define SWITCHYARD_PARAMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes of the frame header. The processes of this tree put
 * FM_XML, FM_PARAM, FM_STRING and FM_STR_ARRAY_PIPE on the wire. */
enum MB_Format {
  FM_UNDEFINED = 0,      /* none or unspecified (the empty acknowledgement) */
  FM_XML = 1,            /* XML text */
  FM_PARAM = 2,          /* parameter list */
  FM_ADDR_PORT = 3,      /* address and port */
  FM_INT32 = 4,          /* 32-bit integer */
  FM_INT64 = 5,          /* 64-bit integer */
  FM_STRING = 6,         /* one text */
  FM_STR_ARRAY_PIPE = 7, /* texts joined by "|" */
  FM_IMG_JPG = 8,        /* JPEG image */
  FM_IMG_PNG = 9,        /* PNG image */
  FM_IMG_GIF = 10,       /* GIF image */
  FM_PDF = 11            /* PDF document */
};

/* Longest text that MB_Param2Data packs; longer texts are cut. */
#define MB_PARAM_TEXT_MAX 511

/*
 * Splits an FM_PARAM payload in place.
 * In: `size` payload bytes at `data` (which must be followed by a NUL in
 * memory when the size does not count the last terminator), *count the
 * capacity of `array`. A text starts at offset 0 and after every NUL inside
 * the counted size; texts are taken in order until the capacity is reached.
 * Out: array[i] points into data at the i-th text; *count and the result
 * are the number of texts found; every slot from there up to the capacity
 * is set to NULL. A size or capacity of 0 or less finds nothing; NULL data
 * or array find nothing either (the slots are cleared when array is given).
 * Nothing is allocated; the slots stay valid as long as data does.
 */
int32_t MB_Data2ParamEx(int32_t size, char* data, int32_t* count, char** array);

/*
 * Splits like MB_Data2ParamEx into an array it allocates with the tracked
 * allocator under the caller's file and line: the capacity is 1 plus the
 * number of NUL bytes among the first `size` bytes, and the array has one
 * slot more, so it always ends with a NULL slot. *count receives the number
 * of texts. Returns the array, which the caller frees with sys_memrelease
 * (the texts stay inside data, which must outlive the array's use), or NULL
 * with *count 0 after the ERROR line "Out-of-memory".
 */
char** _MB_Data2Param(int32_t size, char* data, int32_t* count, const char* file, int line);

/*
 * Packs `count` texts into `buffer`, each followed by one NUL.
 * In: *size the capacity of buffer. Each text is first cut to its first
 * MB_PARAM_TEXT_MAX characters; a text of n characters is packed only while
 * n + 1 is less than the capacity still free, so one byte always remains
 * for a further NUL (written after the last packed text); the first text
 * that does not fit ends the packing. A NULL text packs as an empty one.
 * Out: *size the bytes used (packed texts and their NULs, without the
 * further NUL); result the number of texts packed. With count 0 or less,
 * or a NULL buffer, size or texts, nothing is packed and *size (when given)
 * is 0.
 */
int32_t MB_Param2Data(char* buffer, int32_t* size, const char* const* texts, int32_t count);

#ifdef __cplusplus
}
#endif

#define MB_Data2Param(size, data, count) _MB_Data2Param((size), (data), (count), __FILE__, __LINE__)

#endif
