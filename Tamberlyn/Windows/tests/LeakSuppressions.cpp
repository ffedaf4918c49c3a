// Fontconfig keeps its configuration and font caches, and libsecret the proxy of a dismissed
// unlock prompt, for the life of the process; the leak checker of sanitizer builds would report
// them at exit.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:_secret_prompt_instance\n";
}
