# Turns the console's page into a C++ source file: cmake -DINPUT=... -DOUTPUT=... -P embed_page.cmake
# The page is written as an array of bytes, not a string literal: compilers
# need not take a literal over 64 KiB (clang warns), and the page is larger.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time from console_page.html; edit that file instead.\n"
    "#include \"display_ctl/console/console_page.h\"\n\n"
    "namespace display_ctl::console {\n\n"
    "namespace {\n\n"
    "const unsigned char kPageBytes[] = {\n    ${bytes}\n};\n\n"
    "}  // namespace\n\n"
    "const std::string_view kConsolePage{reinterpret_cast<const char*>(kPageBytes), sizeof kPageBytes};\n\n"
    "}  // namespace display_ctl::console\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
