# The part of the macOS toolchain files (zig-x86_64-macos.cmake, zig-arm64-macos.cmake) that both
# architectures share: zig's C and C++ compilers for the target, its archiver and ranlib, through
# scripts/zig-cc, zig-c++, zig-ar and zig-ranlib. zig ships the macOS libc headers and libSystem link stubs and links libc++
# statically; there are no frameworks, so nothing of ours names one. Libraries are looked for
# only in build-deps/macos-ARCH (filled by scripts/bootstrap-macos), never in the host's /usr.
# Before this file: PALVORN_MACOS_ARCH (x86_64 or arm64) and PALVORN_ZIG_TARGET.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${PALVORN_MACOS_ARCH})
# The oldest macOS that the executables run on, as zig's default for the target.
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

get_filename_component(PALVORN_ZIG_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/../scripts" ABSOLUTE)
set(CMAKE_C_COMPILER ${PALVORN_ZIG_SCRIPTS}/zig-cc)
set(CMAKE_CXX_COMPILER ${PALVORN_ZIG_SCRIPTS}/zig-c++)
# CMake passes --target= to every compile and link, whatever flags a project sets.
set(CMAKE_C_COMPILER_TARGET ${PALVORN_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${PALVORN_ZIG_TARGET})
# Room in the header for the load command that palvorn-pack adds when it signs the packed file
# again (zig's linker leaves none by default on x86_64).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-headerpad_max_install_names")
set(CMAKE_AR ${PALVORN_ZIG_SCRIPTS}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PALVORN_ZIG_SCRIPTS}/zig-ranlib CACHE FILEPATH "")

get_filename_component(PALVORN_MACOS_DEPS
  "${CMAKE_CURRENT_LIST_DIR}/../build-deps/macos-${PALVORN_MACOS_ARCH}/install" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${PALVORN_MACOS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
