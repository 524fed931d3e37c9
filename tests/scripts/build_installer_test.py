#!/usr/bin/env python3
"""Tests of scripts/build-installer, the command behind `bun run build:installer`.

RefusesBadInputs (fast) runs the command with one bad input at a time and checks that it names
the input, fails and leaves the output folder empty. RefusesForeignBuild configures a fresh
clone's build/ with a setting of its own and checks that the command refuses it before building. MakesTheRelease builds a whole release with
a test key and a test CA and checks what a player and a release maker get. Reproducible builds
the committed tree from two clones in different folders and compares their SHA256SUMS.
Run one group by name: build_installer_test.py RefusesBadInputs.
"""
import base64
import functools
import hashlib
import http.server
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "build-installer"
VERSION = "1.2.3"
# The size of the unstripped Linux launcher when releases began to be stripped; a player's
# download is at most a fifth of it.
UNSTRIPPED_LINUX_BYTES = 49 * 1024 * 1024


def run(cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def make_test_ca(folder):
    """A test CA, FOLDER/ca.pem with its key FOLDER/ca.key."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(folder / "ca.key"),
                    "-out", str(folder / "ca.pem"), "-days", "2", "-subj", "/CN=PalVorn test CA"],
                   check=True, capture_output=True)


def make_key(folder, name):
    """An Ed25519 key pair as the release tools read it: PKCS#8 PEM and SPKI PEM."""
    private = folder / f"{name}.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(private)],
                   check=True, capture_output=True)
    public = run(["openssl", "pkey", "-in", str(private), "-pubout"], check=True).stdout
    return private, public


class Inputs:
    """A settings file, a bundle, a signing key and a test CA in a fresh folder."""

    def __init__(self, folder, origin="https://127.0.0.1:9"):
        self.folder = folder
        self.key, public = make_key(folder, "release")
        self.other_key, _ = make_key(folder, "other")
        self.settings = {
            "apiUrl": "https://api.example.invalid/functions/v1/palvorn-api",
            "updateManifestUrl": origin + "/releases/latest.json",
            "updateManifestOrigin": origin,
            "updateArtifactOrigins": [],
            "updateManifestKeys": [{"keyId": "release-test", "publicKey": public}],
        }
        self.settings_file = self.write_settings("settings.json", self.settings)
        self.bundle = folder / "bundle.js"
        self.bundle.write_text("window.__PALVORN_RUNTIME_READY__ = true;\n")
        self.ca = folder / "ca.pem"
        if not self.ca.exists():
            make_test_ca(folder)

    def write_settings(self, name, settings):
        path = self.folder / name
        path.write_text(json.dumps(settings, indent=2))
        return path

    def args(self, out, signed=True, **replace):
        args = {"--version": VERSION, "--settings": str(self.settings_file),
                "--bundle": str(self.bundle), "--out": str(out), "--ca-bundle": str(self.ca)}
        if signed:
            args.update({"--key": str(self.key), "--key-id": "release-test"})
        args.update(replace)
        return [item for pair in args.items() for item in pair]


