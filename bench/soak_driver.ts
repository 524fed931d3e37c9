// The soak test's browser side: keeps two game pages open in the browser that the launcher
// started, reloads one of them five times a minute, and once a minute kills the browser (SIGKILL
// to its main process, as a crash would) and presses Enter on the launcher's prompt, which starts
// a new browser. After each event it waits until every game page holds the bundle again and
// records how long that took. It also writes the controller origin (which carries the secret)
// read from an injected page into an owner-only file for the load generator; it never prints it.
// Events go to the log file as JSON lines {"t":S,"event":"reload"|"kill"|"start","ok":B,
// "seconds":S,...}. Ends after --minutes, or on SIGTERM.
// Usage: bun bench/soak_driver.ts --debug-port N --url GAME_URL --profile DIR --prompt FIFO
//          --origin-file F --events F --minutes M
import { appendFileSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";

function arg(name: string): string {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}
const debugPort = Number(arg("--debug-port"));
const gameUrl = arg("--url");
const profile = arg("--profile");
const prompt = arg("--prompt");
const originFile = arg("--origin-file");
const eventsFile = arg("--events");
const minutes = Number(arg("--minutes"));
const PAGES = 2;
const RELOADS_PER_MINUTE = 5;
const INJECTED_TIMEOUT_SECONDS = 60;

const game = new URL(gameUrl);
let started = performance.now();
const elapsed = () => (performance.now() - started) / 1000;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const record = (entry: Record<string, unknown>) =>
  appendFileSync(eventsFile, JSON.stringify({ t: Math.round(elapsed()), ...entry }) + "\n");

type Target = { id: string; type: string; url: string; webSocketDebuggerUrl?: string };
const samePage = (url: string) => {
  const u = new URL(url);
  const path = (p: string) => p.replace(/\/+$/, "") || "/";
  return u.protocol === game.protocol && u.host === game.host && path(u.pathname) === path(game.pathname);
};

async function gamePages(): Promise<Target[]> {
  try {
    const response = await fetch(`http://127.0.0.1:${debugPort}/json/list`);
    const list: Target[] = await response.json();
    return list.filter((t) => t.type === "page" && t.webSocketDebuggerUrl && samePage(t.url));
  } catch {
    return [];
  }
}

// One DevTools call on a page's own connection; the result, or null when the page is unreachable.
async function call(target: Target, method: string, params: object): Promise<any> {
  const ws = new WebSocket(target.webSocketDebuggerUrl!);
  try {
    return await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 5000);
      ws.onerror = () => resolve(null);
      ws.onclose = () => resolve(null);
      ws.onopen = () => ws.send(JSON.stringify({ id: 1, method, params }));
      ws.onmessage = (event) => {
        clearTimeout(timer);
        resolve(JSON.parse(String(event.data)));
      };
    });
  } finally {
    ws.close();
  }
}

async function evaluate(target: Target, expression: string): Promise<unknown> {
  const reply = await call(target, "Runtime.evaluate", { expression, returnByValue: true });
  return reply?.result?.result?.value;
}

// A page that is to be reloaded is marked first, so that its old document never counts.
const INJECTED =
  "typeof window.__PALVORN_INSTALLER_INJECTED__ === 'string' && window.__PALVORN_RUNTIME_READY__ === true" +
  " && window.__SOAK_RELOADING__ === undefined";

// Waits until exactly PAGES game pages are open and all hold the bundle: opens missing pages
// through the browser, closes surplus ones (the watcher opens a client of its own when it finds
// the browser without a game page). Returns how many pages it opened and closed, or null on
// time-out.
async function settle(): Promise<{ opened: number; closed: number } | null> {
  const deadline = elapsed() + INJECTED_TIMEOUT_SECONDS;
  let opened = 0;
  let closed = 0;
  let short_since = -1;
  while (elapsed() < deadline) {
    const pages = await gamePages();
    if (pages.length > PAGES) {
      for (const page of pages.slice(PAGES)) {
        await fetch(`http://127.0.0.1:${debugPort}/json/close/${page.id}`).catch(() => {});
        closed++;
      }
    } else if (pages.length >= 1 && pages.length < PAGES) {
      // The first page comes from the launcher; the others are opened here once it is listed
      // and has stayed alone for a moment.
      if (short_since < 0) short_since = elapsed();
      if (elapsed() - short_since > 1) {
        const url = encodeURIComponent(gameUrl);
        await fetch(`http://127.0.0.1:${debugPort}/json/new?${url}`, { method: "PUT" }).catch(() => {});
        opened++;
        short_since = -1;
      }
    } else if (pages.length === PAGES) {
      const states = await Promise.all(pages.map((page) => evaluate(page, INJECTED)));
      if (states.every((state) => state === true)) return { opened, closed };
    }
    await sleep(100);
  }
  return null;
}

