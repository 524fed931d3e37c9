// End to end in a real headless Chromium: the stand-in game page, public to the browser as the
// real game is, gets what the launcher injects in development mode; the loader then runs the
// sample bundle and swaps it for each save of its source on disk, without reloading the page.
import { afterAll, beforeAll, expect, test } from "bun:test";
import fs from "node:fs";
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
  type Browser,
  type DevServer,
  type DevTools,
} from "./test_support";

const VERSION = "0.0.0-dev-test";
const SAMPLE = fs.readFileSync(path.join(ROOT, "dist", "palvorn.production.js"), "utf8");
const SHOWN = '"Palvorn active " + version';

let dir: string;
let entry: string;
let game: ReturnType<typeof startGame>;
let server: DevServer;
let chromium: Browser;
let page: DevTools;
const consoleErrors: string[] = [];

// The sample bundle with its badge text changed, as an author's edit of one line.
const edited = (text: string) => {
  expect(SAMPLE).toContain(SHOWN);
  return SAMPLE.replace(SHOWN, `${JSON.stringify(text + " ")} + version`);
};
const badges = () => page.evaluate("[...document.querySelectorAll('#palvorn-badge')].map((e) => e.textContent)");
// Polls for up to `ms` until the page shows exactly `text` in one badge.
const shows = async (text: string, ms: number) =>
  (await waitFor(async () => (JSON.stringify(await badges()) === JSON.stringify([text]) ? true : undefined), ms)) === true;

beforeAll(async () => {
  dir = tempDir();
  entry = path.join(dir, "palvorn.production.js");
  fs.writeFileSync(entry, SAMPLE);
  game = startGame();
  server = await startDevServer({ PALVORN_GAME_URL: game.url, PALVORN_BUNDLE_SOURCE: entry });
  chromium = await startChromium([game.port]);
  await grantLoopback(chromium.browser, game.origin);
  page = await chromium.openPage(game.url);
  page.on("Runtime.consoleAPICalled", (event) => {
    if (event.type === "error") consoleErrors.push(event.args.map((a: any) => a.value ?? a.description).join(" "));
  });
  page.on("Runtime.exceptionThrown", (event) => {
    consoleErrors.push(event.exceptionDetails.exception?.description ?? event.exceptionDetails.text);
  });
  await page.call("Runtime.enable");
}, 60000);

afterAll(async () => {
  page?.close();
  await chromium?.stop();
  await server?.stop();
  game?.server.stop(true);
  fs.rmSync(dir, { recursive: true, force: true });
});

test("the injected loader shows the badge, and a saved edit replaces it within 1 s without a reload", async () => {
  expect(await page.evaluate(devInjection(server.origin, VERSION))).toBe("Palvorn dev hot-reload loader injected");
  expect(await shows(`Palvorn active ${VERSION}`, 5000)).toBe(true);
  const timeOrigin = await page.evaluate("performance.timeOrigin");

  fs.writeFileSync(entry, edited("Palvorn edited"));
  expect(await shows(`Palvorn edited ${VERSION}`, 1000)).toBe(true);
  expect(await page.evaluate("performance.timeOrigin")).toBe(timeOrigin);
  expect(await server.waitForOutput(/^Bundle changed: version \S+ pushed to 1 page$/)).toBeDefined();
}, 30000);

test("a second injection keeps one loader, one change stream and one bundle", async () => {
  // The launcher injects again only when its marker is gone; the loader must cope either way.
  await page.evaluate("delete window.__PALVORN_INSTALLER_INJECTED__");
  expect(await page.evaluate(devInjection(server.origin, VERSION))).toBe("Palvorn dev hot-reload loader injected");
  const health = await (await fetch(`http://127.0.0.1:${server.port}/palvorn/health`)).json();
  expect(health.streams).toBe(1);

  await page.evaluate("window.__RUNS__ = 0");
  fs.writeFileSync(entry, edited("Palvorn twice") + "\nwindow.__RUNS__ += 1;\n");
  expect(await shows(`Palvorn twice ${VERSION}`, 1000)).toBe(true);
  await Bun.sleep(300);
  expect(await page.evaluate("window.__RUNS__")).toBe(1);
  expect(await badges()).toEqual([`Palvorn twice ${VERSION}`]);
}, 30000);

// Each bad save: whether the running instance survives it, and what the server prints.
const badSaves: [string, string, boolean, RegExp][] = [
  ["a syntax error the server sees", SAMPLE.replace("function badge() {", "function badge( {"), true,
    /^Bundle error, not loaded \(version \S+\): palvorn\.production\.js:\d+:\d+: /],
  // The server's parser takes top-level await; the page's parser does not, for a classic script.
  ["a syntax error only the page sees", SAMPLE + "\nawait 0;\n", true,
    /^Bundle error in the page \(version \S+\): SyntaxError: /],
  ["top-level code that throws", 'throw new Error("bundle exploded");\n' + SAMPLE, false,
    /^Bundle error in the page \(version \S+\): Error: bundle exploded$/],
];

test.each(badSaves)("%s is shown in the console and on the server; the next good save recovers", async (_name, code, keeps, printed) => {
  const before = await badges();
  const errorsBefore = consoleErrors.length;
  const outputBefore = server.output.length;
  fs.writeFileSync(entry, code);
  expect(await waitFor(() => (server.output.slice(outputBefore).some((l) => printed.test(l)) ? true : undefined), 3000)).toBe(true);
  expect(await waitFor(() => (consoleErrors.slice(errorsBefore).some((e) => e.startsWith("Palvorn dev: bundle version")) ? true : undefined), 3000)).toBe(true);
  expect(await badges()).toEqual(keeps ? before : []);

  const text = `Palvorn recovered ${Math.random().toString(36).slice(2, 8)}`;
  fs.writeFileSync(entry, edited(text));
  expect(await shows(`${text} ${VERSION}`, 1000)).toBe(true);
}, 30000);
