#!/usr/bin/env python3
"""scripts/demo's command line: -h and --help print its description and do
nothing else (PATH holds bash alone, so any other program it ran would
fail); any other argument is a usage error, before anything runs.

    tests/tooling/demo_test.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                    "scripts", "demo")
USAGE = "usage: scripts/demo [-h | --help]\n"


class DemoTest(unittest.TestCase):
    def test_command_line(self):
        cases = [
            # name, arguments, status, whether the description is printed
            ("--help", ["--help"], 0, True),
            ("-h", ["-h"], 0, True),
            ("an unknown option", ["--verbose"], 2, False),
            ("--help and more", ["--help", "now"], 2, False),
        ]
        with tempfile.TemporaryDirectory() as bin_dir:
            os.symlink(shutil.which("bash"), os.path.join(bin_dir, "bash"))
            for name, args, status, described in cases:
                with self.subTest(name):
                    p = subprocess.run(
                        [DEMO] + args, env={"PATH": bin_dir},
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, timeout=10)
                    self.assertEqual(p.returncode, status, p.stderr)
                    if described:
                        self.assertEqual(p.stderr, "")
                        self.assertTrue(p.stdout.startswith(
                            "Shows vindle at work"), p.stdout)
                        self.assertTrue(p.stdout.endswith("\n" + USAGE),
                                        p.stdout)
                    else:
                        self.assertEqual((p.stdout, p.stderr), ("", USAGE))


if __name__ == "__main__":
    unittest.main(verbosity=2)
