// Palvorn sample bundle. It keeps the launcher's bundle contract: it marks itself ready before
// its own evaluation returns, shows a small "Palvorn active" badge in the game page, and talks to
// the launcher only through the controller origin that the injection hands it. It can sign in
// through the launcher (window.__PALVORN_SAMPLE__.signIn): the page then holds only the
// controller session id, never a token, and the badge names the user and counts the scripts.
(function () {
  "use strict";

  var origin = String(window.__PALVORN_CONTROLLER_ORIGIN__ || "");
  var version = String(window.__PALVORN_VERSION__ || "");

  // The launcher checks this flag right after evaluating the bundle: set it first, so that
  // nothing below can keep it from being set.
  window.__PALVORN_RUNTIME_READY__ = true;

  // The controller session id is all the page ever holds of a sign-in.
  var session = { id: "", user: "", scripts: null, error: null };
  var state = { health: null, config: null, error: null, session: session };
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
    if (session.user) detail += " \u00b7 " + session.user + " \u00b7 " + session.scripts + " scripts";
    else if (session.error) detail += " (sign-in failed: " + session.error + ")";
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

  // One call through the launcher's proxy; the launcher adds the authorization and refreshes
  // an expired token by itself, so a 401 here means the session is over.
  function api(method, path, body) {
    var headers = {};
    if (session.id) headers["X-Palvorn-Controller-Session"] = session.id;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    return fetch(origin + path, {
      method: method,
      headers: headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
      credentials: "omit",
    }).then(function (response) {
      return response.json().catch(function () { return null; }).then(function (value) {
        if (!response.ok) throw new Error((value && value.error) || "HTTP " + response.status);
        return value;
      });
    });
  }

  function redraw() {
    if (document.body && !stopped) show();
  }

  function loadAccount() {
    return Promise.all([api("GET", "/account/profile"), api("GET", "/scripts")]).then(function (a) {
      session.user = String((a[0] && (a[0].email || a[0].sub)) || "");
      var list = a[1] && a[1].scripts;
      session.scripts = Array.isArray(list) ? list.length : 0;
      session.error = null;
      redraw();
      return { user: session.user, scripts: session.scripts };
    });
  }

  state.signIn = function (email, password) {
    return api("POST", "/auth/login", { email: email, password: password })
      .then(function (answer) {
        session.id = String((answer && answer.controller_session_id) || "");
        if (!session.id) throw new Error("no session");
        return loadAccount();
      })
      .catch(function (error) {
        session.error = String((error && error.message) || error);
        redraw();
        throw error;
      });
  };
  state.reload = loadAccount;
  state.signOut = function () {
    var done = session.id ? api("POST", "/auth/logout").catch(function () {}) : Promise.resolve();
    return done.then(function () {
      session.id = "";
      session.user = "";
      session.scripts = null;
      redraw();
    });
  };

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
