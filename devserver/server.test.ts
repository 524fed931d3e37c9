// The development server over HTTP, as a child process: who it answers, what it serves, where
// it listens, and what it pushes and prints when the bundle source changes.
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { ROOT, startDevServer, tempDir, type DevServer } from "./test_support";

const GAME = "https://game.example:8443";
const GOOD = 'window.__TEST_BUNDLE__ = "one";\n';

type Answer = { status: number; headers: Record<string, string>; body: string };

// One request exactly as written: fetch would normalise "/../" and "%2e%2e" away.
function raw(port: number, target: string, headers: Record<string, string> = {}): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1", () => {
      const lines = Object.entries({ Host: `localhost:${port}`, ...headers, Connection: "close" });
      socket.write(`GET ${target} HTTP/1.1\r\n${lines.map(([k, v]) => `${k}: ${v}\r\n`).join("")}\r\n`);
    });
    let text = "";
    socket.on("data", (chunk) => (text += chunk.toString("latin1")));
    socket.on("error", reject);
    socket.on("end", () => {
      const [head, ...rest] = text.split("\r\n\r\n");
      const [statusLine, ...fields] = head.split("\r\n");
      const parsed: Record<string, string> = {};
      for (const field of fields) {
        const colon = field.indexOf(":");
        parsed[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
      }
      resolve({ status: Number(statusLine.split(" ")[1]), headers: parsed, body: rest.join("\r\n\r\n") });
    });
  });
}

// The change stream as the page's EventSource reads it, one announcement at a time.
async function subscribe(server: DevServer, origin = GAME) {
  const response = await fetch(`http://127.0.0.1:${server.port}/palvorn/dev/events`, { headers: { Origin: origin } });
  expect(response.status).toBe(200);
  expect(response.headers.get("content-type")).toBe("text/event-stream");
  expect(response.headers.get("access-control-allow-origin")).toBe(origin);
  const reader = response.body!.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = "";
  return {
    async next(): Promise<{ version: string; error: string | null }> {
      for (;;) {
        const match = /event: bundle\ndata: (.*)\n\n/.exec(buffered);
        if (match) {
          buffered = buffered.slice(match.index + match[0].length);
          return JSON.parse(match[1]);
        }
        const { value, done } = await reader.read();
        if (done) throw new Error("the change stream ended");
        buffered += value;
      }
    },
    close: () => reader.cancel(),
  };
}

let dir: string;
let source: string;
let server: DevServer;

beforeAll(async () => {
  // A source folder with a nested file and an inside symlink, beside a file and a folder
  // outside it that symlinks from inside point to.
  dir = tempDir();
  source = path.join(dir, "src");
  fs.mkdirSync(path.join(source, "lib"), { recursive: true });
  fs.mkdirSync(path.join(dir, "secret"));
  fs.writeFileSync(path.join(source, "bundle.js"), GOOD);
  fs.writeFileSync(path.join(source, "lib", "part.js"), "part();\n");
  fs.writeFileSync(path.join(source, ".env"), "hidden\n");
  fs.writeFileSync(path.join(dir, "outside.txt"), "outside\n");
  fs.writeFileSync(path.join(dir, "secret", "key.txt"), "key\n");
  fs.symlinkSync(path.join(dir, "outside.txt"), path.join(source, "link.js"));
  fs.symlinkSync(path.join(dir, "secret"), path.join(source, "linkdir"));
  fs.symlinkSync("bundle.js", path.join(source, "alias.js"));
  server = await startDevServer({
    PALVORN_GAME_URL: `${GAME}/play?pwa=1`,
    PALVORN_BUNDLE_SOURCE: path.join(source, "bundle.js"),
  });
});

