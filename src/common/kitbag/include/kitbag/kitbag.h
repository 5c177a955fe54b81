/* The whole public interface of libkitbag. */
#ifndef KITBAG_KITBAG_H
#define KITBAG_KITBAG_H

#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_time.h"

#endif
