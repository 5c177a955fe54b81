/*
 * The modifier and size tokens.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_listModifiers(OrderRequest& request) { return not_wired(request); }
int token_changeModifier(OrderRequest& request) { return not_wired(request); }
int token_changeDimension(OrderRequest& request) { return not_wired(request); }
int token_changeModifiers(OrderRequest& request) { return not_wired(request); }
int token_extraModifiers(OrderRequest& request) { return not_wired(request); }
