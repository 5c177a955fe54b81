/* Internal: the parts of the path helpers that tests drive directly. */
#ifndef KITBAG_PATHUTIL_INTERNAL_H
#define KITBAG_PATHUTIL_INTERNAL_H

#include <stddef.h>

namespace kitbag {
// The temporary name of sys_gettempname for a given millisecond (0..999).
void format_tempname(const char* directory, const char* prefix, int millisecond, char* output, size_t size);
}  // namespace kitbag

#endif
