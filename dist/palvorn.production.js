// Palvorn sample bundle. It keeps the launcher's bundle contract: it marks itself ready before
// its own evaluation returns, shows a small "Palvorn active" badge in the game page, and talks to
// the launcher only through the controller origin that the injection hands it. It can sign in
// through the launcher (window.__PALVORN_SAMPLE__.signIn): the page then holds only the
// controller session id, never a token, and the badge names the user and counts the scripts.
// A new page signs in again through the session the launcher keeps: it asks POST /auth/attach
// for the signed-in user's session, else reuses the id this origin stored at its last sign-in,
// which a packaged launcher finds in the credential store after a restart.
(function () {
  "use strict";

  var origin = String(window.__PALVORN_CONTROLLER_ORIGIN__ || "");
  var version = String(window.__PALVORN_VERSION__ || "");

  // The launcher checks this flag right after evaluating the bundle: set it first, so that
  // nothing below can keep it from being set.
  window.__PALVORN_RUNTIME_READY__ = true;

  // The controller session id is all the page ever holds of a sign-in. It is kept in the game
  // origin's storage too, so that a later run of the launcher can resume the session: the id is
  // of use only through the launcher, under the secret of its current run.
  var SESSION_KEY = "palvorn.controllerSessionId";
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

  function remember(id) {
    try {
      if (id) window.localStorage.setItem(SESSION_KEY, id);
      else window.localStorage.removeItem(SESSION_KEY);
    } catch (e) {
      // storage may be off; the session then lasts as long as the page
    }
  }

  function stored() {
    try {
      return String(window.localStorage.getItem(SESSION_KEY) || "");
    } catch (e) {
      return "";
    }
  }

  function useSession(answer) {
    session.id = String((answer && answer.controller_session_id) || "");
    if (!session.id) throw new Error("no session");
    remember(session.id);
    return loadAccount();
  }

  // Signs in again without a password: the launcher's session for this user, else the one this
  // origin stored. Resolves to null when neither is there (the player signs in as usual).
  state.resume = function () {
    return api("POST", "/auth/attach")
      .then(useSession)
      .catch(function () {
        var id = stored();
        if (!id) return null;
        session.id = id;
        return loadAccount().catch(function () {
          session.id = "";
          remember("");
          return null;
        });
      });
  };

  state.signIn = function (email, password) {
    return api("POST", "/auth/login", { email: email, password: password })
      .then(useSession)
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
      remember("");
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
        if (!state.error && !stopped) return state.resume();
      })
      .catch(function () {});
  }
})();
