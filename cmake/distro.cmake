# The packaged executable in roots of another Debian release (CTest label "distro"): the test
# DistroRoots.Made makes the roots once per machine (scripts/distro-root), and the tests of
# palvorn_distro_tests (tests/distro) start the packaged launcher there with chroot. Both need
# root; without it they are skipped with the reason.
file(GLOB PALVORN_DISTRO_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/distro/*.cpp)
add_executable(palvorn_distro_tests ${PALVORN_DISTRO_TEST_SOURCES})
target_compile_options(palvorn_distro_tests PRIVATE ${PALVORN_WARNINGS} ${PALVORN_TEST_CODE_OPTIONS})
target_link_libraries(palvorn_distro_tests PRIVATE palvorn_test_support GTest::gtest_main)
add_dependencies(palvorn_distro_tests palvorn palvorn-pack)

add_test(NAME DistroRoots.Made COMMAND ${CMAKE_SOURCE_DIR}/scripts/distro-root)
set_tests_properties(DistroRoots.Made PROPERTIES
  LABELS distro TIMEOUT 1800 FIXTURES_SETUP distro_roots SKIP_RETURN_CODE 77)
gtest_discover_tests(palvorn_distro_tests
  PROPERTIES LABELS distro TIMEOUT 300 FIXTURES_REQUIRED distro_roots
  DISCOVERY_TIMEOUT 60)
