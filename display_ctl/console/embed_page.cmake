# Turns the console's page into a C++ source file: cmake -DINPUT=... -DOUTPUT=... -P embed_page.cmake
file(READ "${INPUT}" page)
string(FIND "${page}" ")TESSALINE_PAGE\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw string's closing delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time from console_page.html; edit that file instead.\n"
    "#include \"display_ctl/console/console_page.h\"\n\n"
    "namespace display_ctl::console {\n\n"
    "const std::string_view kConsolePage = R\"TESSALINE_PAGE(")
file(APPEND "${OUTPUT}.tmp" "${page}")
file(APPEND "${OUTPUT}.tmp" ")TESSALINE_PAGE\";\n\n}  // namespace display_ctl::console\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
