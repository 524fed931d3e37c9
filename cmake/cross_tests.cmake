# The unit tests that the Windows cross build leaves out of its run under Wine, each with its
# reason (README, "Windows build"). PALVORN_CROSS_TEST_FILTER is the gtest filter of that run.
set(PALVORN_WINE_EXCLUDED_TESTS
  # These start real Bun, whose Windows binary is not installed here (npm installs the Linux
  # one), with POSIX shell lines as the project's dev script, and read /proc.
  "DevServerStart.*"
)
list(JOIN PALVORN_WINE_EXCLUDED_TESTS ":" palvorn_wine_excluded)
set(PALVORN_CROSS_TEST_FILTER "*:-${palvorn_wine_excluded}" CACHE STRING
  "gtest filter of the unit-test run under the cross build's emulator" FORCE)
