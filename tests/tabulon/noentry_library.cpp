// A library named like the tax calculator that lacks its entry point: the
// sale control component must not start with it.
extern "C" __attribute__((visibility("default"))) int embedded_something_else() { return 0; }
