// The development server: serves a bundle straight from the source tree to the game page and
// pushes every saved change to the page's hot-reload loader (devserver/loader.js) over
// server-sent events, so that a bundle author sees the change without reloading the page.
//
// Environment:
//   PORT                   decimal port on 127.0.0.1 and [::1] (default 3100; 0 lets the system
//                          choose one that both addresses have free)
//   PALVORN_GAME_URL       the game page; only its origin is answered (default the real game)
//   PALVORN_BUNDLE_SOURCE  the bundle's entry file (default dist/palvorn.production.js); its
//                          folder is the source folder, served and watched
//
// Routes (all but the health route answer only the game origin, everything else gets 403):
//   GET  /palvorn/health      {"app": "palvorn", "mode": "development", ...}, to anyone
//   GET  /palvorn/config      the development configuration the bundle may read
//   GET  /loader.js           the loader (any query)
//   GET  /palvorn/dev/events  the change stream (text/event-stream)
//   POST /palvorn/dev/report  a load error seen in the page, printed on this server's output
//   GET  /palvorn-logo.png, /favicon.ico   the logos from assets/
//   GET  /<file>              a file of the source folder
//   OPTIONS (any path)        the CORS preflight
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const ROOT = path.resolve(import.meta.dir, "..");
const DEFAULT_GAME_URL = "https://minibia.com/play?pwa=1";
const DEFAULT_ENTRY = path.join(ROOT, "dist", "palvorn.production.js");
// A save often arrives as several events (truncate, write, rename); they settle within this.
const SETTLE_MS = 15;
const MAX_REPORT_BYTES = 64 * 1024;
const TEXT = "text/plain; charset=utf-8";
const JSON_TYPE = "application/json; charset=utf-8";

function fail(message: string): never {
  console.error(`Palvorn development server: ${message}`);
  process.exit(1);
}

function readPort(): number {
  const text = process.env.PORT ?? "3100";
  if (!/^\d{1,5}$/.test(text) || Number(text) > 65535) fail(`PORT is not a port number: ${text}`);
  return Number(text);
}

function readGameOrigin(): string {
  const url = process.env.PALVORN_GAME_URL || DEFAULT_GAME_URL;
  let origin = "null";
  try {
    origin = new URL(url).origin;
  } catch {}
  if (origin === "null") fail(`PALVORN_GAME_URL has no web origin: ${url}`);
  return origin;
}

function readEntry(): string {
  const given = process.env.PALVORN_BUNDLE_SOURCE;
  const entry = given ? path.resolve(given) : DEFAULT_ENTRY;
  let real = "";
  try {
    real = fs.realpathSync(entry);
  } catch {}
  if (!real || !fs.statSync(real).isFile()) fail(`the bundle source is not a file: ${entry}`);
  return real;
}

const gameOrigin = readGameOrigin();
const entry = readEntry();
const sourceDir = path.dirname(entry);
const entryName = path.basename(entry);
const loaderTemplate = fs.readFileSync(path.join(import.meta.dir, "loader.js"), "utf8");
const logos: Record<string, [string, string]> = {
  "/palvorn-logo.png": [path.join(ROOT, "assets", "palvorn-logo.png"), "image/png"],
  "/favicon.ico": [path.join(ROOT, "assets", "palvorn-logo.ico"), "image/x-icon"],
};

// What the loader is told about the bundle: a version that changes at every settled save (the
// run's start time keeps versions of a restarted server apart), and the syntax error that
// keeps this version from being loaded, if any.
type BundleState = { version: string; error: string | null };
const run = Date.now().toString(36);
let saves = 0;
let state: BundleState = check();

// A syntax check before anything reaches the page, so that the error shows here with its
// line even when no page is open. The page checks once more with its own parser.
function check(): BundleState {
  const version = `${run}.${++saves}`;
  try {
    new Bun.Transpiler({ loader: "js" }).transformSync(fs.readFileSync(entry, "utf8"));
    return { version, error: null };
  } catch (thrown: any) {
    const first = Array.isArray(thrown?.errors) && thrown.errors.length ? thrown.errors[0] : thrown;
    const at = first?.position ? `:${first.position.line}:${first.position.column}` : "";
    return { version, error: `${entryName}${at}: ${first?.message ?? String(first)}` };
  }
}

