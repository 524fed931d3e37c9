#!/bin/sh
# Debian's Chromium, headless, for tests: give this file as CHROME_PATH. Every argument the
# launcher passes is kept. Chromium runs as root here, so the sandbox stays off.
exec /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run "$@"
