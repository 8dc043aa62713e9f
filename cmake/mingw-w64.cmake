# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model),
# one statically linked quayline.exe, tests run under wine through CTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only here, so the host's headers serve. /usr/include itself
# must never reach the include path (its glibc headers would shadow mingw's):
# expose only the boost folder, through a directory that holds a link to it.
set(quayline_boost_root "${CMAKE_BINARY_DIR}/mingw-boost")
if(NOT EXISTS "${quayline_boost_root}/boost")
  file(MAKE_DIRECTORY "${quayline_boost_root}")
  file(CREATE_LINK /usr/include/boost "${quayline_boost_root}/boost" SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR "${quayline_boost_root}" CACHE PATH "Boost headers for the cross build")
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)

# -mbig-obj: Beast and Asio exceed the default COFF section count.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# An unoptimised build of Beast's templates overflows the COFF string table.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# Static: the executable must run on a player's machine with nothing installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
