/*
 * Internal: making message records. The sender text is stored inside the
 * record's own block, so it lives exactly as long as the record and
 * MB_ReleaseMessage needs no second release for it.
 */
#ifndef SWITCHYARD_MESSAGE_INTERNAL_H
#define SWITCHYARD_MESSAGE_INTERNAL_H

#include "switchyard/message.h"

namespace switchyard {

// A zeroed record with magic MB_MAGIC and a copy of `sender` (NULL keeps
// the sender NULL), allocated with the tracked allocator under file and
// line; NULL when memory runs out. Freed with MB_ReleaseMessage.
MB_Message* message_new(const char* sender, const char* file, int line);

}  // namespace switchyard

#endif