const streams = new Set<http.ServerResponse>();
const announcement = () => `event: bundle\ndata: ${JSON.stringify(state)}\n\n`;

function publish() {
  state = check();
  for (const stream of streams) stream.write(announcement());
  const pages = `${streams.size} page${streams.size === 1 ? "" : "s"}`;
  if (state.error) {
    console.error(`Bundle error, not loaded (version ${state.version}): ${state.error}`);
    console.error(`Told ${pages}; they keep the last good version.`);
  } else {
    console.log(`Bundle changed: version ${state.version} pushed to ${pages}`);
  }
}

function corsHeaders(): Record<string, string> {
  return {
    "Access-Control-Allow-Origin": gameOrigin,
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type",
    "Cache-Control": "no-store",
    Vary: "Origin",
  };
}

function send(res: http.ServerResponse, status: number, body: string | Buffer, type: string, cors = true) {
  const headers: Record<string, string> = cors ? corsHeaders() : { "Cache-Control": "no-store" };
  headers["Content-Type"] = type;
  headers["Content-Length"] = String(Buffer.byteLength(body));
  res.writeHead(status, headers);
  res.end(body);
}

// The file of the source folder that a request path names, or null. The raw path is judged
// before any normalisation: a segment that is empty, names a dot file, "." or "..", or decodes
// to a separator, a drive colon or NUL is refused rather than resolved, and the real path
// (after symlinks) must stay inside the source folder.
function sourceFile(rawPath: string): string | null {
  if (!rawPath.startsWith("/")) return null;
  let names: string[];
  try {
    names = rawPath.slice(1).split("/").map(decodeURIComponent);
  } catch {
    return null;
  }
  if (names.some((name) => name === "" || name.startsWith(".") || /[\\/:\0]/.test(name))) return null;
  try {
    const real = fs.realpathSync(path.join(sourceDir, ...names));
    return real.startsWith(sourceDir + path.sep) && fs.statSync(real).isFile() ? real : null;
  } catch {
    return null;
  }
}

function sendFile(res: http.ServerResponse, file: string | null, type?: string) {
  let body: Buffer | null = null;
  try {
    if (file) body = fs.readFileSync(file);
  } catch {}
  if (!body) return send(res, 404, "Not found", TEXT);
  send(res, 200, body, type ?? Bun.file(file!).type);
}

function openStream(req: http.IncomingMessage, res: http.ServerResponse) {
  res.writeHead(200, { ...corsHeaders(), "Content-Type": "text/event-stream" });
  res.write("retry: 1000\n\n" + announcement());
  streams.add(res);
  req.on("close", () => streams.delete(res));
}

