// Palvorn sample bundle. It keeps the launcher's bundle contract: it marks itself ready before
// its own evaluation returns, shows a small "Palvorn active" badge in the game page, and talks to
// the launcher only through the controller origin that the injection hands it.
(function () {
  "use strict";

  var origin = String(window.__PALVORN_CONTROLLER_ORIGIN__ || "");
  var version = String(window.__PALVORN_VERSION__ || "");

  // The launcher checks this flag right after evaluating the bundle: set it first, so that
  // nothing below can keep it from being set.
  window.__PALVORN_RUNTIME_READY__ = true;

  var state = { health: null, config: null, error: null };
  window.__PALVORN_SAMPLE__ = state;

  // Development mode swaps the bundle in a running page: the loader calls this before the next
  // version runs. Once stopped, answers still on their way must not redraw the old badge.
  var stopped = false;
  window.__PALVORN_DEV_TEARDOWN__ = function () {
    stopped = true;
    document.removeEventListener("DOMContentLoaded", show);
    var el = document.getElementById("palvorn-badge");
    if (el) el.remove();
    if (window.__PALVORN_SAMPLE__ === state) delete window.__PALVORN_SAMPLE__;
  };

  function badge() {
    var el = document.getElementById("palvorn-badge");
    if (el) return el;
    el = document.createElement("div");
    el.id = "palvorn-badge";
    el.setAttribute("role", "status");
    el.style.cssText =
      "position:fixed;right:12px;bottom:12px;z-index:2147483647;padding:6px 10px;" +
      "border-radius:8px;background:#3b1f5c;color:#f5c542;font:600 12px/1.2 system-ui," +
      "sans-serif;box-shadow:0 2px 8px rgba(0,0,0,.35);pointer-events:none";
    el.textContent = "Palvorn active";
    (document.body || document.documentElement).appendChild(el);
    return el;
  }

  function show() {
    var el = badge();
    var detail = version ? "Palvorn active " + version : "Palvorn active";
    if (state.error) detail += " (launcher unreachable)";
    el.textContent = detail;
    el.title = state.config && state.config.update && state.config.update.outdated
      ? "A newer PalVorn version is available."
      : "";
  }

  function getJson(path) {
    return fetch(origin + path, { method: "GET", cache: "no-store", credentials: "omit" })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      });
  }

  if (document.body) {
    show();
  } else {
    document.addEventListener("DOMContentLoaded", show, { once: true });
  }

  if (origin) {
    Promise.all([getJson("/palvorn/health"), getJson("/palvorn/config")])
      .then(function (answers) {
        state.health = answers[0];
        state.config = answers[1];
      })
      .catch(function (error) {
        state.error = String(error && error.message || error);
      })
      .then(function () {
        if (document.body && !stopped) show();
      });
  }
})();
