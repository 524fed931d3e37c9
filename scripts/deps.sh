# The one recipe for the libraries that the launcher links statically: OpenSSL (libcrypto and
# libssl), curl (HTTP and HTTPS only, over that OpenSSL) and utf8proc, each built once from
# Debian's own source package (`apt-get source`, Debian's patches applied). Sourced by
# scripts/bootstrap (Linux), scripts/bootstrap-windows (Windows, mingw) and
# scripts/bootstrap-macos (macOS, one build per architecture with zig).
#
# The sourcing script sets, before it calls anything here:
#   deps_tag      the name its messages start with
#   deps_target   linux, windows, macos-x86_64 or macos-arm64
#   RECIPE_ID     the version of this target's recipe
#   deps_key_extra  more text that the target's build depends on (a toolchain's version)
#   jobs          parallel jobs
#   SUDO          "sudo" unless it runs as root
#   toolchain     the CMake toolchain file of a cross target (windows and macos)
# and, for windows, host (the mingw triplet); for macos, zig (the zig binary). Then it calls
# deps_select (which sets `deps`, the target's cache folder, and `prefix`, its install folder
# inside, and links the clone's build-deps/TARGET to it), builds, and calls deps_publish.
#
# The libraries live in a cache outside the clone, one folder per target named by a key: a
# digest of the source versions, the code of this recipe's build functions, the target's
# toolchain files and deps_key_extra. A fresh clone, or another user of the machine, whose key matches finds them
# built. root builds into the machine's cache /var/cache/palvorn/deps, readable by every user;
# any other user takes a complete folder from there and builds what is missing into
# ${XDG_CACHE_HOME:-~/.cache}/palvorn/deps. The clone links build-deps/TARGET to the folder in
# use, which is what the CMake files read.
#
# A library whose stamp names the same source version and recipe is not built again, so a run
# with every stamp in place only checks and returns within seconds. Each build writes its output
# (the compilers' warnings about code that is not ours included) to $deps/NAME.log; a failed
# build shows the end of it. Nothing prebuilt is downloaded.

deps_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS_MACHINE_CACHE=/var/cache/palvorn
if [ "$(id -u)" = 0 ]; then
  deps_cache=$DEPS_MACHINE_CACHE
else
  deps_cache=${XDG_CACHE_HOME:-$HOME/.cache}/palvorn
fi
# Unpacked source packages, shared by every target of this cache (the builds happen outside).
deps_src=$deps_cache/src

# apt-get source needs deb-src entries: the same archives as the machine's deb entries. Sets
# deps_need_update=1 when it added them (the caller runs apt-get update).
deps_need_update=0
ensure_deb_src() {
  local src_list=/etc/apt/sources.list.d/palvorn-deb-src.sources
  if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  echo "$deps_tag: adding deb-src entries from the existing apt sources" >&2
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -n '/^Types:/{s/^Types:.*/Types: deb-src/};p' "$f"
      echo
    done
  } | $SUDO tee "$src_list.tmp" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "${src_list%.sources}.list" >/dev/null
  fi
  $SUDO mv "$src_list.tmp" "$src_list"
  deps_need_update=1
}

# The version of the Debian source package that apt would fetch now (asked once per run).
declare -A deps_versions=()
source_version() {
  if [ -z "${deps_versions[$1]:-}" ]; then
    deps_versions[$1]=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
  fi
  printf '%s\n' "${deps_versions[$1]}"
}

# Unpacks the source package $1 into $deps_src (Debian's patches applied) unless that version
# is there already; prints the directory. One unpack at a time, whichever target asks.
fetch_source() {
  local name=$1 version dir
  version=$(source_version "$name")
  if [ -z "$version" ]; then
    echo "$deps_tag: no source package $name (deb-src entries missing?)" >&2
    exit 1
  fi
  dir=$deps_src/$name-$version
  mkdir -p "$deps_src"
  (
    flock 7
    if [ ! -f "$dir/.unpacked" ]; then
      rm -rf "$dir" "$deps_src/$name.tmp"
      mkdir -p "$deps_src/$name.tmp"
      (cd "$deps_src/$name.tmp" && apt-get source -qq "$name=$version" >/dev/null 2>&1 ||
        apt-get source -q "$name=$version" >&2)
      unpacked=$(find "$deps_src/$name.tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
      mv "$unpacked" "$dir"
      rm -rf "$deps_src/$name.tmp"
      touch "$dir/.unpacked"
    fi
  ) 7>"$deps_src/.lock"
  printf '%s\n' "$dir"
}

build_failed() {
  echo "$deps_tag: building $1 failed; the end of $deps/$1.log:" >&2
  tail -n 40 "$deps/$1.log" >&2
  exit 1
}

# zig's name of the macOS target: x86_64-macos or aarch64-macos.
deps_zig_target() {
  case "$deps_target" in
    macos-arm64) echo aarch64-macos ;;
    *) echo "${deps_target#macos-}-macos" ;;
  esac
}

