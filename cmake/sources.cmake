# Collects the sources of the core library, of the test support library and of the two test
# binaries. Platform files follow the name_posix.cpp / name_win.cpp / name_mac.cpp convention and
# only those of the platform being built are compiled.
#
#   core      launcher/**/*.cpp except main.cpp and the tests
#   unit      launcher/**/*_test.cpp: fast, no browser, no network beyond loopback
#   support   tests/support/*.cpp, shared by both test binaries
#   e2e       tests/e2e/*.cpp: the real launcher binary and the real Chromium
function(palvorn_collect_sources core_out unit_out support_out e2e_out)
  file(GLOB_RECURSE launcher_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)
  set(core "")
  set(unit "")
  foreach(src ${launcher_sources})
    get_filename_component(name ${src} NAME_WE)
    if(WIN32)
      if(name MATCHES "_(posix|mac|linux)$")
        continue()
      endif()
    elseif(APPLE)
      if(name MATCHES "_(win|linux)$")
        continue()
      endif()
    else()
      if(name MATCHES "_(win|mac)$")
        continue()
      endif()
    endif()
    if(src MATCHES "/launcher/main\\.cpp$")
      continue()
    endif()
    if(name MATCHES "_test$")
      list(APPEND unit ${src})
    else()
      list(APPEND core ${src})
    endif()
  endforeach()
  set(${core_out} ${core} PARENT_SCOPE)
  set(${unit_out} ${unit} PARENT_SCOPE)
  set(${support_out} ${support_sources} PARENT_SCOPE)
  set(${e2e_out} ${e2e_sources} PARENT_SCOPE)
endfunction()
