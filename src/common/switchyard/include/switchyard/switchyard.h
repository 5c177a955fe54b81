/* The whole public interface of libswitchyard. */
#ifndef SWITCHYARD_SWITCHYARD_H
#define SWITCHYARD_SWITCHYARD_H

#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/event.h"
#include "switchyard/frame.h"
#include "switchyard/handshake.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

#ifdef __cplusplus
#include "switchyard/payload_map.h"
#endif

#endif
