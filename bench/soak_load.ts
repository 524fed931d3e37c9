// The soak test's steady load on the launcher's local server: a fixed rate of requests (an open
// loop: a slow answer never lowers the rate), spread evenly over the routes a game page uses
// (health, configuration and the bundle with a time-stamp query, as the injected expression
// asks for it), each on its own connection with the Host and Origin that the page sends. The
// controller origin (which carries the secret) is read from an owner-only file and never printed.
// Every second it replaces the counts file with {"answered":N,"failed":M,"late":L,"reasons":{...}}:
// answered is a 200 with the expected body, failed anything else (refused, reset, time-out after
// 10 s, wrong status or body), late the requests that were due but held back because 1000 were
// already open.
// Usage: bun bench/soak_load.ts --origin-file F --game-origin O --counts F [--rate 200]
import { readFileSync, renameSync, writeFileSync } from "node:fs";

function arg(name: string, fallback?: string): string {
  const i = process.argv.indexOf(name);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`missing ${name}`);
}

const controller = new URL(readFileSync(arg("--origin-file"), "utf8").trim());
const gameOrigin = arg("--game-origin");
const countsFile = arg("--counts");
const rate = Number(arg("--rate", "200"));
const port = Number(controller.port);
const prefix = controller.pathname.replace(/\/+$/, "");
const bundleSize = Number(arg("--bundle-size", "0"));
const MAX_OPEN = 1000;
const TIMEOUT_SECONDS = 10;

type Route = { path: () => string; check: (body: string, bytes: number) => boolean };
const routes: Route[] = [
  {
    path: () => "/palvorn/health",
    check: (body) => JSON.parse(body).app === "palvorn",
  },
  {
    path: () => "/palvorn/config",
    check: (body) => JSON.parse(body).mode === "production",
  },
  {
    path: () => `/palvorn.production.js?t=${Date.now()}`,
    check: (_body, bytes) => bytes > 0 && (bundleSize === 0 || bytes === bundleSize),
  },
];

const counts = { answered: 0, failed: 0, late: 0, reasons: {} as Record<string, number> };
let open = 0;
function fail(reason: string) {
  counts.failed++;
  counts.reasons[reason] = (counts.reasons[reason] ?? 0) + 1;
}

function request(route: Route) {
  const head =
    `GET ${prefix}${route.path()} HTTP/1.1\r\n` +
    `Host: localhost:${port}\r\n` +
    `Origin: ${gameOrigin}\r\n` +
    `Accept: */*\r\n` +
    `Connection: close\r\n\r\n`;
  const chunks: Buffer[] = [];
  let done = false;
  const finish = (reason: string | null) => {
    if (done) return;
    done = true;
    open--;
    if (reason !== null) return fail(reason);
    const all = Buffer.concat(chunks);
    const end = all.indexOf("\r\n\r\n");
    if (end < 0) return fail("no header");
    const status = all.subarray(0, all.indexOf("\r\n")).toString();
    if (!/^HTTP\/1\.[01] 200 /.test(status)) return fail(status.replace(/^HTTP\/1\.[01] /, "status "));
    const body = all.subarray(end + 4);
    let ok = false;
    try {
      ok = route.check(body.length < 4096 ? body.toString() : "", body.length);
    } catch {
      ok = false;
    }
    if (ok) counts.answered++;
    else fail("unexpected body");
  };
  open++;
  Bun.connect({
    hostname: "127.0.0.1",
    port,
    socket: {
      open(socket) {
        socket.timeout(TIMEOUT_SECONDS);
        socket.write(head);
      },
      data(_socket, chunk) {
        chunks.push(Buffer.from(chunk));
      },
      close() {
        finish(null);
      },
      end(socket) {
        socket.end();
      },
      timeout(socket) {
        finish("time-out");
        socket.terminate();
      },
      error(_socket, error) {
        finish(`error ${(error as any).code ?? error.message}`);
      },
      connectError(_socket, error) {
        finish(`connect ${(error as any).code ?? error.message}`);
      },
    },
  }).catch((error) => finish(`connect ${error?.code ?? error}`));
}

function writeCounts() {
  writeFileSync(`${countsFile}.tmp`, JSON.stringify(counts));
  renameSync(`${countsFile}.tmp`, countsFile);
}

const start = performance.now();
let sent = 0;
let next = 0;
setInterval(() => {
  const due = Math.floor(((performance.now() - start) / 1000) * rate);
  while (sent < due) {
    sent++;
    if (open >= MAX_OPEN) {
      counts.late++;
      continue;
    }
    request(routes[next]);
    next = (next + 1) % routes.length;
  }
}, 5);
setInterval(writeCounts, 1000);
writeCounts();
process.on("SIGTERM", () => {
  writeCounts();
  process.exit(0);
});
