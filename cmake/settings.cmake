# Settings whose values are left to the project. Each is a cache variable, so that a release
# build can set it with -D, and all of them reach the code through one generated header.
set(PALVORN_GAME_HOST "minibia.com" CACHE STRING "Host name of the game inside the default game URL")
set(PALVORN_DEFAULT_UPDATE_MANIFEST_URL "https://download.palvorn.app/latest.json"
  CACHE STRING "Last fallback for the update manifest URL")
set(PALVORN_HOSTED_PLATFORM_DOMAIN_SUFFIX ".supabase.co"
  CACHE STRING "Domain suffix (with a leading dot) of the hosted backend platform's projects")
set(PALVORN_SUPPORT_GUIDE_URL "https://palvorn.app/support"
  CACHE STRING "Link to the support guide shown with manual-download instructions")

set(PALVORN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${PALVORN_GENERATED_DIR}/palvorn_settings.h @ONLY)
set(PALVORN_GENERATED_SOURCES "")