class RefusesBadInputs(unittest.TestCase):
    def test_each_bad_input_is_named_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            inputs = Inputs(pathlib.Path(tmp))
            no_api = dict(inputs.settings)
            del no_api["apiUrl"]
            no_api_file = inputs.write_settings("no-api.json", no_api)
            with_mode = dict(inputs.settings, mode="development")
            with_mode_file = inputs.write_settings("with-mode.json", with_mode)
            missing_bundle = str(inputs.folder / "missing.js")
            cases = [
                ("missing bundle", {"--bundle": missing_bundle},
                 f"bundle {missing_bundle} not found."),
                ("settings without apiUrl", {"--settings": str(no_api_file)},
                 f"settings file {no_api_file} has no apiUrl."),
                ("settings that set the mode", {"--settings": str(with_mode_file)},
                 f"settings file {with_mode_file} must not hold mode"),
                ("key that does not match", {"--key": str(inputs.other_key)},
                 f"key {inputs.other_key} does not match the public key release-test in "
                 f"{inputs.settings_file}."),
                ("key id not in the settings", {"--key-id": "release-other"},
                 "key id release-other is not in updateManifestKeys"),
                ("bad version", {"--version": "1.x"}, "--version 1.x is not a version"),
                ("missing CA bundle", {"--ca-bundle": str(inputs.folder / "none.pem")},
                 f"CA bundle {inputs.folder / 'none.pem'} not found."),
            ]
            for name, replace, message in cases:
                with self.subTest(name):
                    out = inputs.folder / ("out-" + name.replace(" ", "-"))
                    result = run([str(SCRIPT), *inputs.args(out, **replace)])
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(list(out.glob("*")) if out.exists() else [], [])
                    self.assertEqual(list(inputs.folder.glob(".palvorn-release.*")), [])

    def test_a_folder_that_holds_files_is_not_written_into(self):
        with tempfile.TemporaryDirectory() as tmp:
            inputs = Inputs(pathlib.Path(tmp))
            out = inputs.folder / "out"
            out.mkdir()
            (out / "old").write_text("kept")
            result = run([str(SCRIPT), *inputs.args(out)])
            self.assertNotEqual(result.returncode, 0)
            self.assertIn(f"output folder {out} is not empty.", result.stderr)
            self.assertEqual([p.name for p in out.iterdir()], ["old"])


def sections(tool, path):
    """The section names of PATH (and for Mach-O its debug map: the stabs that name objects)."""
    if tool == "macho":
        return (run(["llvm-objdump-19", "--macho", "--section-headers", str(path)],
                    check=True).stdout +
                run(["llvm-nm-19", "--debug-syms", str(path)], check=True).stdout)
    return run([tool, "-h", "-w", str(path)] if tool.endswith("objdump") else
               [tool, "-S", "-W", str(path)], check=True).stdout


