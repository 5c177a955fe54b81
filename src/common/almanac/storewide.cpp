/*
 * Store-wide values: a request TK_OUTLETBOARD_GET (FM_PARAM, the key text
 * without terminator, no time-out) to the service "StoreWideConfig" through
 * the component's bus handle, and the acknowledgement's parameter list
 * turned into one tracked block: k + 1 text pointers followed by a copy of
 * the data and a NUL, k being one more than the NUL bytes of the data. One
 * sys_memrelease of the block frees the pointers and the texts. A refusal
 * (TK_SYS_NAK or any other answer) is SE_CFGBADNAME; the reply is always
 * released here.
 */
#include <cstring>

#include "almanac/cfgeasy.h"
#include "almanac_internal.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "switchyard/cxx/params.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

constexpr const char* kStoreWideService = "StoreWideConfig";

}  // namespace

namespace almanac_detail {

int storewide_reply(const MB_Message* reply, sys_meminst* inst, int* count, char*** values, const char* file,
                    int line) {
  if (reply == nullptr || reply->token != TK_SYS_ACK) return SE_CFGBADNAME;
  if (reply->size <= 0 || reply->data == nullptr) return SE_SUCCESS;  // no value: count and values kept

  const size_t size = static_cast<size_t>(reply->size);
  size_t nuls = 0;
  for (size_t i = 0; i < size; ++i) nuls += reply->data[i] == '\0';
  const size_t k = 1 + nuls;
  const size_t pointers = (k + 1) * sizeof(char*);
  auto* block = static_cast<char*>(sys_memcalloc(pointers + size + 1, inst, file, line));
  if (block == nullptr) {
    *values = nullptr;
    return SE_MEMORY;
  }
  char* texts = block + pointers;
  std::memcpy(texts, reply->data, size);  // the block is zeroed: a NUL follows
  auto** slots = reinterpret_cast<char**>(block);
  // Each text is followed by one NUL in the copy, so the i-th starts where
  // the ones before it and their NULs end.
  const switchyard::ParamValues found = switchyard::read_buffer_params(reply->data, reply->size);
  size_t at = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    slots[i] = texts + at;
    at += found[i]->size() + 1;
  }
  *values = slots;
  *count = static_cast<int>(found.size());
  return SE_SUCCESS;
}

}  // namespace almanac_detail

extern "C" int cfgeasy_GetStoreWideKey(MB_EasyContext* handle, const char* key, sys_meminst* inst, int* count,
                                       char*** values, const char* file, int line) {
  if (key == nullptr || count == nullptr || values == nullptr) return SE_BADPARAM;
  int status = SE_SUCCESS;
  MB_Message* reply = MB_EasySendMessage(handle, kStoreWideService, static_cast<int32_t>(std::strlen(key)),
                                         TK_OUTLETBOARD_GET, FM_PARAM, key, -1, &status, file, line);
  if (reply == nullptr) return status != SE_SUCCESS ? status : SE_MB_ERR;
  status = almanac_detail::storewide_reply(reply, inst, count, values, file, line);
  MB_ReleaseMessage(reply);
  return status;
}
