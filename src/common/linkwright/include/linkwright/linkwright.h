/* The whole public interface of liblinkwright. */
#ifndef LINKWRIGHT_LINKWRIGHT_H
#define LINKWRIGHT_LINKWRIGHT_H

#include "linkwright/mc_msg.h"
#include "linkwright/mc_srv.h"
#include "linkwright/tcp_msg.h"

#endif
