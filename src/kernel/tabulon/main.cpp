/*
 * The program `tabulon`, the sale control component: the order and product
 * services of one POS, one instance, one embedded store or every POS.
 */
#include "tabulon.h"

int main(int argc, char** argv) { return tabulon_main(argc, argv); }