def uuids(path):
    """The LC_UUID of each slice of a Mach-O file, by architecture."""
    listing = run(["llvm-dwarfdump-19", "--uuid", str(path)], check=True).stdout
    return {line.split()[2]: line.split()[1] for line in listing.splitlines()
            if line.startswith("UUID:")}


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ReleaseOrigin:
    """A loopback HTTPS server with a certificate of the test CA that serves FOLDER/site."""

    def __init__(self, inputs_folder):
        folder = inputs_folder
        self.site = folder / "site"
        self.site.mkdir()
        key, csr, cert = folder / "server.key", folder / "server.csr", folder / "server.pem"
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(folder / "ca.pem"),
                        "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-days", "2",
                        "-extfile", str(folder / "san.ext"), "-out", str(cert)],
                       check=True, capture_output=True)
        handler = functools.partial(QuietHandler, directory=str(self.site))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class MakesTheRelease(unittest.TestCase):
    def test_the_release_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = pathlib.Path(tmp)
            # The test CA first, for the origin's certificate; then the inputs that name it.
            make_test_ca(folder)
            origin = ReleaseOrigin(folder)
            self.addCleanup(origin.close)
            inputs = Inputs(folder, origin.url)
            out = origin.site / "releases"
            bun = ROOT / "node_modules" / ".bin" / "bun"
            result = run([str(bun), "run", "build:installer", "--", *inputs.args(out)],
                         cwd=ROOT)
            self.assertEqual(result.returncode, 0, result.stderr)
            linux = out / f"palvorn-{VERSION}-linux-x86_64"
            windows = out / f"PalVorn-{VERSION}.exe"
            macos = out / f"palvorn-{VERSION}-macos"

            config_bytes = (out / "palvorn-config.json").read_bytes()
            config = json.loads(config_bytes)
            self.assertEqual(config["mode"], "production")
            self.assertEqual(config["version"], VERSION)
            self.assertEqual(config["bundleSha256"],
                             hashlib.sha256(inputs.bundle.read_bytes()).hexdigest())
            self.assertEqual(config["apiUrl"], inputs.settings["apiUrl"])
            for exe in (linux, windows, macos):
                data = exe.read_bytes()
                self.assertIn(config_bytes, data, exe.name)
                self.assertIn(inputs.bundle.read_bytes(), data, exe.name)
                self.assertIn(inputs.ca.read_bytes(), data, exe.name)

            # Stripped, with the symbols beside each file: a linked .debug file for ELF and PE,
            # a flat dSYM of the same UUIDs for the universal Mach-O.
            for exe, tool in ((linux, "readelf"), (windows, "x86_64-w64-mingw32-objdump")):
                self.assertNotIn(".debug_", sections(tool, exe), exe.name)
                self.assertIn(".gnu_debuglink", sections(tool, exe), exe.name)
                self.assertIn(".debug_info", sections(tool, f"{exe}.debug"), exe.name)
            self.assertLessEqual(linux.stat().st_size, UNSTRIPPED_LINUX_BYTES // 5)
            self.assertNotIn("__debug_", sections("macho", macos))
            self.assertNotIn(" OSO ", sections("macho", macos))
            dsym = pathlib.Path(f"{macos}.dwarf")
            self.assertIn("__debug_info", sections("macho", dsym))
            self.assertEqual(uuids(macos), uuids(dsym))
            self.assertEqual(len(uuids(macos)), 2)
            # Every slice's signature covers the archive, which reads back.
            verified = run([str(ROOT / "build" / "palvorn-macho-verify"), str(macos)])
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

            sums = run(["sha256sum", "-c", "SHA256SUMS"], cwd=out)
            self.assertEqual(sums.returncode, 0, sums.stdout + sums.stderr)
            listed = {line.split()[1] for line in (out / "SHA256SUMS").read_text().splitlines()}
            self.assertTrue({linux.name, windows.name, macos.name, f"{linux.name}.debug",
                             f"{windows.name}.debug", f"{macos.name}.dwarf",
                             "palvorn-config.json", "ca-bundle.pem"} <= listed)
            self.assertNotIn("SHA256SUMS", listed)

            # The manifest announces both files where they are published and is signed by the
            # settings' key, over its bytes as written.
            manifest = json.loads((out / "latest.json").read_text())
            self.assertEqual(manifest["version"], VERSION)
            for entry, exe in (("linuxInstaller", linux), ("windowsInstaller", windows),
                               ("macosInstaller", macos)):
                self.assertEqual(manifest[entry]["url"], f"{origin.url}/releases/{exe.name}")
                self.assertEqual(manifest[entry]["sha256"],
                                 hashlib.sha256(exe.read_bytes()).hexdigest())
                self.assertEqual(manifest[entry]["size"], exe.stat().st_size)
            envelope = json.loads((out / "latest.json.sig").read_text())
            self.assertEqual(envelope["keyId"], "release-test")
            signature = inputs.folder / "signature.bin"
            signature.write_bytes(base64.b64decode(envelope["signature"]))
            public = inputs.folder / "public.pem"
            public.write_text(inputs.settings["updateManifestKeys"][0]["publicKey"])
            verified = run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(public),
                            "-rawin", "-in", str(out / "latest.json"), "-sigfile",
                            str(signature)])
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

            # The Linux file starts packaged: the packaged-build rules accept the configuration
            # it carries, the update gate finds it current on the HTTPS origin of the test CA
            # (the CA bundle it carries), the local server accepts the bundle's SHA-256, and the
            # browser stage starts the browser (a stand-in that notes its start and ends).
            home, browser, started_mark = folder / "home", folder / "browser", folder / "started"
            home.mkdir()
            browser.write_text(f"#!/bin/sh\necho \"$@\" >{started_mark}\nexit 1\n")
            browser.chmod(0o755)
            started = run([str(linux)], env={"PATH": os.environ["PATH"], "HOME": str(home),
                                            "TMPDIR": str(folder), "CHROME_PATH": str(browser)},
                          timeout=120)
            self.assertNotEqual(started.returncode, 0)
            self.assertTrue(started_mark.exists(), started.stdout + started.stderr)
            self.assertIn("--remote-debugging-port", started_mark.read_text())
            self.assertNotIn("could not verify", started.stderr)
            self.starts_packaged_in_debian_13(linux, folder)
            self.starts_packaged_under_wine(windows, folder)

    def starts_packaged_under_wine(self, windows, folder):
        """The stripped and packed Windows file opens its archive and prints its help."""
        with self.subTest("Wine"):
            if not (shutil.which("wine64") or os.path.exists("/usr/lib/wine/wine64")):
                self.skipTest("no wine64 (scripts/bootstrap-windows installs it)")
            prefix = folder / "wineprefix"
            env = dict(os.environ, PALVORN_WINEPREFIX=str(prefix))
            started = run(["xvfb-run", "-a", str(ROOT / "scripts" / "wine-run"), str(windows),
                           "--help"], env=env, timeout=600)
            # The prefix's Wine server writes into it until it ends, after the program.
            run(["wineserver", "-w"], env=dict(os.environ, WINEPREFIX=str(prefix)), timeout=120)
            self.assertEqual(started.returncode, 0, started.stdout + started.stderr)
            self.assertIn("--once", started.stdout)

    def starts_packaged_in_debian_13(self, linux, folder):
        """The same in the minimal Debian 13 root of scripts/distro-root, when it is made, where
        no browser is found."""
        root = pathlib.Path(os.environ.get("PALVORN_DISTRO_DIR") or
                            "/var/cache/palvorn-distro") / "trixie-min"
        with self.subTest("Debian 13 root"):
            if os.geteuid() != 0 or not (root / ".palvorn-root").exists():
                self.skipTest(f"no root at {root} (run scripts/distro-root as root)")
            work = folder / "distro"
            work.mkdir()
            (work / linux.name).write_bytes(linux.read_bytes())
            (work / linux.name).chmod(0o755)
            started = run([str(ROOT / "tests" / "distro" / "in-root"), str(root), str(work),
                           f"/mnt/{linux.name}"], timeout=120)
            self.assertEqual(started.returncode, 1, started.stdout + started.stderr)
            self.assertIn("Brave/Chrome/Edge was not found.", started.stderr)


