#!/usr/bin/env python3
"""The layout checker on a small tree with one bad include of each kind."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_includes.py")
FIXTURE = os.path.join(HERE, "fixture")

sys.dont_write_bytecode = True  # leave nothing in the tree
sys.path.insert(0, HERE)
import check_includes  # noqa: E402


def run_checker(root, sources):
    return subprocess.run([sys.executable, CHECKER, root, "--sources", sources],
                          capture_output=True, text=True, timeout=60)


class CheckIncludesTest(unittest.TestCase):
    def test_names_the_file_and_line_of_every_include_the_table_refuses(self):
        result = run_checker(os.path.join(FIXTURE, "src"), os.path.join(FIXTURE, "library-sources.txt"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        reported = result.stdout.splitlines()[1:-1]  # between the root line and the count
        expected = [
            # a file built into a library its folder does not belong to
            "common/util/Bytes.hpp: built into mcp, but its folder belongs to core",
            # a folder without a row
            "common/extra/Extra.hpp:1: folder common/extra is in no library of the table",
            # within the split folder: an algorithm including a key class
            'common/ssh/components/jce/AesCipher.cpp:3: includes "common/ssh/components/jce/RsaKey.hpp": '
            "common/ssh/components/jce (crypto) may not include common/ssh/components/jce (keys)",
            # the certificate allowance is by file: another key class may not use it
            'common/ssh/components/jce/RsaKey.hpp:4: includes "common/publickey/KeyFile.hpp": '
            "common/ssh/components/jce (keys) may not include common/publickey (keys)",
            # a file of the split folder that no library's list holds
            "common/ssh/components/jce/Stray.cpp:1: common/ssh/components/jce/Stray.cpp is built into no "
            "library; its folder is split between crypto, keys",
            # a lower library including a higher one
            'common/util/Bad.cpp:3: includes "mcp/Server.hpp": common/util (core) may not include mcp (mcp)',
            'mcp/Server.hpp:2: "Local.hpp" is not rooted at the source root',
            'mcp/Server.hpp:3: includes "common/extra/Extra.hpp": folder common/extra is in no library of the table',
        ]
        self.assertEqual(reported, expected)
        # The allowed ones are silent: the certificate's own edge, keys on crypto, crypto on core.
        self.assertNotIn("OpenSshRsaCertificate", result.stdout)
        self.assertNotIn("KeyFile.hpp:", result.stdout)
        self.assertNotIn("AesCipher.hpp:", result.stdout)

    def test_table_names_only_its_own_folders_and_libraries_without_a_cycle(self):
        folders = {f for fs, _ in check_includes.LIBRARIES.values() for f in fs}
        for name, (_, links) in check_includes.LIBRARIES.items():
            with self.subTest(library=name):
                self.assertTrue(set(links) <= set(check_includes.LIBRARIES), links)
                self.assertNotIn(name, check_includes.linked(name))
        for folder, allowed in check_includes.WITHIN.items():
            with self.subTest(folder=folder):
                self.assertIn(folder, folders)
                self.assertTrue(set(allowed) <= folders, allowed)
                libraries = {n for n, (fs, _) in check_includes.LIBRARIES.items() if folder in fs}
                for other in allowed:
                    shared = {n for n, (fs, _) in check_includes.LIBRARIES.items() if other in fs}
                    self.assertTrue(libraries & shared, f"{other} is not in the library of {folder}")
        for path, allowed in check_includes.FILE_EDGES.items():
            with self.subTest(file=path):
                self.assertIn(os.path.dirname(path), folders)
                self.assertTrue(set(allowed) <= folders, allowed)

    def test_a_barred_include_and_a_circle_among_parts_are_named(self):
        for part in ("orvanta/ssh/TransportKeyExchange", "orvanta/ssh/TransportClosing"):
            for target in check_includes.PART_BARS[part]:
                with self.subTest(part=part, target=target):
                    self.assertTrue(check_includes.barred(part + ".cpp", target))
                    self.assertTrue(check_includes.barred(part + ".hpp", target))
            self.assertFalse(check_includes.barred(part + ".cpp", "orvanta/ssh/AdmittedMessages.hpp"))
        self.assertFalse(check_includes.barred("orvanta/ssh/TransportProtocol.cpp", "orvanta/ssh/Connection.hpp"))
        rows = [
            ({"a": {"b"}, "b": {"c"}}, None),
            ({"a": {"b"}, "b": {"a"}}, ["a", "b", "a"]),
            ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
            ({"a": {"a", "x"}, "x": {"a"}}, None),  # its own header, and a part outside the group
        ]
        for edges, expected in rows:
            with self.subTest(edges=edges):
                self.assertEqual(check_includes.circle(edges, ["a", "b", "c"]), expected)

    def test_barred_and_acyclic_parts_exist(self):
        src = os.path.join(HERE, "..", "..", "src")
        parts = set(check_includes.PART_BARS) | {p for group in check_includes.ACYCLIC_PARTS for p in group}
        for part in parts:
            with self.subTest(part=part):
                self.assertTrue(os.path.exists(os.path.join(src, part + ".hpp")), part)
        for targets in check_includes.PART_BARS.values():
            for target in targets:
                self.assertTrue(os.path.exists(os.path.join(src, target)), target)


if __name__ == "__main__":
    unittest.main()
