// For the test programs whose tests reach libsecret's own leaks (a refused prompt, a synchronous
// store). GLib has no frame pointers, so only a full unwind of every allocation sees the libsecret
// frames the leak suppressions name. It costs a DWARF unwind per malloc, ten times the run time
// of a keychain test, so no other program takes it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
