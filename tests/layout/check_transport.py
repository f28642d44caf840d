#!/usr/bin/env python3
"""Rules that keep the transport readable, over the sources under src/.

- One definition per disconnect reason code: the codes live in
  orvanta/ssh/DisconnectReasons.hpp, and a DISCONNECT is never posted with a
  bare number for its reason.
"""
import pathlib
import re
import sys

REASONS_HOME = "orvanta/ssh/DisconnectReasons.hpp"
REASON_NAMES = (
    "HOST_NOT_ALLOWED_TO_CONNECT", "PROTOCOL_ERROR", "KEY_EXCHANGE_FAILED", "RESERVED", "MAC_ERROR",
    "COMPRESSION_ERROR", "SERVICE_NOT_AVAILABLE", "PROTOCOL_VERSION_NOT_SUPPORTED", "HOST_KEY_NOT_VERIFIABLE",
    "CONNECTION_LOST", "BY_APPLICATION", "TOO_MANY_CONNECTIONS", "AUTH_CANCELLED_BY_USER",
    "NO_MORE_AUTH_METHODS_AVAILABLE", "ILLEGAL_USER_NAME",
)
REASON_DEFINITION = re.compile(
    r"\b(?:constexpr|const|enum)\b[^;=\n]*\b((?:SSH_DISCONNECT_)?(?:%s))\s*=\s*[^;]+;" % "|".join(REASON_NAMES))
PREFIXED_DEFINITION = re.compile(r"\b(?:constexpr|const)\b[^;=\n]*\b(SSH_DISCONNECT_[A-Z_]+)\s*=")
BARE_REASON = re.compile(r"\bdisconnect\(\s*\d+\s*[,)]")
# Files whose names match a reason's but mean something else.
OTHER_MEANINGS = {
    "common/ssh/SshException.hpp": "the exception's own reasons, not DISCONNECT codes",
}
# A definition left where another change is in flight; each entry names the
# one definition it still allows, and goes once that file takes the home's.
PENDING = {
    "orvanta/ssh/PacketCodec.hpp": {"SSH_DISCONNECT_PROTOCOL_ERROR"},
}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def reason_problems(relative, text):
    if relative == REASONS_HOME or relative in OTHER_MEANINGS:
        return []
    problems = []
    code = strip_comments(text)
    allowed = PENDING.get(relative, set())
    for line_number, line in enumerate(code.split("\n"), 1):
        names = {m.group(1) for m in REASON_DEFINITION.finditer(line)}
        names |= {m.group(1) for m in PREFIXED_DEFINITION.finditer(line)}
        for name in sorted(names - allowed):
            problems.append("%s:%d: disconnect reason %s defined outside %s" %
                            (relative, line_number, name, REASONS_HOME))
        if BARE_REASON.search(line):
            problems.append("%s:%d: a DISCONNECT with a bare number for its reason (use %s)" %
                            (relative, line_number, REASONS_HOME))
    return problems


def check(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        relative = path.relative_to(src).as_posix()
        problems += reason_problems(relative, path.read_text(encoding="utf-8", errors="replace"))
    return problems


def main(argv):
    if len(argv) != 2:
        print("usage: check_transport.py SRC_DIR", file=sys.stderr)
        return 2
    problems = check(pathlib.Path(argv[1]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
