# The libraries of the Windows cross build, all static, from build-deps/windows (filled by
# scripts/bootstrap-windows), and the header-only ones through build-windows/deps/headers.
# The targets carry the same names as on Linux, so the rest of the
# build does not tell the two apart.
set(PALVORN_WINDOWS_DEPS_DIR ${CMAKE_SOURCE_DIR}/build-windows/deps)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${CMAKE_SOURCE_DIR}/build-deps/windows/install)
find_package(OpenSSL 3 REQUIRED)
# libcrypto asks Windows for randomness and the certificate store.
foreach(target OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endforeach()

# curl's own CMake package: the static library with CURL_STATICLIB and its system libraries.
find_package(CURL CONFIG REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "curl's CMake package did not define CURL::libcurl")
endif()

find_package(GTest CONFIG REQUIRED)

find_library(PALVORN_UTF8PROC_LIBRARY NAMES utf8proc_static utf8proc REQUIRED)
find_path(PALVORN_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION ${PALVORN_UTF8PROC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PALVORN_UTF8PROC_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# Header-only: folders that hold these headers alone, as system includes so that their
# warnings are not ours.
foreach(lib boost nlohmann)
  if(NOT EXISTS ${PALVORN_WINDOWS_DEPS_DIR}/headers/${lib}/include)
    message(FATAL_ERROR "Run scripts/bootstrap-windows first: ${lib} headers are missing")
  endif()
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PALVORN_WINDOWS_DEPS_DIR}/headers/boost/include
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PALVORN_WINDOWS_DEPS_DIR}/headers/boost/include
  # Asio on Windows wants the Winsock libraries and a Windows version.
  INTERFACE_COMPILE_DEFINITIONS _WIN32_WINNT=0x0A00
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PALVORN_WINDOWS_DEPS_DIR}/headers/nlohmann/include
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PALVORN_WINDOWS_DEPS_DIR}/headers/nlohmann/include)
