/*
 * What the state check and the state write share: the table of the six
 * operations, and the operator record and session id an event names.
 */
#ifndef TILLMIND_STATE_OPS_H
#define TILLMIND_STATE_OPS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tillmind.h"

struct state_operation {
  int32_t token;
  const char* change;   // the change name, the type of its events
  size_t minimum;       // values the request must hold
  size_t slots;         // values read
  bool takes_operator;  // the second value is the operator id
  int query_operstate;  // operatorstate of its POS_QUERYCHANGESTATE
};

// The row of the token, or NULL.
const state_operation* find_state_operation(int32_t token);

// The record of the operator: the current operator when it has that id,
// else the entry of the operators list; NULL when none. Under the mutex.
const posoperator* find_operator(const posmodel* model, int operid);

// The session id the events name for the record (getsessionId, a stored
// one whole). Under the mutex.
std::string session_id(const posctx* ctx, const posoperator* record);

#endif
