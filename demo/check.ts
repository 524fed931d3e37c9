// The demo's check mode: waits until the injected bundle's badge shows in the stand-in game,
// then saves a screenshot of the page. Talks to the browser over its DevTools port.
// Usage: bun demo/check.ts --debug-port N --out FILE [--timeout SECONDS]
function arg(name: string, fallback?: string): string {
  const i = process.argv.indexOf(name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback === undefined) throw new Error(`missing ${name}`);
  return fallback;
}
const debugPort = Number(arg("--debug-port"));
const out = arg("--out");
const deadline = Date.now() + Number(arg("--timeout", "60")) * 1000;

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

while (Date.now() < deadline) {
  const endpoint = await gamePage();
  if (endpoint && (await lookOnce(endpoint))) {
    console.log(`Palvorn badge is shown in the stand-in game; screenshot saved to ${out}`);
    process.exit(0);
  }
  await Bun.sleep(250);
}
console.error("The Palvorn badge did not show in the stand-in game in time.");
process.exit(1);