def head_commit():
    return run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True).stdout.strip()


def clone_of_head(clone, commit=None):
    """A fresh clone of COMMIT (by default the committed HEAD) at CLONE, with the machine's
    libraries."""
    commit = commit or head_commit()
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", str(ROOT), str(clone)],
                   check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", commit], check=True)
    # The static libraries (and zig) are built once per machine and shared by every clone; the
    # Windows build reads its header-only libraries through links.
    (clone / "build-deps").symlink_to((ROOT / "build-deps").resolve())
    (clone / "build-windows").mkdir()
    (clone / "build-windows" / "deps").symlink_to((ROOT / "build-windows" / "deps").resolve())
    return clone


class RefusesForeignBuild(unittest.TestCase):
    def test_a_build_folder_with_a_setting_of_its_own_is_refused(self):
        """A developer's build/ with another game host is not the commit's release: the command
        names the setting before it builds anything and writes nothing."""
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            inputs = Inputs(tmp)
            clone = clone_of_head(tmp / "clone")
            run([str(clone / "scripts" / "build"), "--configure", "default"], check=True)
            run(["cmake", "-DPALVORN_GAME_HOST=game.example.invalid", str(clone / "build")],
                check=True)
            out = tmp / "out"
            result = run([str(clone / "scripts" / "build-installer"),
                          *inputs.args(out, signed=False)], timeout=900)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("build/ is not configured as the default preset configures it:\n"
                          "  PALVORN_GAME_HOST:STRING=game.example.invalid\n", result.stderr)
            self.assertNotIn("building", result.stderr)
            self.assertEqual(list(out.glob("*")) if out.exists() else [], [])
            self.assertFalse((clone / "build" / "palvorn").exists())


class Reproducible(unittest.TestCase):
    def test_two_clones_give_the_same_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            inputs = Inputs(tmp)
            sums = []
            # One commit for both: HEAD may move while the first clone builds.
            commit = head_commit()
            for clone in (tmp / "a" / "palvorn", tmp / "b" / "elsewhere" / "launcher-copy"):
                clone_of_head(clone, commit)
                out = clone / "dist" / "release"
                result = run([str(clone / "scripts" / "build-installer"),
                              *inputs.args(out, signed=False)])
                self.assertEqual(result.returncode, 0, result.stderr)
                sums.append((out / "SHA256SUMS").read_text())
                time.sleep(2)
            self.maxDiff = None  # the lines that differ name the files that differ
            self.assertEqual(sums[0], sums[1])


if __name__ == "__main__":
    unittest.main()
