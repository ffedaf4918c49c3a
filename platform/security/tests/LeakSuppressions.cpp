// libsecret keeps the proxy of a dismissed unlock prompt for the life of the process; the leak
// checker of sanitizer builds would report it at exit. GLib has no frame pointers, so only a
// full unwind sees the libsecret frame the suppression names.
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
