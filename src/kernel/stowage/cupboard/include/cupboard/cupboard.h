/* The whole public interface of libcupboard. */
#ifndef CUPBOARD_CUPBOARD_H
#define CUPBOARD_CUPBOARD_H

#include "cupboard/sqldb.h"
#include "cupboard/sqldb_archive.h"
#include "cupboard/sqldb_config.h"
#include "cupboard/sqldb_export.h"
#include "cupboard/sqldb_functions.h"
#include "cupboard/sqldb_lifecycle.h"
#include "cupboard/sqldb_lock.h"
#include "cupboard/sqldb_procedures.h"
#include "cupboard/sqldb_purge.h"
#include "cupboard/sqldb_sequencer.h"
#include "cupboard/sqldb_system.h"

#endif
