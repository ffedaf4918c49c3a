// Linked into the tests of code that draws text or talks to the Secret Service. Fontconfig keeps
// its configuration and font caches, and libsecret the proxy of a dismissed unlock prompt and a
// little of its synchronous store's call state, for the life of the process; the leak checker of
// sanitizer builds would report them at exit. GLib has no frame pointers, so only a full unwind
// sees the libsecret frames the suppressions name.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:_secret_prompt_instance\nleak:secret_password_storev_sync\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
