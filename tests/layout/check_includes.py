#!/usr/bin/env python3
"""Checks every #include "..." under a source root against the architecture
below and names the file and line of every include it does not allow.

Usage: check_includes.py SOURCE_ROOT --sources FILE

FILE holds one line per library: its name, then the paths of the files the
build compiles into it (relative to SOURCE_ROOT, or absolute). A folder that
two libraries share is split by these lists, so each of its files must be in
exactly one; the other folders must agree with the table.
"""

import argparse
import os
import re
import sys

# The libraries, each with its folders and the libraries it links. A file may
# include its own folder, the folders of its library that WITHIN lists, and any
# folder of a library its library links, directly or through another.
LIBRARIES = {
    "core": (["common/util", "common/logger", "common/config", "common/events", "common/ssh",
              "common/auth", "common/permissions", "common/policy", "common/shell", "orvanta/util",
              "common/sshd"], []),
    "crypto": (["common/ssh/components", "common/ssh/components/jce", "common/ssh/compression",
                "common/zlib"], ["core"]),
    "keys": (["common/publickey", "common/ssh/components/jce"], ["crypto"]),
    "nio": (["orvanta/nio", "common/nio", "common/net"], ["core"]),
    "ssh": (["orvanta/ssh", "common/forwarding"], ["keys", "nio"]),
    "client": (["client", "client/components", "common/sftp", "client/sftp", "common/sftp/extensions",
                "common/sftp/extensions/filter", "common/sftp/extensions/multipart", "common/files",
                "common/files/direct", "common/scp", "client/scp"], ["ssh"]),
    "enrolment": (["hsm/encrypt", "hsm/crypto", "torvane/lib"], ["core"]),
    "mcp_protocol": (["mcp/protocol"], []),
    "mcp": (["mcp"], ["mcp_protocol", "client", "enrolment"]),
}

# Inside one library: the other folders of that library a folder may include.
WITHIN = {
    "common/logger": ["common/util", "common/ssh"],
    "common/ssh": ["common/util", "common/logger"],
    "common/config": ["common/util", "common/logger"],
    "common/events": ["common/util", "common/logger", "common/ssh"],
    "common/permissions": ["common/util", "common/policy"],
    "common/policy": ["common/util", "common/permissions"],
    "orvanta/util": ["common/util"],
    "common/sshd": ["common/util"],
    "common/ssh/components": ["common/ssh/components/jce"],
    "common/ssh/components/jce": ["common/ssh/components"],
    "common/ssh/compression": ["common/ssh/components"],
    "common/zlib": ["common/ssh/compression"],
    "common/publickey": ["common/ssh/components/jce"],
    "orvanta/nio": ["common/nio", "common/net"],
    "orvanta/ssh": ["common/forwarding"],
    "common/nio": ["common/net"],
    "client/components": ["client"],
    "client": ["client/components"],
    "client/sftp": ["common/sftp", "client"],
    "common/sftp": ["common/sftp/extensions", "common/sftp/extensions/filter", "common/sftp/extensions/multipart",
                    "common/files", "common/files/direct"],
    "common/sftp/extensions": ["common/sftp"],
    "common/sftp/extensions/filter": ["common/sftp"],
    "common/sftp/extensions/multipart": ["common/sftp"],
    "common/files": ["common/sftp"],
    "common/files/direct": ["common/files", "common/sftp"],
    "client/scp": ["client", "common/files", "common/files/direct", "common/sftp"],
    "hsm/encrypt": ["hsm/crypto", "torvane/lib"],
}

# Single files with one more folder: the certificate key types derive from the
# certificate base of the key files.
FILE_EDGES = {
    "common/ssh/components/jce/OpenSshEcdsaCertificate.hpp": ["common/publickey"],
    "common/ssh/components/jce/OpenSshEd25519Certificate.hpp": ["common/publickey"],
    "common/ssh/components/jce/OpenSshRsaCertificate.hpp": ["common/publickey"],
}

# Parts (a header and its source, named without the extension) that reach
# the transport only through an interface they declare themselves: none of
# their files may include the files named.
PART_BARS = {
    "orvanta/ssh/TransportKeyExchange": ["orvanta/ssh/TransportProtocol.hpp", "orvanta/nio/SocketConnection.hpp",
                                         "orvanta/ssh/Connection.hpp"],
    "orvanta/ssh/TransportClosing": ["orvanta/ssh/TransportProtocol.hpp", "orvanta/nio/SocketConnection.hpp",
                                     "orvanta/ssh/Connection.hpp"],
}

