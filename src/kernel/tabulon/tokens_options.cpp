/*
 * The option tokens: list, clear, place, list solutions, place several.
 * Each operation answers code 5 ("Transaction not yet implemented") until
 * its family is wired.
 */
#include "order_operations.h"

int token_listOptions(OrderRequest& request) { return not_wired(request); }
int token_clearOption(OrderRequest& request) { return not_wired(request); }
int token_doOption(OrderRequest& request) { return not_wired(request); }
int token_listOptSolutions(OrderRequest& request) { return not_wired(request); }
int token_doMultiOptions(OrderRequest& request) { return not_wired(request); }
