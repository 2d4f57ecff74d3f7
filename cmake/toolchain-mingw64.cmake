# Cross-building for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix), running the programs under wine.
#   cmake --preset windows      (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FM_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix flavour: its C++ library has std::thread and friends.
set(CMAKE_C_COMPILER ${FM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FM_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (python3, pkg-config)
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise describe the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${FM_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Static runtime: the .exe runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# Test programs run under wine, in a prefix inside the build folder so that
# builds never share or disturb one.
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
