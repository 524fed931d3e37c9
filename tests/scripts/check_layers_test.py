#!/usr/bin/env python3
"""Runs scripts/check-layers on small source trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers")

# A tree whose includes all go downward, as the real one's must.
CLEAN_TREE = {
    "launcher/platform/errors.h": "#pragma once\n",
    "launcher/util/digest.cpp": '#include "launcher/util/digest.h"\n'
                                '#include "launcher/platform/errors.h"\n',
    "launcher/util/digest.h": "#pragma once\n#include <string>\n",
    "launcher/net/http.cpp": '#include "launcher/util/digest.h"\n',
    "launcher/config/cli.cpp": '#include "launcher/net/http.h"\n',
    "launcher/browser/chrome.cpp": '#include "launcher/config/cli.h"\n',
    "launcher/injection/watcher.cpp": '#include "launcher/browser/chrome.h"\n'
                                      '#include "launcher/update/update_check.h"\n',
    "launcher/update/update_check.cpp": '#include "launcher/net/http.h"\n',
    "launcher/startup/startup.cpp": '#include "launcher/injection/watcher.h"\n',
    "launcher/main.cpp": '#include "launcher/startup/startup.h"\n',
    "tools/pack_main.cpp": '#include "launcher/config/cli.h"\n',
    "launcher/net/http_test.cpp": '#include "tests/support/http_test_server.h"\n',
}


def run(extra_files):
    with tempfile.TemporaryDirectory() as root:
        for relative, text in {**CLEAN_TREE, **extra_files}.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True,
                              text=True, check=False)
        return done.returncode, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward includes only", {}, 0, []),
            ("net includes config",
             {"launcher/net/http.cpp": '#include "launcher/util/digest.h"\n'
                                       '#include "launcher/config/resources.h"\n'},
             1, ["launcher/net/http.cpp:2: launcher/net/ must not include "
                 "launcher/config/resources.h (launcher/config/ is a higher layer)"]),
            ("update includes startup",
             {"launcher/update/gate.cpp": '  #  include "launcher/startup/failure_report.h"\n'},
             1, ["launcher/update/gate.cpp:1: launcher/update/ must not include "
                 "launcher/startup/failure_report.h"]),
            ("platform includes util",
             {"launcher/platform/paths.h": '#include "launcher/util/strings.h"\n'},
             1, ["launcher/platform/paths.h:1: launcher/platform/ must not include"]),
            ("a test beside net includes config",
             {"launcher/net/http_test.cpp": '#include "launcher/config/resources.h"\n'},
             1, ["launcher/net/http_test.cpp:1: launcher/net/ must not include"]),
            ("feature modules in a cycle",
             {"launcher/browser/chrome.cpp": '#include "launcher/injection/watcher.h"\n'},
             1, ["cycle between launcher/browser/, launcher/injection/: "
                 "browser -> injection at launcher/browser/chrome.cpp:1; "
                 "injection -> browser at launcher/injection/watcher.cpp:1"]),
            ("a three-folder cycle",
             {"launcher/update/update_check.cpp": '#include "launcher/server/server.h"\n',
              "launcher/server/server.cpp": '#include "launcher/injection/injection.h"\n'},
             1, ["cycle between launcher/injection/, launcher/server/, launcher/update/"]),
            ("test support outside a test",
             {"launcher/net/http.cpp": '#include "tests/support/test_ca.h"\n'},
             1, ["launcher/net/http.cpp:1: only tests may include tests/support/test_ca.h"]),
            ("a folder in no layer",
             {"launcher/extra/thing.cpp": '#include "launcher/net/http.h"\n'},
             1, ["launcher/extra/thing.cpp: launcher/extra/ belongs to no layer"]),
            ("an include of a folder in no layer",
             {"launcher/startup/startup.cpp": '#include "launcher/sessions/store.h"\n'},
             1, ["launcher/startup/startup.cpp:1: launcher/sessions/store.h is in "
                 "launcher/sessions/, which belongs to no layer"]),
            ("includes in comments and other quotes are not includes",
             {"launcher/net/http.cpp": '// #include "launcher/config/resources.h"\n'
                                       'const char* t = "#include \\"launcher/startup/x.h\\"";\n'},
             0, []),
        ]
        for name, files, status, messages in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, status, output)
                for message in messages:
                    self.assertIn(message, output)
                if status == 0:
                    self.assertEqual(output, "")


if __name__ == "__main__":
    unittest.main()
