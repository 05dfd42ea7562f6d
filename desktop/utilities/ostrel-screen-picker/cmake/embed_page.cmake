# Writes the picker page as one HTML text (its style and script put in place) into a header.
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/picker.css css)
file(READ ${PAGE_DIR}/picker.js js)
string(REPLACE "/*@STYLE@*/" "${css}" html "${html}")
string(REPLACE "/*@SCRIPT@*/" "${js}" html "${html}")
file(WRITE ${OUTPUT} "#pragma once\n// Generated from page/ at build time.\nnamespace ostrel::screen_picker {\ninline constexpr char kPickerPage[] = R\"OSTRELPAGE(${html})OSTRELPAGE\";\n}\n")
