// LeakSanitizer's suppressions for the task test binaries: fontconfig keeps the configuration it
// loads once per process (the font list, Pango's font map for captions) and ONNX Runtime its
// environment until exit, with no pointer LeakSanitizer can see. Both are built without frame
// pointers, so the fast unwinder's stack names only the library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libonnxruntime.so\n";
}
