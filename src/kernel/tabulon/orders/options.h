/*
 * Options of the POS's current order: choice slots of its lines that other
 * products fill. Listing the slots and the products that fill one, placing a
 * chosen product (and a quantity) into the open slots, filling several
 * slots by part codes at once, and taking choices back.
 *
 * Same conventions as the sale lines (lines.h): request transaction,
 * commit or rollback mode, events only with an event context, results.
 */
#ifndef TABULON_OPTIONS_H
#define TABULON_OPTIONS_H

#include <apr_pools.h>

#include <vector>

#include "tabulon.h"

// One option solved by ordermgr_pos_doOption, for the size change.
struct SolvedOption {
  const char* linenumber;
  const char* level;
  const char* itemid;    // the owner's item id
  const char* partcode;  // the owner's part code
  const char* option_itemid;
  int ordered;
  int chosen;
  int left;
};

// The option slots of the order (search flags: 1 open ones, 2 full ones, 3
// every optional one), of the listed lines when given. *body the Options
// element; a POS without current order gets an empty one (result 0).
int ordermgr_pos_listOptions(apr_pool_t* pool, TabulonDbSession* session, const char* posid, int search_flags,
                             const char* lines, const char** body);
// The products that fill the slot `itemid` of a line. *body the Options
// element (empty without current order, result 0).
int ordermgr_pos_listOptionSolutions(apr_pool_t* pool, TabulonDbSession* session, const char* posid,
                                     const char* linenumber, const char* itemid, const char** body);

// Places `itemid` (sized by `dimension`; "@" tries each slot's own default
// solution first) into the open slots of the listed lines ("|"-separated)
// or of the whole order. *quantity is what to place; on return what is
// left. Out (each optional): the last solved line, the reply body, the
// solved options; `partcode` replaces the owner's part code of the rows.
int ordermgr_pos_doOption(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session, const char* posid,
                          const char* orderid, const char* itemid, const char* dimension, const char* lines,
                          int* quantity, const char** lastline, const char** body, std::vector<SolvedOption>* solved,
                          const char* partcode, int apply_default_options);
// Chooses the solution `itemid` for the slot at `level` of a line.
int ordermgr_basic_solveOption(apr_pool_t* pool, TabulonDbSession* session, const char* orderid, const char* linenumber,
                               const char* level, const char* itemid, int qty, int mulqty);
// Fills the slots of the listed lines with the products of `partcodes`
// ("|"-separated, with `quantities`), covering `qty` units of the lines.
int ordermgr_pos_doMultipleOptions(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                   const char* posid, int qty, const char* lines, const char* partcodes,
                                   const char* quantities, const char** body);
// Takes back `qty` (-1: all) of the choices made on the listed lines (of
// `itemid`; "X.*" every product of slot X). Without `itemid` and more than
// one chosen product, nothing changes and *body lists them.
int ordermgr_pos_clearOption(apr_pool_t* pool, TabulonDbSession* session, const char* posid, const char* lines,
                             const char* itemid, int qty, const char** body);

#endif
