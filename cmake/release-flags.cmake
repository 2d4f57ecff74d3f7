# Build flags for the program that users install: the hardening that Debian's
# dpkg-buildflags gives packages (the program parses files that it cannot
# trust), and paths in the output made relative to the source tree, so that
# two builds of one commit in different folders give the same bytes.
#
# FRAMEMERGE_HARDENING is on by default on Linux (MinGW-w64 would need
# its libssp for the same); the sanitizer and fuzz
# presets turn it off: they check memory themselves, and the checked copies
# of libc functions that fortification calls would hide those calls from
# AddressSanitizer.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(WIN32)
  # The linker would stamp the time of the build into the program's header.
  add_link_options(-Wl,--no-insert-timestamp)
  return()
endif()

option(FRAMEMERGE_HARDENING "Build with the distribution's hardening flags" ON)
if(NOT FRAMEMERGE_HARDENING)
  return()
endif()

# Position-independent executables, so that address layout randomisation
# moves the program too.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  add_compile_options(-fcf-protection)
endif()
# Checked libc calls need the optimiser's object sizes: at -O0 the compiler
# would warn that the macro does nothing.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
# Relocations read-only after start-up, every symbol bound at start-up.
add_link_options(-Wl,-z,relro -Wl,-z,now)
