/*
 * Order creation (TK_SLCTRL_OMGR_CREATEORDER).
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_createOrder(OrderRequest& request) { return not_wired(request); }
