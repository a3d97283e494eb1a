# Cross-building the Windows programs from Linux with mingw-w64.
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix-threads variant of the compiler is the one whose C++ library has
# std::thread and std::mutex (the win32 variant has neither). Everything is
# linked statically, so that the .exe files run on a bare Windows (or wine)
# without the compiler's runtime DLLs beside them.
#
# When wine64 is installed it becomes the emulator CTest runs the test
# programs through, and test discovery works as on a native build. Set
# WINEDEBUG=-all and a WINEPREFIX of your own in the environment that runs ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(TESSALINE_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "wine used to run the Windows test programs")
if(EXISTS "${TESSALINE_WINE}")
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TESSALINE_WINE}")
endif()
