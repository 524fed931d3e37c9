// The demo's check mode: waits until the injected bundle's badge shows in the stand-in game,
// then (with --api) clicks the game's "Log in" button, which signs in through the bundle and the
// launcher, and checks what the page holds: the badge names the user and counts the scripts; the
// page's globals, localStorage, sessionStorage, cookies and every response body seen through the
// DevTools Network domain contain none of the tokens the stand-in API handed out; and a call made
// after the API expired every access token succeeds without the page noticing (the launcher
// refreshed once). A new game page then shows the player signed in without a password, through
// the session the launcher keeps. Saves a screenshot of the page. Talks to the browser over its
// DevTools port.
// Usage: bun demo/check.ts --debug-port N --out FILE [--timeout SECONDS] [--api BASE_URL]
function arg(name: string, fallback?: string): string {
  const i = process.argv.indexOf(name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error(`missing ${name}`);
  return fallback;
}
const debugPort = Number(arg("--debug-port"));
const out = arg("--out");
const deadline = Date.now() + Number(arg("--timeout", "60")) * 1000;
const api = arg("--api", "");

async function gamePage(): Promise<string | null> {
  try {
    const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    const page = list.find((t: any) => t.type === "page" && /\/play\/*(\?|$)/.test(new URL(t.url).pathname + "?"));
    return page?.webSocketDebuggerUrl ?? null;
  } catch {
    return null;
  }
}

function call(ws: WebSocket, id: number, method: string, params: object = {}): Promise<any> {
  return new Promise((resolve, reject) => {
    const onMessage = (event: MessageEvent) => {
      const message = JSON.parse(String(event.data));
      if (message.id !== id) return;
      ws.removeEventListener("message", onMessage);
      message.error ? reject(new Error(JSON.stringify(message.error))) : resolve(message.result);
    };
    ws.addEventListener("message", onMessage);
    ws.send(JSON.stringify({ id, method, params }));
  });
}

async function badgeShown(endpoint: string): Promise<boolean> {
  const ws = new WebSocket(endpoint);
  setTimeout(() => ws.close(), 5000);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  try {
    const result = await call(ws, 1, "Runtime.evaluate", {
      expression: "document.body.innerText.includes('Palvorn active') && window.__PALVORN_RUNTIME_READY__ === true",
      returnByValue: true,
    });
    if (result.result.value !== true) return false;
    const shot = await call(ws, 2, "Page.captureScreenshot", { format: "png" });
    await Bun.write(out, Buffer.from(shot.data, "base64"));
    return true;
  } finally {
    ws.close();
  }
}

// One look at the page, given up after a few seconds (a page that is navigating may never answer).
function lookOnce(endpoint: string): Promise<boolean> {
  const giveUp = new Promise<boolean>((resolve) => setTimeout(() => resolve(false), 5000));
  return Promise.race([badgeShown(endpoint).catch(() => false), giveUp]);
}

// A DevTools connection that also keeps the Network domain's events.
class Session {
  ws: WebSocket;
  next = 100;
  responses: string[] = []; // request ids of every response received
  finished = new Set<string>();
  constructor(endpoint: string) {
    this.ws = new WebSocket(endpoint);
    this.ws.addEventListener("message", (event: MessageEvent) => {
      const message = JSON.parse(String(event.data));
      if (message.method === "Network.responseReceived") this.responses.push(message.params.requestId);
      if (message.method === "Network.loadingFinished") this.finished.add(message.params.requestId);
    });
  }
  open(): Promise<unknown> {
    return new Promise((resolve, reject) => { this.ws.onopen = resolve; this.ws.onerror = reject; });
  }
  call(method: string, params: object = {}): Promise<any> {
    return call(this.ws, this.next++, method, params);
  }
  async evaluate(expression: string): Promise<any> {
    const result = await this.call("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (result.exceptionDetails) throw new Error(JSON.stringify(result.exceptionDetails));
    return result.result.value;
  }
  async waitFor(expression: string, seconds: number): Promise<boolean> {
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      if ((await this.evaluate(expression)) === true) return true;
      await Bun.sleep(100);
    }
    return false;
  }
}

async function fail(message: string): Promise<never> {
  console.error(message);
  process.exit(1);
}

async function signInCheck(endpoint: string) {
  const page = new Session(endpoint);
  await page.open();
  await page.call("Network.enable", { maxTotalBufferSize: 64 * 1024 * 1024 });
  await page.evaluate("document.getElementById('login').click()");
  const signedIn = "((document.getElementById('palvorn-badge') || {}).textContent || '')";
  if (!(await page.waitFor(`${signedIn}.includes('knight@demo.palvorn') && ${signedIn}.includes('3 scripts')`, 20))) {
    await fail(`The badge did not show the signed-in user: ${await page.evaluate(signedIn)}`);
  }
  // Every access token expires; the next call must still succeed, the launcher refreshing once.
  await fetch(new URL("/__demo/expire", api), { method: "POST" });
  const before = await (await fetch(new URL("/__demo/count?path=/auth/refresh", api))).json();
  const reloaded = await page.evaluate("window.__PALVORN_SAMPLE__.reload().then(r => r.scripts, e => 'failed: ' + e.message)");
  const after = await (await fetch(new URL("/__demo/count?path=/auth/refresh", api))).json();
  if (reloaded !== 3 || after !== before + 1) {
    await fail(`The expired token was not refreshed unnoticed (${reloaded}, ${after - before} refreshes).`);
  }
  const tokens: string[] = await (await fetch(new URL("/__demo/tokens", api))).json();
  if (tokens.length < 4) await fail("The stand-in API handed out no tokens.");

  const held: string[] = [];
  held.push(await page.evaluate(`(() => {
    const out = [];
    for (const key of Object.getOwnPropertyNames(window)) {
      try {
        const value = window[key];
        if (typeof value !== "function") out.push(key + "=" + JSON.stringify(value));
      } catch (e) {}
    }
    return out.join("\\n");
  })()`));
  held.push(await page.evaluate("JSON.stringify(Object.entries(localStorage))"));
  held.push(await page.evaluate("JSON.stringify(Object.entries(sessionStorage))"));
  held.push(await page.evaluate("document.cookie"));
  held.push(JSON.stringify((await page.call("Network.getCookies", {})).cookies));
  await Bun.sleep(300); // let the last loadingFinished events arrive
  let bodies = 0;
  for (const id of page.responses) {
    try {
      const body = await page.call("Network.getResponseBody", { requestId: id });
      held.push(body.base64Encoded ? Buffer.from(body.body, "base64").toString("latin1") : body.body);
      bodies++;
    } catch {
      // a response without a body (a redirect, a 204) has nothing to hold
    }
  }
  const all = held.join("\n");
  const leaked = tokens.filter((token) => all.includes(token)).length;
  if (leaked) await fail(`${leaked} token(s) reached the page.`);
  if (!all.includes("controller_session_id")) await fail("The Network domain saw no sign-in answer.");
  console.log(`Signed in through the launcher; ${bodies} response bodies, the globals, storage and cookies hold no token.`);
  const shot = await page.call("Page.captureScreenshot", { format: "png" });
  await Bun.write(out, Buffer.from(shot.data, "base64"));
  await newPageCheck(await page.evaluate("location.href"), signedIn);
  page.ws.close();
}

// A second game page, which the launcher's watcher injects, signs in again by itself.
async function newPageCheck(url: string, signedIn: string) {
  const opened = await fetch(`http://127.0.0.1:${debugPort}/json/new?${url}`, { method: "PUT" });
  const target = await opened.json();
  const page = new Session(target.webSocketDebuggerUrl);
  await page.open();
  if (!(await page.waitFor(`${signedIn}.includes('knight@demo.palvorn')`, 20))) {
    await fail(`A new page did not resume the session: ${await page.evaluate(signedIn)}`);
  }
  console.log("A new game page is signed in through the launcher's session, without a password.");
  page.ws.close();
}

while (Date.now() < deadline) {
  const endpoint = await gamePage();
  if (endpoint && (await lookOnce(endpoint))) {
    console.log(`Palvorn badge is shown in the stand-in game; screenshot saved to ${out}`);
    if (api) await signInCheck(endpoint);
    process.exit(0);
  }
  await Bun.sleep(250);
}
console.error("The Palvorn badge did not show in the stand-in game in time.");
process.exit(1);
