# For the fuzz build only (QUILLFROST_FUZZ with QUILLFROST_FUZZ_LIBVNCCLIENT_SOURCE):
# libvncclient built from a source checkout of LibVNCServer-0.9.14 with
# coverage and AddressSanitizer, in place of the system's, which is neither.
# Its branches then guide the fuzzer and its memory errors are reported where
# they happen. The viewer is compiled against that build's headers, whose
# record layout follows its configuration. Debian's package carries patches
# of its own: a finding counts once it reproduces with the system's library
# (the replay in the sanitizer build).
include(ExternalProject)

set(source "${QUILLFROST_FUZZ_LIBVNCCLIENT_SOURCE}")
if(NOT EXISTS "${source}/libvncclient/rfbproto.c")
  message(FATAL_ERROR "QUILLFROST_FUZZ_LIBVNCCLIENT_SOURCE: no LibVNCServer source at ${source}")
endif()
set(binary "${CMAKE_BINARY_DIR}/instrumented-libvncclient")
set(library "${binary}/libvncclient.so.1")

# As Debian configures it (GnuTLS, libgcrypt, SASL, zlib, LZO, libjpeg), less
# what only its server and examples use.
ExternalProject_Add(instrumented_libvncclient_build
  SOURCE_DIR "${source}"
  BINARY_DIR "${binary}"
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
    -DWITH_OPENSSL=OFF -DWITH_PNG=OFF -DWITH_SDL=OFF -DWITH_GTK=OFF -DWITH_LIBSSH2=OFF
    -DWITH_FFMPEG=OFF -DWITH_SYSTEMD=OFF -DWITH_EXAMPLES=OFF -DWITH_TESTS=OFF
    -DLIBVNCSERVER_INSTALL=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target vncclient
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${library}")

# Made now: an imported target's include directories must exist.
file(MAKE_DIRECTORY "${binary}/rfb")
add_library(quillfrost_instrumented_vncclient SHARED IMPORTED)
set_target_properties(quillfrost_instrumented_vncclient PROPERTIES
  IMPORTED_LOCATION "${library}"
  INTERFACE_INCLUDE_DIRECTORIES "${source};${binary}")
add_dependencies(quillfrost_instrumented_vncclient instrumented_libvncclient_build)
target_link_libraries(quillfrost_vncclient INTERFACE quillfrost_instrumented_vncclient)
