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

set(PALVORN_LINUX_DEPS_DIR ${CMAKE_SOURCE_DIR}/build-deps/linux/install)
foreach(lib libcrypto.a libssl.a libcurl.a libutf8proc.a)
  if(NOT EXISTS ${PALVORN_LINUX_DEPS_DIR}/lib/${lib})
    message(FATAL_ERROR "Run scripts/bootstrap first: build-deps/linux/install/lib/${lib} is missing")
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

add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION ${PALVORN_LINUX_DEPS_DIR}/lib/libutf8proc.a
  INTERFACE_INCLUDE_DIRECTORIES ${PALVORN_LINUX_DEPS_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
# The credential store of controller sessions: libsecret's headers on Linux; Windows and macOS
# use the system's own libraries (linked in CMakeLists.txt).
if(NOT APPLE)
  pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
endif()
