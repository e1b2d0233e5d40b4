# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (the POSIX-threads flavour, which has
# std::thread and std::mutex), running the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no libstdc++, libgcc or winpthread DLLs to ship next to them or to find on
# Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The build (check listing, man page) and CTest run the Windows binaries through Wine, always in a prefix of
# the build's own: Wine's default prefix is the user's ~/.wine, whose registry and drives are not ours to
# touch. Wine's debugger is off, so a crashing program ends at once instead of waiting on it.
find_program(NATIVE_MIVO_WINE NAMES wine wine64)
if(NATIVE_MIVO_WINE)
  set(NATIVE_MIVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
      "The Wine prefix in which the build and its tests run the Windows binaries")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "WINEPREFIX=${NATIVE_MIVO_WINEPREFIX}" WINEDEBUG=-all
      WINEDLLOVERRIDES=winedbg.exe=d ${NATIVE_MIVO_WINE})
endif()
