// The development loader. The injection runs it in the game page as a classic script; it loads
// the bundle from the development server and replaces it with each version the server
// announces on its change stream, without reloading the page. The server writes its settings,
// {origin, entry}, into the first statement below.
//
// The bundle's side: it may set window.__PALVORN_DEV_TEARDOWN__ to a function that removes
// what it added to the page (elements, timers, listeners). The loader calls it, and deletes it,
// right before the next version runs; a version that does not even parse never tears down the
// running one.
(function () {
  "use strict";
  var settings = PALVORN_DEV_SETTINGS;
  var origin = settings.origin;

  // A second injection into the same page keeps the running loader and its one stream; a
  // loader of another server takes over from it.
  var running = window.__PALVORN_DEV_LOADER__;
  if (running && running.origin === origin) return;
  if (running) running.stop();

  var stopped = false;
  var acted = null; // the last announced version this loader acted on
  var latest = null; // the newest announcement
  var busy = false;
  var events = new EventSource(origin + "/palvorn/dev/events");
  window.__PALVORN_DEV_LOADER__ = {
    origin: origin,
    stop: function () {
      stopped = true;
      events.close();
    },
  };

  function report(version, error) {
    console.error("Palvorn dev: bundle version " + version + " failed to load:", error);
    var message = error && error.stack ? String(error.stack) : String(error);
    fetch(origin + "/palvorn/dev/report", {
      method: "POST",
      body: JSON.stringify({ version: version, message: message }),
    }).catch(function () {});
  }

  async function load(version) {
    var response = await fetch(origin + "/" + settings.entry + "?v=" + encodeURIComponent(version), {
      cache: "no-store",
    });
    if (!response.ok) throw new Error("bundle request failed: " + response.status);
    var code = await response.text();
    try {
      new Function(code);
    } catch (error) {
      // Only a syntax error stops the swap; a page whose policy forbids eval skips the check.
      if (error instanceof SyntaxError) return report(version, error);
    }

    var teardown = window.__PALVORN_DEV_TEARDOWN__;
    delete window.__PALVORN_DEV_TEARDOWN__;
    if (typeof teardown === "function") {
      try {
        teardown();
      } catch (error) {
        console.error("Palvorn dev: the teardown hook of the previous version failed:", error);
      }
    }

    // The page reports a throw of the bundle's top-level code as an error event, synchronously
    // while the script element is appended.
    var threw = false;
    var thrown;
    var onError = function (event) {
      threw = true;
      thrown = event.error !== undefined ? event.error : event.message;
    };
    window.addEventListener("error", onError);
    var script = document.createElement("script");
    script.textContent = code + "\n//# sourceURL=" + origin + "/" + settings.entry;
    document.documentElement.appendChild(script);
    script.remove();
    window.removeEventListener("error", onError);
    if (threw) report(version, thrown);
  }

  // Announcements that arrive during a load are coalesced: only the newest is acted on next.
  async function work() {
    busy = true;
    while (!stopped && latest && latest.version !== acted) {
      var state = latest;
      acted = state.version;
      if (state.error) {
        console.error("Palvorn dev: bundle version " + state.version + " not loaded: " + state.error);
        continue;
      }
      try {
        await load(state.version);
      } catch (error) {
        report(state.version, error);
      }
    }
    busy = false;
  }

  var lost = false;
  events.addEventListener("bundle", function (event) {
    lost = false;
    latest = JSON.parse(event.data);
    if (!busy) work();
  });
  events.addEventListener("error", function () {
    if (lost) return;
    lost = true;
    console.error(
      events.readyState === EventSource.CLOSED
        ? "Palvorn dev: the development server refused the change stream"
        : "Palvorn dev: lost the development server's change stream; reconnecting",
    );
  });
})();