async function saveControllerOrigin() {
  const [page] = await gamePages();
  const origin = page && (await evaluate(page, "window.__PALVORN_CONTROLLER_ORIGIN__"));
  if (typeof origin !== "string") throw new Error("no injected page holds the controller origin");
  writeFileSync(`${originFile}.tmp`, origin, { mode: 0o600 });
  renameSync(`${originFile}.tmp`, originFile);
}

// The processes that run on the soak's profile: [pid, is the browser's main process].
function browserProcesses(): Array<[number, boolean]> {
  const marker = `--user-data-dir=${profile}`;
  const found: Array<[number, boolean]> = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let words: string[];
    try {
      words = readFileSync(`/proc/${name}/cmdline`, "utf8").split(/[\0 ]/);
    } catch {
      continue;
    }
    if (!words.includes(marker)) continue;
    found.push([Number(name), !words.some((w) => w.startsWith("--type="))]);
  }
  return found;
}

// SIGKILL; a process that has gone meanwhile is no failure.
function signal(pid: number) {
  try {
    process.kill(pid, "SIGKILL");
  } catch {}
}

async function killBrowser(): Promise<Record<string, unknown>> {
  const main = browserProcesses().filter(([, isMain]) => isMain);
  for (const [pid] of main) signal(pid);
  // The browser's helpers end by themselves once the main process has gone.
  const deadline = elapsed() + 10;
  while (browserProcesses().length > 0 && elapsed() < deadline) await sleep(100);
  const leftover = browserProcesses();
  for (const [pid] of leftover) signal(pid);
  // Enter on the launcher's prompt starts a new browser.
  appendFileSync(prompt, "\n");
  return { killed: main.length, leftover: leftover.length };
}

async function reload(index: number): Promise<Record<string, unknown>> {
  const pages = await gamePages();
  const page = pages[index % Math.max(1, pages.length)];
  if (!page) return { ok: false, why: "no game page" };
  await evaluate(page, "window.__SOAK_RELOADING__ = true");
  const reply = await call(page, "Page.reload", { ignoreCache: false });
  return reply?.result ? {} : { ok: false, why: "Page.reload had no answer" };
}

async function event(name: string, action: () => Promise<Record<string, unknown>>) {
  const at = elapsed();
  const done = await action();
  if (done.ok === false) return record({ event: name, ...done });
  const settled = await settle();
  record({ event: name, ok: settled !== null, seconds: +(elapsed() - at).toFixed(2), ...done, ...settled });
}

let stopping = false;
process.on("SIGTERM", () => {
  stopping = true;
});

const first = await settle();
record({ event: "start", ok: first !== null, seconds: +elapsed().toFixed(2), ...first });
if (first === null) process.exit(1);
await saveControllerOrigin();
started = performance.now();  // the schedule and the event times count from here

// Each minute: reloads at 10, 20, 30, 40 and 50 seconds, then the kill at 55 seconds.
const step = 60 / (RELOADS_PER_MINUTE + 1);
let reloads = 0;
for (let minute = 0; minute < minutes && !stopping; minute++) {
  for (let i = 1; i <= RELOADS_PER_MINUTE + 1 && !stopping; i++) {
    const due = minute * 60 + (i <= RELOADS_PER_MINUTE ? i * step : 55);
    if (due >= minutes * 60) break;
    while (elapsed() < due && !stopping) await sleep(100);
    if (stopping) break;
    if (i <= RELOADS_PER_MINUTE) {
      await event("reload", () => reload(reloads++));
    } else {
      await event("kill", killBrowser);
    }
  }
}
process.exit(0);
