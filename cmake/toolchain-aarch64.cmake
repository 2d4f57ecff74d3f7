# Cross-building for 64-bit ARM Linux (AArch64) with Debian's
# g++-aarch64-linux-gnu and the arm64 libraries of Debian's multiarch
# packages (scripts/setup.sh arm64), running the programs under qemu's
# user-mode emulation.
#   cmake --preset arm64      (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(FM_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${FM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FM_CROSS_TRIPLE}-g++)

# Multiarch: the target's libraries sit in /usr/lib/aarch64-linux-gnu beside
# the host's in /usr/lib/x86_64-linux-gnu, their headers in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${FM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${FM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config would otherwise describe the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${FM_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu on the loader and the C and C++ runtime of
# the arm64 packages (multiarch, in /lib/aarch64-linux-gnu), which always
# match each other. Not on the cross compiler's copies in
# /usr/aarch64-linux-gnu (-L there): that loader would also take the arm64
# package's libc, often of another point release than itself, and glibc's
# loader and libc must be the same build (threads never start otherwise).
find_program(FM_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FM_QEMU} -L /)
