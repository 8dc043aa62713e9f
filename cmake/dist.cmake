# Builds for distribution (scripts/release): QUAYLINE_DIST=ON. Included before
# any target or dependency is defined, since it changes how all of them are
# compiled, found and linked.
#
# - No build paths in the binaries: source paths are recorded relative to the
#   source tree, so that two builds of one commit in different folders match.
# - Stripped, and on Windows without the link's time stamp in the PE header.
# - Linux: c-ares, OpenSSL, libstdc++ and libgcc are linked statically, so that the
#   executable needs nothing but glibc (2.35 or later) and runs on a stock
#   Debian 12 or Ubuntu 22.04. glibc stays shared: it is in every base system,
#   and a static glibc would still load its shared NSS modules at run time.
if(NOT QUAYLINE_DIST)
  return()
endif()
if(MSVC)
  message(FATAL_ERROR "QUAYLINE_DIST is for GCC builds (Linux and the mingw-w64 cross build)")
endif()

add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
add_link_options(-s)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
else()
  # Libraries found from here on (c-ares through pkg-config, OpenSSL's libcrypto) are the static
  # archives.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
