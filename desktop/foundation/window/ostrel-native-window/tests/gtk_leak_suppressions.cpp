// LeakSanitizer's suppressions for the GTK test binaries: GTK, GDK, GLib's type system, the
// input-method modules, WebKitGTK with its JavaScript engine and network library, Pango, fontconfig, cairo and Xlib keep one-off allocations (type
// classes, the display connection, caches, font configuration) until exit with no pointer
// LeakSanitizer can see. These libraries are built without frame pointers, so the stacks name
// only the library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:im-\n";
}
