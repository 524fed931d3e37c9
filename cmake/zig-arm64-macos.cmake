# Cross build for macOS on Apple silicon with zig (see zig-macos.cmake).
set(PALVORN_MACOS_ARCH arm64)
set(PALVORN_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
