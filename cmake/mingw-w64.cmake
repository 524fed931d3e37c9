# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads variant, which has
# std::thread and std::mutex). Libraries are looked for only in build-deps/windows, which
# scripts/bootstrap-windows fills, never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PALVORN_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PALVORN_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PALVORN_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${PALVORN_MINGW_HOST}-windres)
set(CMAKE_AR ${PALVORN_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PALVORN_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

get_filename_component(PALVORN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-deps/windows/install"
  ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${PALVORN_MINGW_HOST} ${PALVORN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: the C and C++ runtimes and winpthread are linked in, so each .exe runs
# on its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and test discovery run the executables under Wine, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")

# ccache, when installed and no launcher is given, so that a rebuild on the same machine (CI)
# reuses what an earlier build compiled.
find_program(PALVORN_CCACHE ccache)
if(PALVORN_CCACHE)
  foreach(lang C CXX)
    if(NOT DEFINED CMAKE_${lang}_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${PALVORN_CCACHE})
    endif()
  endforeach()
endif()
