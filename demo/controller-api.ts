// The demo's stand-in controller API on http://127.0.0.1:<port>/api. It signs in any e-mail
// with a password other than "wrong", issues JWT-shaped access tokens (payload `sub`, `exp`)
// and single-use refresh tokens, and serves the account and a few scripts to a valid bearer
// token (401 otherwise). For the demo's check it also answers, outside /api:
//   POST /__demo/expire   every access token issued so far stops being accepted
//   GET  /__demo/tokens   every token handed out, as a JSON array (for the leak check)
//   GET  /__demo/count?path=/auth/refresh   how many calls reached that path below /api
// Usage: bun demo/controller-api.ts [--port N]   (0 or absent: a free port). Prints the base URL.
const portArg = process.argv.indexOf("--port");
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;

const access = new Map<string, string>(); // token -> subject
const refresh = new Map<string, string>();
const issued: string[] = [];
const counts = new Map<string, number>();

function b64url(bytes: Uint8Array | string): string {
  return Buffer.from(bytes).toString("base64url");
}
function randomPart(n = 24): string {
  return b64url(crypto.getRandomValues(new Uint8Array(n)));
}
function json(status: number, value: unknown): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "Content-Type": "application/json; charset=utf-8" },
  });
}
function issue(subject: string): Response {
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const accessToken = [
    b64url(JSON.stringify({ alg: "HS256", typ: "JWT" })),
    b64url(JSON.stringify({ sub: subject, exp, jti: randomPart(8) })),
    randomPart(32),
  ].join(".");
  const refreshToken = "rt-" + randomPart();
  access.set(accessToken, subject);
  refresh.set(refreshToken, subject);
  issued.push(accessToken, refreshToken);
  return json(200, {
    access_token: accessToken,
    refresh_token: refreshToken,
    expires_at: exp,
    user: { id: subject, email: subject },
  });
}

const SCRIPTS = [{ name: "Hunt" }, { name: "Heal" }, { name: "Loot" }];

const server = Bun.serve({
  hostname: "127.0.0.1",
  port,
  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === "/__demo/expire" && request.method === "POST") {
      access.clear();
      return json(200, { ok: true });
    }
    if (url.pathname === "/__demo/tokens") return json(200, issued);
    if (url.pathname === "/__demo/count") return json(200, counts.get(url.searchParams.get("path") ?? "") ?? 0);
    if (!url.pathname.startsWith("/api/")) return json(404, { error: "Not found" });
    const path = url.pathname.slice(4);
    counts.set(path, (counts.get(path) ?? 0) + 1);
    const body = request.method === "POST" ? await request.text() : "";
    let parsed: any = null;
    try { parsed = body ? JSON.parse(body) : null; } catch { parsed = null; }

    if (request.method === "POST" && path === "/auth/login") {
      if (!parsed || typeof parsed.email !== "string" || typeof parsed.password !== "string") {
        return json(400, { error: "Email and password are required." });
      }
      if (parsed.password === "wrong") return json(401, { error: "Invalid login credentials" });
      return issue(parsed.email);
    }
    if (request.method === "POST" && path === "/auth/refresh") {
      const subject = parsed && refresh.get(parsed.refresh_token);
      if (!subject) return json(401, { error: "Invalid refresh token" });
      refresh.delete(parsed.refresh_token);
      return issue(subject);
    }
    const bearer = (request.headers.get("Authorization") ?? "").replace(/^Bearer /, "");
    const subject = access.get(bearer);
    if (!subject) return json(401, { error: "Invalid or expired token" });
    if (path === "/account/profile") return json(200, { sub: subject, email: subject });
    if (path === "/scripts") return json(200, { scripts: SCRIPTS });
    if (path.startsWith("/scripts/")) return json(200, { name: decodeURIComponent(path.slice(9)), steps: [] });
    if (path === "/session" || path === "/heartbeat" || path === "/captcha-registry") return json(200, { ok: true });
    return json(404, { error: "Not found" });
  },
});
console.log(`http://127.0.0.1:${server.port}/api`);
