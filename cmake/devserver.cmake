# The development server's tests: Bun over HTTP, and end to end in a headless Chromium.
add_test(NAME DevServerBun COMMAND ${CMAKE_SOURCE_DIR}/node_modules/.bin/bun test ${CMAKE_SOURCE_DIR}/devserver)
set_tests_properties(DevServerBun PROPERTIES LABELS e2e WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} TIMEOUT 300)
