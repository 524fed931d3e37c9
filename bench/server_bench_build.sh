# Sourced by the local-server benchmarks: builds palvorn_server_bench and the load client
# palvorn_http_load in BUILD_DIR when they are missing, configuring that folder first (RelWithDebInfo, as ./test builds, with the benchmarks).
#   ensure_server_bench BUILD_DIR
ensure_server_bench() {
  local build=$1
  [ -x "$build/palvorn_server_bench" ] && [ -x "$build/palvorn_http_load" ] && return
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALVORN_BENCH=ON >/dev/null
  fi
  cmake --build "$build" --target palvorn_server_bench palvorn_http_load -- --quiet
}
