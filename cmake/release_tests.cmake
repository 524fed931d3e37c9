# The files of a release end to end (CTest label "release", which `./test -L release` runs and
# plain `./test` leaves out): ReleaseFiles.Made runs scripts/build-installer once per CTest run
# into release-under-test/ of the build folder, with settings that name a loopback update
# origin; the tests of palvorn_release_tests (tests/release) then start the Linux file on this
# machine and in the Debian 13 root, and the Windows file under Wine, each against a real
# headless Chromium. They serve the origin on the port written into the release and take the
# controller lock, so they run one at a time.
file(GLOB PALVORN_RELEASE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/release/*.cpp)
add_executable(palvorn_release_tests ${PALVORN_RELEASE_TEST_SOURCES})
target_compile_options(palvorn_release_tests PRIVATE ${PALVORN_WARNINGS} ${PALVORN_TEST_CODE_OPTIONS})
target_link_libraries(palvorn_release_tests PRIVATE palvorn_test_support GTest::gtest_main)

add_test(NAME ReleaseFiles.Made
  COMMAND palvorn_release_tests --gtest_filter=ReleaseFilesMade.*)
# It builds in the release folders (build-release/, build-release-windows/) that
# BuildInstaller.MakesTheRelease builds in too: the lock that test holds keeps the two apart.
set_tests_properties(ReleaseFiles.Made PROPERTIES
  LABELS release TIMEOUT 3600 FIXTURES_SETUP release_files RESOURCE_LOCK controller_lock_32100)
gtest_discover_tests(palvorn_release_tests
  TEST_FILTER "-ReleaseFilesMade.*"
  PROPERTIES LABELS release TIMEOUT 600 FIXTURES_REQUIRED release_files
    RESOURCE_LOCK controller_lock_32100
  DISCOVERY_TIMEOUT 60)
