# The version the tools report with --version: the project's version, plus
# `git describe` when the sources are a git checkout (taken at configure time).
find_package(Git QUIET)
set(TESSALINE_GIT_DESCRIBE "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --tags
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE TESSALINE_GIT_DESCRIBE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/tessaline_version.h.in"
               "${PROJECT_BINARY_DIR}/generated/tessaline_version.h" @ONLY)
add_library(tessaline_version INTERFACE)
target_include_directories(tessaline_version INTERFACE "${PROJECT_BINARY_DIR}/generated")
