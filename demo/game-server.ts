// The stand-in game server of the demo: serves the stand-in game page on
// http://127.0.0.1:<port>/play (a secure context, as the real game's HTTPS page is), and the
// demo's own update manifest on /latest.json (the launcher's version, so the demo is current
// and its update check never leaves the machine).
// Usage: bun demo/game-server.ts [--port N] [--tls CERT KEY]   (port 0 or absent: a free port).
// Prints the URL. With --tls it serves HTTPS with that certificate, as the real game's host does
// for the demo's packaged release (whose browser maps the game's host name to this server).
const portArg = process.argv.indexOf("--port");
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;
const tlsArg = process.argv.indexOf("--tls");
const tls = tlsArg > 0
  ? { cert: Bun.file(process.argv[tlsArg + 1]), key: Bun.file(process.argv[tlsArg + 2]) }
  : undefined;
const page = Bun.file(new URL("./game.html", import.meta.url).pathname);

const server = Bun.serve({
  hostname: "127.0.0.1",
  port,
  tls,
  fetch(request) {
    const path = new URL(request.url).pathname.replace(/\/+$/, "");
    if (path === "/play") {
      return new Response(page, { headers: { "Content-Type": "text/html; charset=utf-8" } });
    }
    if (path === "/latest.json") {
      const hour = 3600 * 1000;
      const installer = { url: "/download", sha256: "", size: 0 };
      return Response.json({
        version: "0.0.0",
        generatedAt: new Date(Date.now() - hour).toISOString(),
        expiresAt: new Date(Date.now() + 24 * hour).toISOString(),
        linuxInstaller: installer,
        macosInstaller: installer,
        windowsInstaller: installer,
      });
    }
    return new Response("Not found", { status: 404 });
  },
});
console.log(`${tls ? "https" : "http"}://127.0.0.1:${server.port}/play`);
