#!/usr/bin/env python3
"""`cmake --install` of a build folder, into a DESTDIR of its own: a plain
install, as `cmake --install build --prefix /usr/local` makes one, holds
what belongs on any system; Debian's changelog and the lintian overrides
come only with the component "debian", which the package takes in.

    tests/tooling/install_test.py cmake build
"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD = None  # from the command line

EVERY_INSTALL = ["usr/local/bin/vindle",
                 "usr/local/share/doc/vindle/copyright",
                 "usr/local/share/doc/vindle/examples/entrypoint.sh",
                 "usr/local/share/man/man1/vindle.1.gz"]
DEBIAN_ONLY = ["usr/local/share/doc/vindle/changelog.Debian.gz",
               "usr/local/share/lintian/overrides/vindle"]


class InstallTest(unittest.TestCase):
    def installed(self, *args):
        """The files `cmake --install` with `args` puts under /usr/local."""
        with tempfile.TemporaryDirectory() as root:
            subprocess.run([CMAKE, "--install", BUILD, "--prefix",
                            "/usr/local"] + list(args),
                           env=dict(os.environ, DESTDIR=root), check=True,
                           stdout=subprocess.DEVNULL)
            return sorted(os.path.relpath(os.path.join(folder, name), root)
                          for folder, _, names in os.walk(root)
                          for name in names)

    def test_what_each_install_holds(self):
        cases = [
            # name, arguments, files
            ("a plain install", [], EVERY_INSTALL),
            ("the package's own files", ["--component", "debian"],
             DEBIAN_ONLY),
        ]
        for name, args, files in cases:
            with self.subTest(name):
                self.assertEqual(self.installed(*args), files)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: install_test.py CMAKE BUILD [unittest arguments]")
    CMAKE, BUILD = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
