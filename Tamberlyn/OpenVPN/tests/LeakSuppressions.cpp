// Fontconfig keeps its configuration and font caches, and libsecret the proxy of a dismissed
// unlock prompt, for the life of the process; the leak checker of sanitizer builds would report
// them at exit. GLib has no frame pointers, so only a full unwind sees the libsecret frame.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:_secret_prompt_instance\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
