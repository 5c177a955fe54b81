/*
 * C++ only: answering a request taken from a context's queue.
 *
 * The answer's token is written into the request record and the record is
 * replied to and consumed in one call, so no caller sets a token by hand.
 * Any thread; the message is the caller's until the call and never after.
 */
#ifndef SWITCHYARD_CXX_REPLY_H
#define SWITCHYARD_CXX_REPLY_H

#include <stdint.h>

#include <string_view>

#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"

namespace switchyard {

// Sets the message's token and answers it with the format and data
// (MB_ReplyAndRelease: the message is freed whatever happens; no data is
// sent when `data` is empty). Returns MB_ReplyAndRelease's status: 0, the
// send status, or SE_MB_NOTINIT, SE_BADPARAM, SE_MB_ERR when the reply was
// refused.
int reply(MB_Context* context, MB_Message* message, int32_t token, int32_t format = FM_UNDEFINED,
          std::string_view data = {});

// Sets the message's token and answers it without data through the easy
// handle (MB_EasyReplyMessage: the message is freed once the reply is
// taken; it stays the caller's when the handle is not open, SE_MB_NOTINIT).
int reply(MB_EasyContext* handle, MB_Message* message, int32_t token);

}  // namespace switchyard

#endif
