#!/bin/sh
# Debian's Chromium, headless, for tests: give this file as CHROME_PATH. Every argument the
# launcher passes is kept. Chromium runs as root here, so the sandbox stays off. The stand-in
# game servers named in PALVORN_TEST_PUBLIC_ADDRESS_SPACE are put in the public address space
# (--ip-address-space-overrides), where the real game is.
if [ -n "${PALVORN_TEST_PUBLIC_ADDRESS_SPACE:-}" ]; then
  set -- "--ip-address-space-overrides=$PALVORN_TEST_PUBLIC_ADDRESS_SPACE" "$@"
fi
exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run "$@"
