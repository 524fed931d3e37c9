# The unit tests that the Windows cross build leaves out of its run under Wine, each with its
# reason (docs/windows.md, "The tests under Wine"). PALVORN_CROSS_TEST_FILTER is the gtest
# filter of that run.
set(PALVORN_WINE_EXCLUDED_TESTS
  # These start real Bun, whose Windows binary is not installed here (npm installs the Linux
  # one), with POSIX shell lines as the project's dev script, and read /proc.
  "DevServerStart.*"
  # The Linux opener (xdg-open), stood in for by a shell script.
  "UpdateGateTest.OpenerRunsForRealThroughTheProcessLayer"
  # They play Windows on Linux with a recording launcher and an install folder whose name holds
  # double quotes, which no Windows file name can; WindowsSelfUpdateTest makes the same
  # hand-over for real.
  "SelfUpdateTest.*"
  # Their manifests name the Linux installer as this system's and the Windows one as another
  # system's.
  "UnsignedCheckTest.MissingHashAndSizeBecomeNullAndNoReleasedAtWithoutText"
  "UnsignedCheckTest.UnsupportedPlatformSkipsTheOtherRules"
  "*SignedCheckTest.UnsupportedPlatformSkipsExpiryAndRollBack*"
  # The Linux candidate list, and shell scripts as stand-in browsers.
  "ChromeDiscovery.*"
  # The Linux and macOS profile paths.
  "PackagedConfig.DefaultProfileDirectory"
  # POSIX permission bits of the preferences file.
  "LoopbackPreferences.AMissingFileIsCreatedWithTheEntryOnly"
  # Counts the process's threads through /proc.
  "LocalServer.ThreadsLeftFromABurstEndUnderASteadyLoad"
  # The extracted files are owner-only on Windows by inheritance from the owner-only folder
  # they are extracted into; Wine (8.0) models no inheritance: a new file gets Unix permission
  # bits from the umask. (The owner-only files and folders that the launcher makes with their
  # own access list are checked under Wine.)
  "ArchiveTest.RoundTripKeepsNamesOrderAndBytesAndExtractsOwnerOnlyFiles"
  # Wine's GenerateConsoleCtrlEvent fails (error 12) for a process under a test runner.
  "WindowsInterruptTest.*"
)
list(JOIN PALVORN_WINE_EXCLUDED_TESTS ":" palvorn_wine_excluded)
set(PALVORN_CROSS_TEST_FILTER "*:-${palvorn_wine_excluded}" CACHE STRING
  "gtest filter of the unit-test run under the cross build's emulator" FORCE)
