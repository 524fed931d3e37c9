// Helpers for the development server's tests and benchmark: the server as a child process on
// a port of the system's choosing, a stand-in game page, a headless Chromium that treats that
// page as public (as the real game is), and a small DevTools client over Bun's WebSocket.
// Every helper works in its own temporary folder and never in the real HOME.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const ROOT = path.resolve(import.meta.dir, "..");
const BUN = process.execPath;

export function tempDir(prefix = "palvorn-dev-"): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls until `probe` gives a value other than undefined, or gives up after `ms`.
export async function waitFor<T>(probe: () => T | undefined | Promise<T | undefined>, ms: number, step = 10) {
  const deadline = performance.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (performance.now() > deadline) return undefined;
    await Bun.sleep(step);
  }
}

export type DevServer = {
  port: number;
  origin: string; // what the page uses: http://localhost:{port}
  output: string[]; // standard output and error, line by line
  waitForOutput(pattern: RegExp, ms?: number): Promise<string | undefined>;
  stop(): Promise<void>;
};

export async function startDevServer(env: Record<string, string>): Promise<DevServer> {
  const home = tempDir("palvorn-dev-home-");
  const child = Bun.spawn([BUN, path.join(ROOT, "devserver", "server.ts")], {
    cwd: ROOT,
    env: { PATH: process.env.PATH ?? "", HOME: home, PORT: "0", ...env },
    stdout: "pipe",
    stderr: "pipe",
  });
  const output: string[] = [];
  const collect = async (stream: ReadableStream<Uint8Array>) => {
    let pending = "";
    for await (const chunk of stream.pipeThrough(new TextDecoderStream())) {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop()!;
      output.push(...lines);
    }
    if (pending) output.push(pending);
  };
  collect(child.stdout);
  collect(child.stderr);
  const waitForOutput = (pattern: RegExp, ms = 5000) =>
    waitFor(() => output.find((line) => pattern.test(line)), ms);
  const started = await waitForOutput(/^Palvorn development server on http:\/\/localhost:(\d+)/, 10000);
  if (!started) {
    child.kill();
    throw new Error(`the development server did not start:\n${output.join("\n")}`);
  }
  const port = Number(/localhost:(\d+)/.exec(started)![1]);
  return {
    port,
    origin: `http://localhost:${port}`,
    output,
    waitForOutput,
    async stop() {
      child.kill();
      await child.exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// The demo's stand-in game page on http://127.0.0.1:{port}/play.
export function startGame() {
  const page = fs.readFileSync(path.join(ROOT, "demo", "game.html"));
  const server = Bun.serve({
    hostname: "127.0.0.1",
    port: 0,
    fetch(request) {
      if (new URL(request.url).pathname === "/play") {
        return new Response(page, { headers: { "Content-Type": "text/html; charset=utf-8" } });
      }
      return new Response("Not found", { status: 404 });
    },
  });
  return { url: `http://127.0.0.1:${server.port}/play`, origin: `http://127.0.0.1:${server.port}`, port: server.port, server };
}

// A DevTools connection: numbered commands, answers matched by id.
export class DevTools {
  private next = 1;
  private waiting = new Map<number, { resolve(v: any): void; reject(e: Error): void }>();
  private listeners = new Map<string, ((params: any) => void)[]>();
  private constructor(private ws: WebSocket) {
    ws.addEventListener("message", (event) => {
      const message = JSON.parse(String(event.data));
      if (message.method) {
        for (const listener of this.listeners.get(message.method) ?? []) listener(message.params);
        return;
      }
      const waiter = this.waiting.get(message.id);
      if (!waiter) return;
      this.waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
      else waiter.resolve(message.result);
    });
    ws.addEventListener("close", () => {
      for (const waiter of this.waiting.values()) waiter.reject(new Error("DevTools connection closed"));
      this.waiting.clear();
    });
  }

  static async connect(url: string): Promise<DevTools> {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => {
      ws.addEventListener("open", resolve, { once: true });
      ws.addEventListener("error", () => reject(new Error(`cannot connect to ${url}`)), { once: true });
    });
    return new DevTools(ws);
  }

  on(method: string, listener: (params: any) => void) {
    this.listeners.set(method, [...(this.listeners.get(method) ?? []), listener]);
  }

  call(method: string, params: object = {}): Promise<any> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of an expression in the page (promises awaited); a thrown error rejects.
  async evaluate(expression: string): Promise<any> {
    const reply = await this.call("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (reply.exceptionDetails) {
      throw new Error(reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text);
    }
    return reply.result.value;
  }

  close() {
    this.ws.close();
  }
}

export type Browser = {
  debugPort: number;
  browser: DevTools; // the browser endpoint; a permission granted over it lasts while it is open
  openPage(url: string): Promise<DevTools>;
  stop(): Promise<void>;
};

// Debian's Chromium, headless, with the given game ports in the public address space.
export async function startChromium(publicPorts: number[]): Promise<Browser> {
  const dir = tempDir("palvorn-dev-chromium-");
  const profile = path.join(dir, "profile");
  const overrides = publicPorts.map((port) => `127.0.0.1:${port}=public`).join(",");
  const child = Bun.spawn(
    [
      "/usr/bin/chromium",
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--remote-debugging-port=0",
      `--user-data-dir=${profile}`,
      ...(overrides ? [`--ip-address-space-overrides=${overrides}`] : []),
      "about:blank",
    ],
    { env: { PATH: process.env.PATH ?? "", HOME: dir }, stdout: "ignore", stderr: "ignore" },
  );
  const activePort = path.join(profile, "DevToolsActivePort");
  const lines = await waitFor(() => {
    try {
      const text = fs.readFileSync(activePort, "utf8").trim().split("\n");
      return text.length === 2 ? text : undefined;
    } catch {
      return undefined;
    }
  }, 30000, 50);
  if (!lines) {
    child.kill();
    throw new Error("Chromium did not open its DevTools port");
  }
  const debugPort = Number(lines[0]);
  const browser = await DevTools.connect(`ws://127.0.0.1:${debugPort}${lines[1]}`);
  return {
    debugPort,
    browser,
    async openPage(url: string) {
      const { targetId } = await browser.call("Target.createTarget", { url });
      const page = await DevTools.connect(`ws://127.0.0.1:${debugPort}/devtools/page/${targetId}`);
      const ready = () => page.evaluate(`document.readyState === "complete" && location.href === ${JSON.stringify(url)} || undefined`);
      if (!(await waitFor(() => ready().catch(() => undefined), 10000, 20))) throw new Error(`${url} did not load`);
      return page;
    },
    async stop() {
      browser.close();
      child.kill();
      await child.exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Lets the game origin reach loopback, as the launcher does, for as long as `browser` stays open.
export function grantLoopback(browser: DevTools, gameOrigin: string) {
  return browser.call("Browser.setPermission", {
    permission: { name: "loopback-network" },
    setting: "granted",
    origin: gameOrigin,
  });
}

// The launcher's injected expression as it runs in development mode: no secret, no hash, the
// loader fetched from the development server's root.
export function devInjection(serverOrigin: string, version = "0.0.0-dev-test"): string {
  const source = fs.readFileSync(path.join(ROOT, "launcher", "injection", "injected_expression.js"), "utf8");
  const values: Record<string, string> = {
    PALVORN_CONTROLLER_ORIGIN: JSON.stringify(serverOrigin),
    PALVORN_SERVER_ORIGIN: JSON.stringify(serverOrigin),
    PALVORN_BLOCKED_RESULT: JSON.stringify("Minibia game page is blocked or insecure"),
    PALVORN_EXPECTED_SHA256: JSON.stringify(""),
    PALVORN_VERSION: JSON.stringify(version),
    PALVORN_PRODUCTION: "false",
    PALVORN_SCRIPT_PATH: "loader.js",
    PALVORN_MODE_TEXT: "dev hot-reload loader",
  };
  const body = source.slice(source.indexOf("(async () =>"));
  return body.replace(/PALVORN_[A-Z0-9_]+/g, (name) => values[name] ?? name);
}