# Each library records what it was built from; a changed version or recipe builds it again.
stamp_ok() { [ -f "$deps/$1.stamp" ] && [ "$(cat "$deps/$1.stamp")" = "$2 recipe $RECIPE_ID" ]; }
stamp_write() { echo "$2 recipe $RECIPE_ID" >"$deps/$1.stamp"; }

deps_for() {
  case "$deps_target" in
    windows) echo Windows ;;
    macos-*) echo "macOS ${deps_target#macos-}" ;;
    *) echo Linux ;;
  esac
}

# The files besides this one whose text the target's libraries depend on.
deps_key_files() {
  case "$deps_target" in
    windows) echo "$deps_root/cmake/mingw-w64.cmake" ;;
    macos-*)
      echo "$deps_root/cmake/zig-macos.cmake" "$toolchain" "$deps_root/scripts/zig-tool"
      find "$deps_root/cmake/macos-include" -type f | sort
      ;;
  esac
}

# Chooses the target's cache folder: sets deps (stamps, logs, build folders) and prefix (the
# installed libraries).
deps_select() {
  local key file name
  key=$(
    {
      echo "$deps_target recipe $RECIPE_ID ${deps_key_extra:-}"
      for name in openssl curl utf8proc; do echo "$name $(source_version "$name")"; done
      # The recipe: the code of the build functions (not the comments, not the cache logic).
      declare -f deps_cmake build_openssl build_curl build_utf8proc
      for file in $(deps_key_files); do sha256sum <"$file"; done
    } | sha256sum | cut -c1-16
  )
  name=$deps_target-$key
  if [ "$(id -u)" != 0 ] && [ -f "$DEPS_MACHINE_CACHE/deps/$name/.complete" ]; then
    deps=$DEPS_MACHINE_CACHE/deps/$name
  else
    deps=$deps_cache/deps/$name
  fi
  prefix=$deps/install
  # The clone's link, made now: the cross toolchain files look for the libraries through it
  # while the later ones build (a folder of an older layout is replaced).
  mkdir -p "$deps_root/build-deps" "$deps"
  local link=$deps_root/build-deps/$deps_target
  if [ -d "$link" ] && [ ! -L "$link" ]; then rm -rf "$link"; fi
  ln -sfn "$deps" "$link.tmp" && mv -T "$link.tmp" "$link"
}

# Marks the folder complete, and readable by all when it is the machine's.
deps_publish() {
  if [ ! -f "$deps/.complete" ]; then
    touch "$deps/.complete"
    if [ "$deps_cache" = "$DEPS_MACHINE_CACHE" ]; then chmod -R a+rX "$DEPS_MACHINE_CACHE"; fi
  fi
}

# Configures a CMake project for the target: static, optimised, installed into $prefix.
deps_cmake() {
  local target_args=()
  if [ "$deps_target" != linux ]; then
    target_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  else
    # The executables are position-independent; the libraries that go into them are too.
    target_args=(-DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  fi
  cmake -G Ninja "${target_args[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
}

build_openssl() {
  local version dir target_args=()
  version=$(source_version openssl)
  stamp_ok openssl "$version" && return 0
  echo "$deps_tag: building OpenSSL $version for $(deps_for)" >&2
  dir=$(fetch_source openssl)
  local tool_env=()
  if [ "$deps_target" = windows ]; then
    target_args=(mingw64 --cross-compile-prefix="$host-" no-capieng)
  elif [[ $deps_target == macos-* ]]; then
    # zig's compiler for the architecture, its archiver and its ranlib (the Darwin targets
    # would call "ranlib -c", which zig's does not take). The folder of our own headers stands
    # in for the SDK's CommonCrypto random header; the function is in libSystem.
    target_args=("darwin64-${deps_target#macos-}-cc")
    local zig_cc="$deps_root/scripts/zig-cc --target=$(deps_zig_target)"
    tool_env=(CC="$zig_cc -isystem $deps_root/cmake/macos-include"
      AR="$deps_root/scripts/zig-ar" RANLIB="$deps_root/scripts/zig-ranlib")
  else
    case "$(uname -m)" in
      x86_64) target_args=(linux-x86_64) ;;
      aarch64) target_args=(linux-aarch64) ;;
      *) target_args=() ;;  # Configure guesses the target
    esac
    # Debian's own settings folder, so that the default certificate folder and configuration
    # are the system's, as with Debian's libssl.
    target_args+=(--openssldir=/usr/lib/ssl)
  fi
  rm -rf "$deps/openssl-build" && mkdir -p "$deps/openssl-build"
  (
    cd "$deps/openssl-build" &&
      # Only the libraries: no programs, tests, documentation or loadable modules.
      env "${tool_env[@]}" "$dir/Configure" "${target_args[@]}" --prefix="$prefix" --libdir=lib \
        no-shared no-module no-dso no-engine no-tests no-ui-console no-legacy no-comp &&
      make -s -j"$jobs" build_libs &&
      make -s install_dev
  ) >"$deps/openssl.log" 2>&1 || build_failed openssl
  rm -rf "$deps/openssl-build"
  stamp_write openssl "$version"
}