afterAll(async () => {
  await server?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

describe("who is answered", () => {
  test("health answers without an Origin, and gives CORS only to the game origin", async () => {
    for (const origin of [undefined, GAME, "https://evil.example"]) {
      const answer = await raw(server.port, "/palvorn/health", origin ? { Origin: origin } : {});
      expect(answer.status).toBe(200);
      expect(JSON.parse(answer.body)).toMatchObject({ app: "palvorn", mode: "development", port: server.port });
      expect(answer.headers["access-control-allow-origin"]).toBe(origin === GAME ? GAME : undefined);
    }
  });

  test.each([
    ["/loader.js?t=1712345678901", "text/javascript; charset=utf-8"],
    ["/bundle.js?v=abc", "text/javascript;charset=utf-8"],
    ["/lib/part.js", "text/javascript;charset=utf-8"],
    ["/alias.js", "text/javascript;charset=utf-8"],
    ["/palvorn-logo.png", "image/png"],
    ["/favicon.ico", "image/x-icon"],
    ["/palvorn/config", "application/json; charset=utf-8"],
  ])("the game origin reads %s", async (target, type) => {
    const answer = await fetch(`http://127.0.0.1:${server.port}${target}`, { headers: { Origin: GAME } });
    expect(answer.status).toBe(200);
    expect(answer.headers.get("content-type")).toBe(type);
    expect(answer.headers.get("access-control-allow-origin")).toBe(GAME);
    expect(answer.headers.get("vary")).toBe("Origin");
  });

  test("the served files are the ones on disk, and the loader knows the server and entry", async () => {
    const get = (target: string) =>
      fetch(`http://127.0.0.1:${server.port}${target}`, { headers: { Origin: GAME } }).then((r) => r.arrayBuffer());
    expect(Buffer.from(await get("/bundle.js"))).toEqual(fs.readFileSync(path.join(source, "bundle.js")));
    expect(Buffer.from(await get("/favicon.ico"))).toEqual(fs.readFileSync(path.join(ROOT, "assets", "palvorn-logo.ico")));
    const loader = new TextDecoder().decode(await get("/loader.js?t=1"));
    expect(loader).toContain(`var settings = {"origin":"http://localhost:${server.port}","entry":"bundle.js"};`);
    expect(() => new Function(loader)).not.toThrow();
  });

  const refused: [string, Record<string, string>][] = [
    ["no Origin", {}],
    ["another origin", { Origin: "https://evil.example" }],
    ["the game host on another port", { Origin: "https://game.example:8444" }],
    ["the game origin with a path", { Origin: `${GAME}/play` }],
    ["an opaque origin", { Origin: "null" }],
  ];
  test.each(refused)("%s is refused on every route but health", async (_name, headers) => {
    for (const target of ["/loader.js?t=1", "/bundle.js", "/palvorn/dev/events", "/palvorn/config", "/favicon.ico", "/nothing"]) {
      const answer = await raw(server.port, target, headers);
      expect([target, answer.status]).toEqual([target, 403]);
      expect(answer.headers["access-control-allow-origin"]).toBeUndefined();
    }
    const base = `http://127.0.0.1:${server.port}`;
    for (const init of [
      { method: "OPTIONS", headers: { ...headers, "Access-Control-Request-Method": "POST" } },
      { method: "POST", headers, body: JSON.stringify({ version: "1", message: "forged" }) },
    ]) {
      expect((await fetch(`${base}/palvorn/dev/report`, init)).status).toBe(403);
    }
    expect(server.output.join("\n")).not.toContain("forged");
  });

  test("the preflight of the game origin gets its CORS answer, with any network access asked for", async () => {
    const answer = await fetch(`http://127.0.0.1:${server.port}/palvorn/dev/report`, {
      method: "OPTIONS",
      headers: {
        Origin: GAME,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type",
        "Access-Control-Request-Private-Network": "true",
        "Access-Control-Request-Local-Network": "true",
      },
    });
    expect(answer.status).toBe(204);
    expect(answer.headers.get("access-control-allow-origin")).toBe(GAME);
    expect(answer.headers.get("access-control-allow-methods")).toContain("POST");
    expect(answer.headers.get("access-control-allow-headers")).toContain("Content-Type");
    expect(answer.headers.get("access-control-allow-private-network")).toBe("true");
    expect(answer.headers.get("access-control-allow-local-network")).toBe("true");
  });
});

describe("the source folder is the limit", () => {
  // Each path as the client writes it on the request line; the 200 rows show that the same
  // client reaches files that are inside.
  const cases: [string, number][] = [
    ["/lib/part.js", 200],
    ["/lib%2Fpart.js", 404],
    ["/../outside.txt", 404],
    ["/%2e%2e/outside.txt", 404],
    ["/%2E%2E/outside.txt", 404],
    ["/.%2e/outside.txt", 404],
    ["/..%2foutside.txt", 404],
    ["/..%2Foutside.txt", 404],
    ["/..%5coutside.txt", 404],
    ["/..\\outside.txt", 404],
    ["/lib/../../outside.txt", 404],
    ["/lib/%2e%2e/%2e%2e/outside.txt", 404],
    ["/lib/../bundle.js", 404],
    ["/./bundle.js", 404],
    ["/%252e%252e/outside.txt", 404],
    ["/%zz", 404],
    ["/link.js", 404],
    ["/linkdir/key.txt", 404],
    ["/.env", 404],
    ["/lib", 404],
    ["/", 404],
    ["/bundle.js%00.png", 404],
  ];
  test.each(cases)("%s answers %d", async (target, status) => {
    expect((await raw(server.port, target, { Origin: GAME })).status).toBe(status);
  });

  test("absolute paths answer 404", async () => {
    const outside = path.join(dir, "outside.txt");
    for (const target of [`/${outside}`, `/${encodeURIComponent(outside)}`, outside.replace(/^/, "//"), `http://localhost:${server.port}/../outside.txt`]) {
      expect([target, (await raw(server.port, target, { Origin: GAME })).status]).toEqual([target, 404]);
    }
  });
});

// The page is told localhost and tries [::1] first: the server holds both loopback addresses,
// so that no other program can serve the page on either.
test("it listens on 127.0.0.1 and [::1] and on no other address", async () => {
  const hex = server.port.toString(16).toUpperCase().padStart(4, "0");
  const listening = (file: string) =>
    fs.readFileSync(file, "utf8").split("\n").slice(1).map((line) => line.trim().split(/\s+/))
      .filter((fields) => fields[1]?.endsWith(`:${hex}`) && fields[3] === "0A")
      .map((fields) => fields[1]);
  expect(listening("/proc/net/tcp")).toEqual([`0100007F:${hex}`]);
  expect(listening("/proc/net/tcp6")).toEqual([`00000000000000000000000001000000:${hex}`]);
  const health = await fetch(`http://[::1]:${server.port}/palvorn/health`);
  expect(await health.json()).toMatchObject({ app: "palvorn", port: server.port });
  const outward = Object.values(os.networkInterfaces()).flat().filter((a) => a && !a.internal);
  for (const address of outward) {
    const refused = await new Promise<boolean>((resolve) => {
      const socket = net.connect(server.port, address!.address);
      socket.on("connect", () => (socket.destroy(), resolve(false)));
      socket.on("error", () => resolve(true));
    });
    expect([address!.address, refused]).toEqual([address!.address, true]);
  }
});

describe("changes on disk", () => {
  const entry = () => path.join(source, "bundle.js");

  test("a save is pushed to a subscribed page and printed", async () => {
    const stream = await subscribe(server);
    const first = await stream.next();
    expect(first.error).toBeNull();
    fs.writeFileSync(entry(), 'window.__TEST_BUNDLE__ = "two";\n');
    const second = await stream.next();
    expect(second).toEqual({ version: expect.any(String), error: null });
    expect(second.version).not.toBe(first.version);
    expect(await server.waitForOutput(new RegExp(`^Bundle changed: version ${second.version.replace(".", "\\.")} pushed to 1 page$`))).toBeDefined();
    const body = await fetch(`http://127.0.0.1:${server.port}/bundle.js?v=${second.version}`, { headers: { Origin: GAME } });
    expect(await body.text()).toBe('window.__TEST_BUNDLE__ = "two";\n');
    await stream.close();
  });

  test("a save with a syntax error is announced with its place and printed; the next good save recovers", async () => {
    const stream = await subscribe(server);
    await stream.next();
    fs.writeFileSync(entry(), "var ok = 1;\nfunction broken( {\n");
    const bad = await stream.next();
    expect(bad.error).toMatch(/^bundle\.js:2:\d+: /);
    expect(await server.waitForOutput(/^Bundle error, not loaded \(version .*\): bundle\.js:2:\d+: /)).toBeDefined();
    fs.writeFileSync(entry(), GOOD);
    const good = await stream.next();
    expect(good.error).toBeNull();
    expect(good.version).not.toBe(bad.version);
    await stream.close();
  });

  test("a change to another file of the source folder is pushed too; editor swap files are not", async () => {
    const stream = await subscribe(server);
    const first = await stream.next();
    fs.writeFileSync(path.join(source, ".bundle.js.swp"), "swap");
    fs.writeFileSync(path.join(source, "bundle.js~"), "backup");
    fs.writeFileSync(path.join(source, "lib", "part.js"), "part(2);\n");
    const next = await stream.next();
    expect(next.version).not.toBe(first.version);
    // Only the one change: the swap files announced nothing before it or after it.
    fs.writeFileSync(path.join(source, ".bundle.js.swp"), "swap again");
    const extra = await Promise.race([stream.next(), Bun.sleep(300).then(() => null)]);
    expect(extra).toBeNull();
    await stream.close();
  });

  test("a load error that the page reports is printed", async () => {
    const answer = await fetch(`http://127.0.0.1:${server.port}/palvorn/dev/report`, {
      method: "POST",
      headers: { Origin: GAME },
      body: JSON.stringify({ version: "abc.7", message: "Error: boom\n    at bundle.js:3:9" }),
    });
    expect(answer.status).toBe(204);
    expect(answer.headers.get("access-control-allow-origin")).toBe(GAME);
    expect(await server.waitForOutput(/^Bundle error in the page \(version abc\.7\): Error: boom$/)).toBeDefined();
  });
});

test("without settings it serves the sample bundle to the real game's origin on a port of its own", async () => {
  const defaults = await startDevServer({});
  try {
    const answer = await fetch(`http://127.0.0.1:${defaults.port}/palvorn.production.js`, { headers: { Origin: "https://minibia.com" } });
    expect(answer.status).toBe(200);
    expect(await answer.text()).toBe(fs.readFileSync(path.join(ROOT, "dist", "palvorn.production.js"), "utf8"));
    expect((await raw(defaults.port, "/palvorn.production.js", { Origin: GAME })).status).toBe(403);
  } finally {
    await defaults.stop();
  }
});

test.each([
  [{ PORT: "31x" }, "PORT is not a port number: 31x"],
  [{ PORT: "70000" }, "PORT is not a port number: 70000"],
  [{ PALVORN_GAME_URL: "not a url" }, "PALVORN_GAME_URL has no web origin: not a url"],
  [{ PALVORN_BUNDLE_SOURCE: "/nonexistent/bundle.js" }, "the bundle source is not a file: /nonexistent/bundle.js"],
])("a bad setting %p ends the server with a message", async (env, message) => {
  const home = tempDir("palvorn-dev-home-");
  try {
    const child = Bun.spawn([process.execPath, path.join(ROOT, "devserver", "server.ts")], {
      cwd: ROOT,
      env: { PATH: process.env.PATH ?? "", HOME: home, PORT: "0", ...env },
      stdout: "pipe",
      stderr: "pipe",
    });
    expect(await child.exited).toBe(1);
    expect(await new Response(child.stderr).text()).toBe(`Palvorn development server: ${message}\n`);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test.each(["127.0.0.1", "::1"])("a port held on %s alone ends the server with a message", async (held) => {
  const holder = net.createServer().listen({ port: 0, host: held, ipv6Only: true });
  await new Promise((resolve) => holder.once("listening", resolve));
  const port = (holder.address() as net.AddressInfo).port;
  const home = tempDir("palvorn-dev-home-");
  try {
    const child = Bun.spawn([process.execPath, path.join(ROOT, "devserver", "server.ts")], {
      cwd: ROOT,
      env: { PATH: process.env.PATH ?? "", HOME: home, PORT: String(port) },
      stderr: "pipe",
    });
    expect(await child.exited).toBe(1);
    expect(await new Response(child.stderr).text()).toBe(`Palvorn development server: port ${port} is already in use\n`);
  } finally {
    holder.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
