// LeakSanitizer's suppressions for the CPU back end's test binaries: fontconfig keeps the
// expression nodes of the configuration it loads once per process (reached through Pango's font
// map) until exit without a pointer LeakSanitizer can see. Fontconfig is built without frame
// pointers, so the fast unwinder's stack names only the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
