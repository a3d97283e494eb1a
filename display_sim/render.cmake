# display_render: how the simulator draws what it receives (terminal or plain
# text view, PNG picture) and paces itself like a real line. Pure pieces with
# no I/O of their own beyond writing the PNG file.
include_guard(GLOBAL)

find_package(PNG REQUIRED)

add_library(display_render STATIC
    ${CMAKE_CURRENT_LIST_DIR}/row_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/png_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/line_pace.cpp)
target_include_directories(display_render PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(display_render PUBLIC tessaline_common PRIVATE PNG::PNG tessaline_warnings)
