// A library whose address the loader tests pass as "the loading module", so
// that libraries beside it are found first.
extern "C" __attribute__((visibility("default"))) int near_anchor() { return 1; }
