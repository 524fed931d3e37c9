# Cross build for macOS on Intel with zig (see zig-macos.cmake).
set(PALVORN_MACOS_ARCH x86_64)
set(PALVORN_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
