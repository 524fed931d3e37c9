// How many game pages a browser shows, and in how many the bundle runs (the injected marker
// is set and the ready flag is true). Prints {"pages":N,"injected":M}; never the marker itself,
// which carries the controller secret.
// Usage: bun bench/watch_pages.ts --debug-port N --url GAME_URL
function arg(name: string): string {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}
const debugPort = Number(arg("--debug-port"));
const game = new URL(arg("--url"));
const samePage = (url: string) => {
  const u = new URL(url);
  const path = (p: string) => p.replace(/\/+$/, "") || "/";
  return u.protocol === game.protocol && u.host === game.host && path(u.pathname) === path(game.pathname);
};

async function injected(endpoint: string): Promise<boolean> {
  const ws = new WebSocket(endpoint);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  try {
    const reply: any = await new Promise((resolve) => {
      ws.onmessage = (event) => resolve(JSON.parse(String(event.data)));
      ws.send(JSON.stringify({
        id: 1,
        method: "Runtime.evaluate",
        params: {
          expression:
            "typeof window.__PALVORN_INSTALLER_INJECTED__ === 'string' && window.__PALVORN_RUNTIME_READY__ === true",
          returnByValue: true,
        },
      }));
    });
    return reply?.result?.result?.value === true;
  } finally {
    ws.close();
  }
}

const list: any[] = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
const pages = list.filter((t) => t.type === "page" && t.webSocketDebuggerUrl && samePage(t.url));
let count = 0;
for (const page of pages) {
  if (await injected(page.webSocketDebuggerUrl).catch(() => false)) count++;
}
console.log(JSON.stringify({ pages: pages.length, injected: count }));
