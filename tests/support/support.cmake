# The shared helpers of the tests and the benchmarks: temporary state
# directories, child processes, waiting for events, the paths of the built
# programs and a host-side view of the display simulator's port. The library
# itself needs no GoogleTest (each test program links it), so bench/ includes
# this file too when the tests are not part of the build.
add_library(tessaline_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/temp_state_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_port.cpp)
target_include_directories(tessaline_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tessaline_test_support
    PUBLIC tessaline_common tessaline_devices Threads::Threads
    PRIVATE tessaline_warnings)
if(TARGET display_sim_core)
    target_link_libraries(tessaline_test_support PUBLIC display_sim_core)
endif()

# Programs that exist in this build get their path; the others stay "".
foreach(_program bitmap_player midi_bridge display_sim display_ctl)
    string(TOUPPER "${_program}" _upper)
    if(TARGET ${_program})
        target_compile_definitions(tessaline_test_support PUBLIC
            TESSALINE_${_upper}_PATH="$<TARGET_FILE:${_program}>")
    else()
        target_compile_definitions(tessaline_test_support PUBLIC TESSALINE_${_upper}_PATH="")
    endif()
endforeach()
