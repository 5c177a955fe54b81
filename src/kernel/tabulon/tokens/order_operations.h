/*
 * The operations of the order token table, one per token, grouped by the
 * file of their family (tokens_<family>.cpp). Each takes the parsed
 * request (order_table.h) after the frame's checks and returns its raw
 * result. An operation whose family is not wired yet answers code 5
 * ("Transaction not yet implemented") through not_wired.
 */
#ifndef TABULON_ORDER_OPERATIONS_H
#define TABULON_ORDER_OPERATIONS_H

#include "order_table.h"

// The answer of a token whose operation is not wired yet: code 5.
inline int not_wired(OrderRequest& request) { return request.reply_with(5); }

// tokens_picture.cpp
int token_orderPicture(OrderRequest& request);

// tokens_create.cpp: order creation
int token_createOrder(OrderRequest& request);

// tokens_lines.cpp: sale lines, quantities, voids, totals, line fractions
int token_doSale(OrderRequest& request);
int token_voidLine(OrderRequest& request);
int token_voidOrder(OrderRequest& request);
int token_orderTotal(OrderRequest& request);
int token_splitOrder(OrderRequest& request);
int token_splitOrderLine(OrderRequest& request);
int token_changeQty(OrderRequest& request);
int token_fractionateLine(OrderRequest& request);
int token_revertLineFraction(OrderRequest& request);

// tokens_options.cpp: options
int token_listOptions(OrderRequest& request);
int token_clearOption(OrderRequest& request);
int token_doOption(OrderRequest& request);
int token_listOptSolutions(OrderRequest& request);
int token_doMultiOptions(OrderRequest& request);

// tokens_modifiers.cpp: modifiers and sizes
int token_listModifiers(OrderRequest& request);
int token_changeModifier(OrderRequest& request);
int token_changeDimension(OrderRequest& request);
int token_changeModifiers(OrderRequest& request);
int token_extraModifiers(OrderRequest& request);

// tokens_orders.cpp: order lists, store, reopen, recall, merge
int token_storeOrder(OrderRequest& request);
int token_recallOrder(OrderRequest& request);
int token_listOrders(OrderRequest& request);
int token_orderReopen(OrderRequest& request);
int token_resetCurrentOrder(OrderRequest& request);
int token_setLastSaleLine(OrderRequest& request);
int token_mergeOrders(OrderRequest& request);

// tokens_tenders.cpp: tenders and discounts
int token_doTender(OrderRequest& request);
int token_clearTenders(OrderRequest& request);
int token_resetOrderTender(OrderRequest& request);
int token_listDiscounts(OrderRequest& request);
int token_applyDiscount(OrderRequest& request);
int token_clearDiscount(OrderRequest& request);

// tokens_properties.cpp: properties, comments, price overwrite, void history
int token_updProperties(OrderRequest& request);
int token_setCustomProperty(OrderRequest& request);
int token_setCustomProperties(OrderRequest& request);
int token_getCustomProperty(OrderRequest& request);
int token_addComment(OrderRequest& request);
int token_delComment(OrderRequest& request);
int token_updComment(OrderRequest& request);
int token_priceOverwrite(OrderRequest& request);
int token_voidHistory(OrderRequest& request);

#endif