function receiveReport(req: http.IncomingMessage, res: http.ServerResponse) {
  const chunks: Buffer[] = [];
  let size = 0;
  req.on("data", (chunk: Buffer) => {
    size += chunk.length;
    if (size <= MAX_REPORT_BYTES) chunks.push(chunk);
  });
  req.on("end", () => {
    if (size > MAX_REPORT_BYTES) return send(res, 413, "Too large", TEXT);
    let report: any = null;
    try {
      report = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {}
    if (typeof report?.message !== "string") return send(res, 400, "Bad report", TEXT);
    console.error(`Bundle error in the page (version ${String(report.version)}): ${report.message}`);
    send(res, 204, "", TEXT);
  });
}

// The port both listeners hold, once they do.
let port = 0;

function handle(req: http.IncomingMessage, res: http.ServerResponse) {
  const rawPath = (req.url ?? "").split("?")[0];
  const fromGame = req.headers.origin === gameOrigin;
  const method = req.method ?? "";
  if (method === "GET" && rawPath === "/palvorn/health") {
    const health = {
      app: "palvorn",
      mode: "development",
      port,
      bundle: entryName,
      streams: streams.size,
    };
    return send(res, 200, JSON.stringify(health), JSON_TYPE, fromGame);
  }
  if (!fromGame) return send(res, 403, "Forbidden", TEXT, false);
  if (method === "OPTIONS") {
    // A public game page reaching loopback may also ask for the private or local network.
    const headers = corsHeaders();
    for (const network of ["Private", "Local"]) {
      const asked = req.headers[`access-control-request-${network.toLowerCase()}-network`];
      if (asked) headers[`Access-Control-Allow-${network}-Network`] = "true";
    }
    res.writeHead(204, headers);
    return res.end();
  }
  if (method === "POST" && rawPath === "/palvorn/dev/report") return receiveReport(req, res);
  if (method !== "GET") return send(res, 405, "Method not allowed", TEXT);
  if (rawPath === "/loader.js") {
    const origin = `http://localhost:${port}`;
    const loader = loaderTemplate.replace("PALVORN_DEV_SETTINGS", JSON.stringify({ origin, entry: entryName }));
    return send(res, 200, loader, "text/javascript; charset=utf-8");
  }
  if (rawPath === "/palvorn/dev/events") return openStream(req, res);
  if (rawPath === "/palvorn/config") {
    // The bundle may ask; there is no controller API behind a development server.
    return send(res, 200, JSON.stringify({ mode: "development", apiConfigured: false }), JSON_TYPE);
  }
  if (Object.hasOwn(logos, rawPath)) return sendFile(res, logos[rawPath][0], logos[rawPath][1]);
  sendFile(res, sourceFile(rawPath));
}

// The page reaches this server as localhost, which the browser tries on [::1] first: the
// server holds both loopback addresses of its port, so that no other program can take either
// and serve the page a loader of its own. A system without IPv6 has no [::1] to take.
type Listener = http.Server & { address(): { port: number } | null };

function listen(host: string, wanted: number): Promise<Listener | NodeJS.ErrnoException> {
  return new Promise((resolve) => {
    const listener = http.createServer(handle) as Listener;
    listener.once("error", (error: NodeJS.ErrnoException) => resolve(error));
    listener.listen({ port: wanted, host, ipv6Only: host === "::1" }, () => resolve(listener));
  });
}

const NO_IPV6 = new Set(["EADDRNOTAVAIL", "EAFNOSUPPORT"]);

// The port, and the addresses held on it.
async function listenOnLoopback(wanted: number): Promise<[number, string]> {
  // With port 0, the port that 127.0.0.1 got may be taken on [::1]: a few more tries.
  for (let attempt = 0; ; attempt++) {
    const v4 = await listen("127.0.0.1", wanted);
    if (v4 instanceof Error) {
      fail(v4.code === "EADDRINUSE" ? `port ${wanted} is already in use` : String(v4));
    }
    const chosen = v4.address()!.port;
    const v6 = await listen("::1", chosen);
    if (!(v6 instanceof Error)) return [chosen, "127.0.0.1 and [::1] only"];
    if (NO_IPV6.has(v6.code ?? "")) return [chosen, "127.0.0.1 only: this system has no [::1]"];
    if (wanted !== 0 || v6.code !== "EADDRINUSE" || attempt >= 20) {
      fail(v6.code === "EADDRINUSE" ? `port ${chosen} is already in use` : String(v6));
    }
    v4.close();
  }
}

const [chosen, held] = await listenOnLoopback(readPort());
port = chosen;
let timer: ReturnType<typeof setTimeout> | undefined;
fs.watch(sourceDir, { recursive: true }, (_event, name) => {
  // Editors' swap and backup files say nothing about the bundle.
  const base = path.basename(String(name ?? ""));
  if (base.startsWith(".") || base.endsWith("~")) return;
  clearTimeout(timer);
  timer = setTimeout(publish, SETTLE_MS);
});
console.log(
  `Palvorn development server on http://localhost:${port} ` +
    `(${held}), serving ${path.relative(process.cwd(), entry) || entry} to ${gameOrigin}`,
);
if (state.error) console.error(`Bundle error, not loaded (version ${state.version}): ${state.error}`);
