/*
 * The property, comment, price overwrite and void history tokens.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_updProperties(OrderRequest& request) { return not_wired(request); }
int token_setCustomProperty(OrderRequest& request) { return not_wired(request); }
int token_setCustomProperties(OrderRequest& request) { return not_wired(request); }
int token_getCustomProperty(OrderRequest& request) { return not_wired(request); }
int token_addComment(OrderRequest& request) { return not_wired(request); }
int token_delComment(OrderRequest& request) { return not_wired(request); }
int token_updComment(OrderRequest& request) { return not_wired(request); }
int token_priceOverwrite(OrderRequest& request) { return not_wired(request); }
int token_voidHistory(OrderRequest& request) { return not_wired(request); }
