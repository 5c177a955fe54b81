/*
 * The database access while the query layer is not built: the process has
 * no access record and a load reads nothing, so every context stays
 * unloaded.
 */
#include "database.h"

int initdb(dbinstance** out) {
  *out = nullptr;
  return 0;
}

void finishdb(dbinstance** db) { *db = nullptr; }

int read_dbctx(controller_ctx*, posctx*, dbconn*) { return 0; }
