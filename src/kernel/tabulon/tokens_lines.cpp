/*
 * The sale line tokens: sale, void, total, split, quantity, line fraction.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_doSale(OrderRequest& request) { return not_wired(request); }
int token_voidLine(OrderRequest& request) { return not_wired(request); }
int token_voidOrder(OrderRequest& request) { return not_wired(request); }
int token_orderTotal(OrderRequest& request) { return not_wired(request); }
int token_splitOrderLine(OrderRequest& request) { return not_wired(request); }
int token_changeQty(OrderRequest& request) { return not_wired(request); }
int token_fractionateLine(OrderRequest& request) { return not_wired(request); }
int token_revertLineFraction(OrderRequest& request) { return not_wired(request); }

// Splitting an order is not offered: with lines code 5, without code 4.
int token_splitOrder(OrderRequest& request) { return request.reply_with(request.given("saleLines") ? 5 : 4); }
