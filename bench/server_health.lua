-- wrk script: every request goes to the path in the file named by PALVORN_BENCH_PATH_FILE (the
-- secret-bearing path), with its own connection. The path is read here, so that it never
-- appears on wrk's command line or in its output.
local f = assert(io.open(os.getenv("PALVORN_BENCH_PATH_FILE"), "r"))
wrk.path = f:read("*l")
f:close()
wrk.headers["Connection"] = "close"
