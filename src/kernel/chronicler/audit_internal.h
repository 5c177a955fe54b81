/*
 * Private helper of the audit file layer: one statement run through the
 * driver with its failure logged at DEBUG.
 */
#ifndef CHRONICLER_AUDIT_INTERNAL_H
#define CHRONICLER_AUDIT_INTERNAL_H

#include <apr_dbd.h>

#include "chronicler/audit_file.h"

namespace chronicler {

// Runs one statement that gives no rows; 0 or the driver's status, logged
// at DEBUG with the driver's message.
int run_statement(const AuditStore& store, apr_dbd_t* handle, const char* sql);

}  // namespace chronicler

#endif
