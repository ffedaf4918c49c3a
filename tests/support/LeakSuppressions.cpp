// Linked into the tests of code that draws text or talks to the Secret Service. Fontconfig keeps
// its configuration and font caches, and libsecret the proxy of a dismissed unlock prompt and a
// little of its synchronous store's call state, for the life of the process; the leak checker of
// sanitizer builds would report them at exit.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:_secret_prompt_instance\nleak:secret_password_storev_sync\n";
}
