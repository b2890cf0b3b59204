# The viewer depends on libvncclient's internals and works around its faults;
# src/connection/libvnc/workarounds.h lists each case with the library
# version it was verified for and the tests that guard it. Any other version
# is refused here, so that an upgrade is a deliberate step: go through the
# table, then run its tests against the new version, which
# -DQUILLFROST_ACCEPT_LIBVNCCLIENT=<version> builds with.
set(libvnc_table ${CMAKE_CURRENT_LIST_DIR}/workarounds.h)
file(STRINGS ${libvnc_table} libvnc_verified REGEX "VerifiedLibraryVersion\\[\\] = \"")
string(REGEX REPLACE ".*= \"([^\"]*)\".*" "\\1" libvnc_verified "${libvnc_verified}")
if(NOT libvnc_verified)
  message(FATAL_ERROR "No VerifiedLibraryVersion in ${libvnc_table}")
endif()
if(VNCCLIENT_VERSION STREQUAL QUILLFROST_ACCEPT_LIBVNCCLIENT
   AND NOT VNCCLIENT_VERSION STREQUAL libvnc_verified)
  message(WARNING "Building against libvncclient ${VNCCLIENT_VERSION}, which the table of "
    "workarounds (${libvnc_table}) was not verified for: check each of its rows and run the "
    "tests they name.")
elseif(NOT VNCCLIENT_VERSION STREQUAL libvnc_verified)
  message(FATAL_ERROR "libvncclient ${VNCCLIENT_VERSION} found, but the viewer's workarounds of "
    "the library were verified for ${libvnc_verified} only. Check each row of the table in "
    "${libvnc_table} against ${VNCCLIENT_VERSION}, then configure with "
    "-DQUILLFROST_ACCEPT_LIBVNCCLIENT=${VNCCLIENT_VERSION} and run the tests the table names; "
    "once they pass, raise VerifiedLibraryVersion there.")
endif()

# The viewer asks the library's TLS backend directly for decrypted bytes that
# the library has not taken yet (W10); that backend must be GnuTLS.
find_file(libvnc_rfbconfig rfb/rfbconfig.h
  HINTS ${VNCCLIENT_INCLUDEDIR} ${VNCCLIENT_INCLUDE_DIRS} NO_CACHE REQUIRED)
file(STRINGS ${libvnc_rfbconfig} libvnc_gnutls REGEX "^#define LIBVNCSERVER_HAVE_GNUTLS 1")
if(NOT libvnc_gnutls)
  message(FATAL_ERROR "libvncclient was built without GnuTLS (${libvnc_rfbconfig}); the viewer "
    "calls GnuTLS for the library's TLS sessions. Add the call for the library's TLS backend "
    "(W10 in ${libvnc_table}) first.")
endif()
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
