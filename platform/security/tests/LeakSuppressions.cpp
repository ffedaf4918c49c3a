// libsecret keeps the proxy of a dismissed unlock prompt for the life of the process; the leak
// checker of sanitizer builds would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:_secret_prompt_instance\n"; }
