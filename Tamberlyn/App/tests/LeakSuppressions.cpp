// The rows measure text through Pango, whose fontconfig keeps its caches for the life of the
// process; the leak checker of sanitizer builds would report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
