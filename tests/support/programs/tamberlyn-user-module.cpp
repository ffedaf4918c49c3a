// A library a user could have a program load: as a GTK module (it has the entry point GTK keeps
// a module for), as an OpenSSL engine or by dlopen. Linked to stay mapped once loaded, as any
// library that wants to keep running in its host would.

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
