# Collects the sources of the core library, of the test support library and of the two test
# binaries. Platform files follow the name_posix.cpp / name_win.cpp / name_mac.cpp convention and
# only those of the platform being built are compiled.
#
#   core      launcher/**/*.cpp except main.cpp and the tests
#   unit      launcher/**/*_test.cpp: fast, no browser, no network beyond loopback
#   support   tests/support/*.cpp, shared by both test binaries
#   e2e       tests/e2e/*.cpp: the real launcher binary and the real Chromium
#   wine      tests/wine/*_test.cpp: the Windows executables of the cross build under Wine,
#             driven from Linux (the Linux build only)
# True in `out` when the file `name` (without directory and extension) belongs to another
# platform: name_posix (Linux and macOS), name_linux, name_mac, name_win.
function(palvorn_platform_file_excluded name out)
  set(excluded FALSE)
  if(WIN32)
    if(name MATCHES "_(posix|mac|linux)$")
      set(excluded TRUE)
    endif()
  elseif(APPLE)
    if(name MATCHES "_(win|linux)$")
      set(excluded TRUE)
    endif()
  elseif(name MATCHES "_(win|mac)$")
    set(excluded TRUE)
  endif()
  set(${out} ${excluded} PARENT_SCOPE)
endfunction()

function(palvorn_collect_sources core_out unit_out support_out e2e_out wine_out)
  file(GLOB_RECURSE launcher_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
  file(GLOB wine_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*_test.cpp)
  set(core "")
  set(unit "")
  foreach(src ${launcher_sources})
    get_filename_component(name ${src} NAME_WE)
    # A test of a platform file (name_win_test.cpp) is built where that file is.
    string(REGEX REPLACE "_test$" "" base ${name})
    palvorn_platform_file_excluded(${base} excluded)
    if(excluded)
      continue()
    endif()
    # The entry point, and the file that only the executables linked with the static C++
    # runtime take (CMakeLists.txt adds both where they belong).
    if(src MATCHES "/launcher/(main|platform/glibc_baseline_linux)\\.cpp$")
      continue()
    endif()
    if(name MATCHES "_test$")
      list(APPEND unit ${src})
    else()
      list(APPEND core ${src})
    endif()
  endforeach()
  set(support "")
  foreach(src ${support_sources})
    get_filename_component(name ${src} NAME_WE)
    palvorn_platform_file_excluded(${name} excluded)
    # The browser and Wine helpers serve the end-to-end tests alone, which the cross build
    # leaves out.
    if(CMAKE_CROSSCOMPILING AND name MATCHES
       "^(chromium|distro_root|game_page|gate_cases|packaged_run|page_eval|wine_run)$")
      set(excluded TRUE)
    endif()
    if(NOT excluded)
      list(APPEND support ${src})
    endif()
  endforeach()
  set(support_sources ${support})
  set(${core_out} ${core} PARENT_SCOPE)
  set(${unit_out} ${unit} PARENT_SCOPE)
  set(${support_out} ${support_sources} PARENT_SCOPE)
  set(${e2e_out} ${e2e_sources} PARENT_SCOPE)
  set(${wine_out} ${wine_sources} PARENT_SCOPE)
endfunction()
