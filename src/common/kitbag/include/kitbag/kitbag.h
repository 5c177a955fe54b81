/* The whole public interface of libkitbag. */
#ifndef KITBAG_KITBAG_H
#define KITBAG_KITBAG_H

#include "kitbag/sys_bitmap.h"
#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_pool.h"
#include "kitbag/sys_time.h"
#include "kitbag/sys_util.h"
#include "kitbag/true_decimal.h"
#include "kitbag/xmlstr.h"

#endif
