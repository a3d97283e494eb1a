# Every target of ours links tessaline_warnings; third-party code does not.
add_library(tessaline_warnings INTERFACE)
if(MSVC)
    target_compile_options(tessaline_warnings INTERFACE /W4 $<$<BOOL:${TESSALINE_WERROR}>:/WX>)
else()
    target_compile_options(tessaline_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
        $<$<BOOL:${TESSALINE_WERROR}>:-Werror>)
    # g++ 12 at -O3 reports a false -Wrestrict overlap inside std::string's
    # operator+ (GCC bug 105651); it would fail every Release build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(tessaline_warnings INTERFACE -Wno-restrict)
    endif()
endif()
