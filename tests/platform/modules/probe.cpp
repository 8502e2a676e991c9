// A library the loader tests load by its system name ("PLATPROBE.DLL").
extern "C" __attribute__((visibility("default"))) int probe_value() { return 42; }
extern "C" __attribute__((visibility("default"))) int probe_other() { return 7; }
