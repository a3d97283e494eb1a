# Every target of ours links tessaline_warnings; third-party code does not.
add_library(tessaline_warnings INTERFACE)
if(MSVC)
    target_compile_options(tessaline_warnings INTERFACE /W4 $<$<BOOL:${TESSALINE_WERROR}>:/WX>)
else()
    target_compile_options(tessaline_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough
        $<$<BOOL:${TESSALINE_WERROR}>:-Werror>)
endif()
