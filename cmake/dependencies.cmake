# The libraries of the launcher. On Linux, OpenSSL, curl (HTTP and HTTPS only) and utf8proc are
# static libraries that scripts/bootstrap builds from Debian's source packages into
# build-deps/linux, by the recipe that the Windows cross build shares (scripts/deps.sh); the
# other libraries come from Debian packages that scripts/bootstrap installs. libsecret is not
# linked: its headers alone are used, and the library is loaded when a packaged run opens the
# credential store (launcher/server/auth_session_store_linux.cpp). The Windows cross build
# takes its own static builds from scripts/bootstrap-windows (see cmake/mingw-w64.cmake).
find_package(Threads REQUIRED)
if(WIN32)
  include(cmake/dependencies_windows.cmake)
  return()
endif()

# The macOS cross build takes the same libraries for its architecture from
# build-deps/macos-ARCH (scripts/bootstrap-macos).
if(APPLE)
  set(palvorn_deps_target macos-${CMAKE_SYSTEM_PROCESSOR})
  set(palvorn_bootstrap scripts/bootstrap-macos)
else()
  set(palvorn_deps_target linux)
  set(palvorn_bootstrap scripts/bootstrap)
endif()
set(PALVORN_LINUX_DEPS_DIR ${CMAKE_SOURCE_DIR}/build-deps/${palvorn_deps_target}/install)
foreach(lib libcrypto.a libssl.a libcurl.a libutf8proc.a)
  if(NOT EXISTS ${PALVORN_LINUX_DEPS_DIR}/lib/${lib})
    message(FATAL_ERROR
      "Run ${palvorn_bootstrap} first: build-deps/${palvorn_deps_target}/install/lib/${lib} is missing")
  endif()
endforeach()

# Exactly these files, whatever an older configuration of the same folder cached.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${PALVORN_LINUX_DEPS_DIR})
set(OPENSSL_INCLUDE_DIR ${PALVORN_LINUX_DEPS_DIR}/include)
set(OPENSSL_CRYPTO_LIBRARY ${PALVORN_LINUX_DEPS_DIR}/lib/libcrypto.a)
set(OPENSSL_SSL_LIBRARY ${PALVORN_LINUX_DEPS_DIR}/lib/libssl.a)
find_package(OpenSSL 3 REQUIRED)

# curl's own CMake package: the static library and what it needs (OpenSSL above, threads).
set(CURL_DIR ${PALVORN_LINUX_DEPS_DIR}/lib/cmake/CURL)
find_package(CURL CONFIG REQUIRED NO_DEFAULT_PATH)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "curl's CMake package did not define CURL::libcurl")
endif()
if(APPLE)
  # curl records the SystemConfiguration and CoreFoundation frameworks; the launcher reaches
  # both at run time instead (launcher/platform/system_configuration_mac.cpp), so the
  # executable links libSystem alone.
  get_target_property(palvorn_curl_links CURL::libcurl INTERFACE_LINK_LIBRARIES)
  list(FILTER palvorn_curl_links EXCLUDE REGEX "framework")
  set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES "${palvorn_curl_links}")
endif()

add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION ${PALVORN_LINUX_DEPS_DIR}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${PALVORN_LINUX_DEPS_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

if(APPLE)
  # Header-only: folders that hold these headers alone (build-deps/headers), as system includes.
  foreach(lib boost nlohmann)
    set(palvorn_headers ${CMAKE_SOURCE_DIR}/build-deps/headers/${lib}/include)
    if(NOT EXISTS ${palvorn_headers})
      message(FATAL_ERROR "Run scripts/bootstrap-macos first: ${lib} headers are missing")
    endif()
  endforeach()
  foreach(lib Boost::headers nlohmann_json::nlohmann_json)
    string(REGEX REPLACE "[:_].*" "" folder ${lib})
    string(TOLOWER ${folder} folder)
    set(palvorn_headers ${CMAKE_SOURCE_DIR}/build-deps/headers/${folder}/include)
    add_library(${lib} INTERFACE IMPORTED)
    set_target_properties(${lib} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${palvorn_headers}
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${palvorn_headers})
  endforeach()
  # Nothing of the macOS build runs here: it builds the executables alone, no tests.
  return()
endif()
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
# The credential store of controller sessions: libsecret's headers on Linux; Windows uses the
# system's own library (linked in CMakeLists.txt), macOS opens its frameworks at run time.
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
