# Every library comes from a Debian package that scripts/bootstrap installs; the Windows cross
# build takes the same libraries built from Debian's source packages by
# scripts/bootstrap-windows (see cmake/mingw-w64.cmake).
find_package(Threads REQUIRED)
if(WIN32)
  include(cmake/dependencies_windows.cmake)
  return()
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
# utf8proc's .pc file reports an old version, so no version is required.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The credential store of controller sessions: libsecret on Linux; Windows and macOS use the
# system's own libraries (linked in CMakeLists.txt).
if(NOT APPLE)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
