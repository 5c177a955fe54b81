/*
 * The order list, store, reopen, recall, reset and merge tokens.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_storeOrder(OrderRequest& request) { return not_wired(request); }
int token_recallOrder(OrderRequest& request) { return not_wired(request); }
int token_listOrders(OrderRequest& request) { return not_wired(request); }
int token_orderReopen(OrderRequest& request) { return not_wired(request); }
int token_resetCurrentOrder(OrderRequest& request) { return not_wired(request); }
int token_setLastSaleLine(OrderRequest& request) { return not_wired(request); }
int token_mergeOrders(OrderRequest& request) { return not_wired(request); }
