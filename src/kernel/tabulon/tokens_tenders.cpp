/*
 * The tender and discount tokens.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_doTender(OrderRequest& request) { return not_wired(request); }
int token_clearTenders(OrderRequest& request) { return not_wired(request); }
int token_resetOrderTender(OrderRequest& request) { return not_wired(request); }
int token_listDiscounts(OrderRequest& request) { return not_wired(request); }
int token_applyDiscount(OrderRequest& request) { return not_wired(request); }
int token_clearDiscount(OrderRequest& request) { return not_wired(request); }
