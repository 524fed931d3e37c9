// The expression that the launcher evaluates in a game page to inject the bundle. The build
// turns this file into a C++ string; the launcher replaces the PALVORN_* names with values:
//   PALVORN_CONTROLLER_ORIGIN, PALVORN_SERVER_ORIGIN, PALVORN_BLOCKED_RESULT,
//   PALVORN_EXPECTED_SHA256, PALVORN_VERSION  JSON string literals (non-ASCII escaped)
//   PALVORN_PRODUCTION                        true, or false with the development loader
//   PALVORN_SCRIPT_PATH, PALVORN_MODE_TEXT    plain text inside string literals
// The value of the expression is a promise that resolves with the result text.
(async () => {
  const origin = PALVORN_CONTROLLER_ORIGIN;
  const production = PALVORN_PRODUCTION;
  if (!window.isSecureContext) {
    return PALVORN_BLOCKED_RESULT;
  }
  if (
    window.__PALVORN_INSTALLER_INJECTED__ === origin &&
    (!production || window.__PALVORN_RUNTIME_READY__ === true)
  ) {
    return "Palvorn already injected";
  }
  delete window.__PALVORN_INSTALLER_INJECTED__;

  const response = await fetch(origin + "/PALVORN_SCRIPT_PATH?t=" + Date.now());
  if (!response.ok) {
    throw new Error("Palvorn bundle request failed: " + response.status);
  }
  const bytes = await response.arrayBuffer();
  const expectedHash = PALVORN_EXPECTED_SHA256;
  if (expectedHash !== "") {
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    const actualHash = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
    if (actualHash !== expectedHash) {
      throw new Error("Palvorn bundle verification failed");
    }
  }
  const code = new TextDecoder().decode(bytes);

  window.__PALVORN_CONTROLLER_ORIGIN__ = PALVORN_CONTROLLER_ORIGIN;
  window.__PALVORN_SERVER_ORIGIN__ = PALVORN_SERVER_ORIGIN;
  window.__TORVAK_SERVER_ORIGIN__ = window.__PALVORN_SERVER_ORIGIN__;
  window.__PALVORN_VERSION__ = PALVORN_VERSION;
  if (production) {
    window.__PALVORN_RUNTIME_READY__ = false;
  }

  // The page's icons become the launcher's logo, in the background; failures are ignored.
  try {
    for (const selector of [
      'link[rel="icon"]',
      'link[rel="shortcut icon"]',
      'link[rel="apple-touch-icon"]',
    ]) {
      document.querySelectorAll(selector).forEach((element) => element.remove());
    }
    const icon = document.createElement("link");
    icon.rel = "icon";
    icon.type = "image/png";
    const shortcut = document.createElement("link");
    shortcut.rel = "shortcut icon";
    Promise.all([
      fetch(origin + "/palvorn-logo.png").then((r) => r.blob()),
      fetch(origin + "/favicon.ico").then((r) => r.blob()),
    ])
      .then(([png, ico]) => {
        icon.href = URL.createObjectURL(png);
        shortcut.href = URL.createObjectURL(ico);
        document.head.appendChild(icon);
        document.head.appendChild(shortcut);
      })
      .catch(() => {});
  } catch (ignored) {
    // The icons are cosmetic; the injection goes on without them.
  }

  const script = document.createElement("script");
  script.textContent = code;
  document.documentElement.appendChild(script);
  script.remove();

  if (production && window.__PALVORN_RUNTIME_READY__ !== true) {
    throw new Error("Palvorn bundle did not finish initializing");
  }
  window.__PALVORN_INSTALLER_INJECTED__ = origin;
  return "Palvorn PALVORN_MODE_TEXT injected";
})()
