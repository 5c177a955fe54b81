/*
 * Modifiers and sizes of sale lines: the modifier list of a line, the
 * extra-modifier sets of a product, one modifier change, a list of
 * modifier changes over several lines (with the line split and the move of
 * a partly changed modifier to a sub-level), and the size change of a line
 * or of one of its items.
 *
 * Results: 0; 12 out of memory; 17 the POS has no current order; 22 no
 * such line, size or modifier (or a modifier document that is not one);
 * 100000 + n a listener's veto; the driver's code otherwise (its text kept
 * as the record's last error). The changing operations work in the request
 * transaction and leave it in commit mode on success, rollback mode on
 * failure. Every value of the request that enters a statement tabulon
 * writes itself is a validated number or an escaped literal.
 */
#ifndef TABULON_MODIFIERS_H
#define TABULON_MODIFIERS_H

#include <apr_pools.h>

#include "tabulon.h"

// listModifiers(Extended) of the POS's current order (line and item when
// given): *body an Order with one SaleLine per listed row, none without rows.
int ordermgr_pos_listModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                               const char* posid, const char* linenumber, const char* itemid, const char** body);

// The extra-modifier sets of the product (or of the line's product): *body
// the Order with its sets, the groups of the last set and their items; only
// the XML declaration when the product has no set.
int ordermgr_pos_listExtraModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                    const char* posid, const char* linenumber, const char* itemid, const char** body);

// One modifier of a line: applyModifiers(Extended), then the quantity of
// the item itemid.partcode set to newqty (with events). 22 when the
// procedure changes no row.
int ordermgr_pos_changeModifier(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                const char* posid, const char* linenumber, const char* itemid, const char* level,
                                const char* partcode, const char* newqty);

// The changes of a Modifiers document over the lines it lists.
int ordermgr_pos_changeModifiers(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid, const char* xml);

// The size change of the listed lines (operation 0 down, 1 up, 2 to the
// named dimension); qty, level, itemid and partcode may be NULL.
int ordermgr_pos_changeDimension(apr_pool_t* pool, TabulonContext* context, TabulonDbSession* session,
                                 const char* posid, const char* linenumbers, int operation, const char* dimension,
                                 const char* qty, const char* level, const char* itemid, const char* partcode);

#endif
