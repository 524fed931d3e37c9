// Hot reload of the development server: from a save of the bundle on disk to the new code
// running in the game page, over 20 saves, in a real headless Chromium (the stand-in game,
// public to the browser, injected as the launcher injects in development mode).
// Each saved version stamps the moment it runs; both sides read the same wall clock in
// sub-millisecond steps (performance.timeOrigin + performance.now()).
// Usage: bun bench/devserver_reload.ts [SAVES]   (default 20)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  ROOT,
  devInjection,
  grantLoopback,
  startChromium,
  startDevServer,
  startGame,
  tempDir,
  waitFor,
} from "../devserver/test_support";

const saves = Number(process.argv[2] ?? 20);
const sample = fs.readFileSync(path.join(ROOT, "dist", "palvorn.production.js"), "utf8");
const version = (mark: number) =>
  `${sample}\n(window.__PALVORN_BENCH__ = window.__PALVORN_BENCH__ || {})[${mark}] = performance.timeOrigin + performance.now();\n`;
const now = () => performance.timeOrigin + performance.now();

const dir = tempDir("palvorn-dev-bench-");
const entry = path.join(dir, "palvorn.production.js");
fs.writeFileSync(entry, version(0));
const game = startGame();
const server = await startDevServer({ PALVORN_GAME_URL: game.url, PALVORN_BUNDLE_SOURCE: entry });
const chromium = await startChromium([game.port]);
const times: number[] = [];
try {
  await grantLoopback(chromium.browser, game.origin);
  const page = await chromium.openPage(game.url);
  const ran = (mark: number) =>
    waitFor(() => page.evaluate(`window.__PALVORN_BENCH__ && window.__PALVORN_BENCH__[${mark}]`).then((v) => v ?? undefined), 10000, 5);
  await page.evaluate(devInjection(server.origin));
  if ((await ran(0)) === undefined) throw new Error("the first version did not run");
  for (let mark = 1; mark <= saves; mark++) {
    await Bun.sleep(150); // apart, so that no two saves settle into one reload
    const written = now();
    fs.writeFileSync(entry, version(mark));
    const at = await ran(mark);
    if (at === undefined) throw new Error(`save ${mark} did not run within 10 s`);
    times.push(at - written);
  }
} finally {
  await chromium.stop();
  await server.stop();
  game.server.stop(true);
  fs.rmSync(dir, { recursive: true, force: true });
}

const sorted = [...times].sort((a, b) => a - b);
const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
const ms = (v: number) => `${v.toFixed(1)} ms`;
console.log(`saves: ${times.length}, load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`save to new code running: median ${ms(median)}, min ${ms(sorted[0])}, max ${ms(sorted[sorted.length - 1])}`);
console.log(`each: ${times.map((t) => t.toFixed(0)).join(" ")}`);
console.log(median <= 300 ? "goal met: median at most 300 ms" : "goal missed: median above 300 ms");
process.exit(median <= 300 ? 0 : 1);
