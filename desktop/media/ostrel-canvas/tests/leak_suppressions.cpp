// LeakSanitizer's suppressions for this test binary: fontconfig keeps the expression nodes of
// the system configuration it loads once per process (FcInitLoadConfigAndFonts, reached through
// Pango's font map) until exit without a pointer LeakSanitizer can see. Fontconfig is built
// without frame pointers, so the fast unwinder's stack names only the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
