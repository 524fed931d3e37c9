// The watcher benchmark's loopback peers, on one port of 127.0.0.1:
//   /play                   the demo's stand-in game page
//   /latest.json            an update manifest that announces the launcher's own version
//   /palvorn.production.js  the sample bundle, readable from the game page's origin
//   /counts                 how often the manifest and the bundle were asked for, as JSON
// Usage: bun bench/watch_peers.ts [--version V]   Prints the port, then serves until killed.
const versionArg = process.argv.indexOf("--version");
const version = versionArg > 0 ? process.argv[versionArg + 1] : "0.0.0";
const root = new URL("..", import.meta.url).pathname;
const page = Bun.file(`${root}demo/game.html`);
const bundle = Bun.file(`${root}dist/palvorn.production.js`);
const counts = { manifest: 0, bundle: 0 };

const server = Bun.serve({
  hostname: "127.0.0.1",
  port: 0,
  fetch(request) {
    const path = new URL(request.url).pathname.replace(/\/+$/, "");
    if (path === "/play") {
      return new Response(page, { headers: { "Content-Type": "text/html; charset=utf-8" } });
    }
    if (path === "/latest.json") {
      counts.manifest++;
      return Response.json({ version });
    }
    if (path === "/palvorn.production.js") {
      counts.bundle++;
      return new Response(bundle, {
        headers: {
          "Content-Type": "application/javascript; charset=utf-8",
          "Access-Control-Allow-Origin": "*",
          "Cache-Control": "no-store",
        },
      });
    }
    if (path === "/counts") return Response.json(counts);
    return new Response("Not found", { status: 404 });
  },
});
console.log(server.port);