# Groups of parts among which no circle of includes may form: a part above
# reaches one below through what the lower part declares, never back.
ACYCLIC_PARTS = [
    ["orvanta/ssh/TransportProtocol", "orvanta/ssh/TransportKeyExchange", "orvanta/ssh/TransportClosing",
     "orvanta/ssh/TransportProtocolHelper",
     "orvanta/ssh/SshKeyExchange", "orvanta/ssh/AdmittedMessages", "orvanta/ssh/OutgoingQueue",
     "orvanta/ssh/PacketCodec", "orvanta/nio/SocketConnection", "orvanta/ssh/Connection"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_FILE = re.compile(r"\.(c|cc|cpp|h|hpp)(\.in)?$")


def linked(library):
    """The libraries below one: those it links, directly or through another."""
    seen, pending = set(), list(LIBRARIES[library][1])
    while pending:
        name = pending.pop()
        if name not in seen:
            seen.add(name)
            pending.extend(LIBRARIES[name][1])
    return seen


def owners():
    """folder -> the libraries that hold it."""
    table = {}
    for name, (folders, _) in LIBRARIES.items():
        for folder in folders:
            table.setdefault(folder, []).append(name)
    return table


def stem(path):
    base = path
    while os.path.splitext(base)[1]:
        base = os.path.splitext(base)[0]
    return base


def barred(source, target):
    """Whether the part of source may not include target."""
    return target in PART_BARS.get(stem(source), [])


def circle(edges, group):
    """A circle of includes among the parts of group, as a list that starts and
    ends with the same part, or None. edges: part -> the parts it includes."""
    members = set(group)
    state = {}  # part -> 1 while on the path, 2 once done

    def visit(part, path):
        state[part] = 1
        for target in sorted(edges.get(part, ())):
            if target not in members or target == part:
                continue
            if state.get(target) == 1:
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[part] = 2
        return None

    for part in group:
        if part not in state:
            found = visit(part, [part])
            if found:
                return found
    return None


class Layout:
    def __init__(self, root, sources):
        self.root = root
        self.owners = owners()
        self.built = {}  # stem of a file in a split folder -> its libraries
        self.edges = {}  # part -> the parts its files include
        self.errors = []
        for library, paths in sources.items():
            for path in paths:
                self.record(library, path)

    def record(self, library, path):
        path = os.path.relpath(path, self.root) if os.path.isabs(path) else path
        folder = os.path.dirname(path)
        holders = self.owners.get(folder, [])
        if len(holders) > 1:
            self.built.setdefault(stem(path), set()).add(library)
        elif holders and holders[0] != library:
            self.errors.append(f"{path}: built into {library}, but its folder belongs to {holders[0]}")

    def library_of(self, path):
        """The library of a file, or an error text."""
        folder = os.path.dirname(path)
        holders = self.owners.get(folder)
        if not holders:
            return None, f"folder {folder or '.'} is in no library of the table"
        if len(holders) == 1:
            return holders[0], None
        built = self.built.get(stem(path), set())
        if len(built) != 1:
            where = " and ".join(sorted(built)) or "no library"
            return None, f"{path} is built into {where}; its folder is split between {', '.join(holders)}"
        return next(iter(built)), None

    def allows(self, source, library, target, target_library):
        folder, target_folder = os.path.dirname(source), os.path.dirname(target)
        if target_folder in FILE_EDGES.get(source, []):
            return True
        if target_library == library:
            return target_folder == folder or target_folder in WITHIN.get(folder, [])
        return target_library in linked(library)

    def check_file(self, path):
        library, problem = self.library_of(path)
        if problem:
            self.errors.append(f"{path}:1: {problem}")
            return
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = os.path.normpath(match.group(1))
                self.edges.setdefault(stem(path), set()).add(stem(target))
                if barred(path, target):
                    self.errors.append(f'{path}:{number}: includes "{target}": '
                                       f"{stem(path)} reaches it only through an interface of its own")
                    continue
                if not os.path.dirname(target):
                    self.errors.append(f'{path}:{number}: "{match.group(1)}" is not rooted at the source root')
                    continue
                target_library, problem = self.library_of(target)
                if problem:
                    self.errors.append(f'{path}:{number}: includes "{target}": {problem}')
                elif not self.allows(path, library, target, target_library):
                    self.errors.append(f'{path}:{number}: includes "{target}": '
                                       f"{os.path.dirname(path)} ({library}) may not include "
                                       f"{os.path.dirname(target)} ({target_library})")

    def check(self):
        count = 0
        for directory, folders, files in os.walk(self.root):
            folders.sort()
            for name in sorted(files):
                if SOURCE_FILE.search(name):
                    self.check_file(os.path.relpath(os.path.join(directory, name), self.root))
                    count += 1
        for group in ACYCLIC_PARTS:
            found = circle(self.edges, group)
            if found:
                self.errors.append("a circle of includes: " + " -> ".join(found))
        return count


def read_sources(path):
    sources = {}
    with open(path, encoding="utf-8") as text:
        for line in text:
            fields = line.split()
            if fields:
                sources.setdefault(fields[0], []).extend(fields[1:])
    return sources


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--sources", required=True)
    args = parser.parse_args(argv)
    layout = Layout(os.path.abspath(args.root), read_sources(args.sources))
    count = layout.check()
    if layout.errors:
        print(f"under {args.root}:")
    for error in layout.errors:
        print(error)
    if layout.errors:
        print(f"{len(layout.errors)} problem(s) with the layout table")
        return 1
    print(f"{count} files checked: every include is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