build_curl() {
  local version dir target_args=()
  version=$(source_version curl)
  stamp_ok curl "$version openssl $(source_version openssl)" && return 0
  echo "$deps_tag: building curl $version for $(deps_for)" >&2
  dir=$(fetch_source curl)
  if [ "$deps_target" = windows ]; then
    # The launcher names its CA bundle or asks for the system's store (CURLSSLOPT_NATIVE_CA).
    target_args=(-DCURL_USE_SCHANNEL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)
  elif [[ $deps_target == macos-* ]]; then
    # IPv6 on macOS makes curl call SystemConfiguration's SCDynamicStoreCopyProxies before it
    # resolves an IPv4 literal (so that NAT64 networks synthesise an IPv6 address). Our header
    # in cmake/macos-include renames that call and its CFRelease to functions of the launcher,
    # which open the framework at run time (launcher/platform/system_configuration_mac.cpp);
    # the framework paths given here only satisfy curl's search, and the launcher's CMake
    # files drop the -framework flags that curl records. The system's roots are in
    # /etc/ssl/cert.pem.
    target_args=(-DENABLE_IPV6=ON -DCURL_USE_SECTRANSP=OFF
      -DSYSTEMCONFIGURATION_FRAMEWORK=SystemConfiguration
      -DCOREFOUNDATION_FRAMEWORK=CoreFoundation
      -DCMAKE_C_FLAGS="-isystem $deps_root/cmake/macos-include"
      -DCURL_CA_BUNDLE=/etc/ssl/cert.pem -DCURL_CA_PATH=none)
  else
    # The system's roots, where Debian keeps them, for runs that do not pin a bundle.
    target_args=(-DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs)
  fi
  rm -rf "$deps/curl-build"
  # HTTP(S) only, over the OpenSSL built above; no compression, IDN, SSH or LDAP.
  deps_cmake -S "$dir" -B "$deps/curl-build" "${target_args[@]}" \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF \
    >"$deps/curl.log" 2>&1 || build_failed curl
  { cmake --build "$deps/curl-build" -j"$jobs" && cmake --install "$deps/curl-build"; } \
    >>"$deps/curl.log" 2>&1 || build_failed curl
  rm -rf "$deps/curl-build"
  stamp_write curl "$version openssl $(source_version openssl)"
}

build_utf8proc() {
  local version dir
  version=$(source_version utf8proc)
  stamp_ok utf8proc "$version" && return 0
  echo "$deps_tag: building utf8proc $version for $(deps_for)" >&2
  dir=$(fetch_source utf8proc)
  rm -rf "$deps/utf8proc-build"
  { deps_cmake -S "$dir" -B "$deps/utf8proc-build" -DUTF8PROC_ENABLE_TESTING=OFF &&
    cmake --build "$deps/utf8proc-build" -j"$jobs" && cmake --install "$deps/utf8proc-build"; } \
    >"$deps/utf8proc.log" 2>&1 || build_failed utf8proc
  rm -rf "$deps/utf8proc-build"
  stamp_write utf8proc "$version"
}

# OpenSSL, curl and utf8proc for the target, one build of this target's folder at a time;
# nothing to do in a complete folder (which may be another user's, and read-only).
build_deps() {
  [ -f "$deps/.complete" ] && return 0
  mkdir -p "$deps" "$prefix"
  exec 8>"$deps/.lock"
  flock 8
  build_openssl
  build_curl
  build_utf8proc
  exec 8>&-
}
