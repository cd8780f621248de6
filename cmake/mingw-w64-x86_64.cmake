# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Programs are linked statically, so kaldoc.exe and the tests need no DLL
# beyond those of Windows itself. Tests run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALDOC_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALDOC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALDOC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KALDOC_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KALDOC_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib too: its archive, not the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)

# The Windows programs of a test run go through Wine, in a prefix of the
# build's own, quietly and without a display.
find_program(KALDOC_WINE NAMES wine wine64)
if(KALDOC_WINE)
    set(KALDOC_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the test run")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env "WINEPREFIX=${KALDOC_WINEPREFIX}" WINEDEBUG=-all WINEARCH=win64 "WINEDLLOVERRIDES=mscoree,mshtml="
        ${KALDOC_WINE})
endif()
