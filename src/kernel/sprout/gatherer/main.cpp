/*
 * gatherer: the program a node runs in place of the hypervisor. It brings
 * the node's software in step with the store's update server (or a local
 * update folder), has the file mover install what it staged, and runs the
 * hypervisor, again after every end other than 0 or 6.
 */
#include "launcher.h"

int main(int argc, char** argv) { return gatherer::launcher_main(argc, argv); }
