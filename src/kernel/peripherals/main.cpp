/*
 * The program `peripherals`: one bus service per configured device of the
 * node, each served by a driver library and an interface library.
 */
#include "periph.h"

int main() { return peripherals_main(); }
