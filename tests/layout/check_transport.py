#!/usr/bin/env python3
"""Rules that keep the transport readable, over the sources under src/.

- One definition per disconnect reason code: the codes live in
  orvanta/ssh/DisconnectReasons.hpp, and a DISCONNECT is never posted with a
  bare number for its reason.
- TransportProtocol forwards nothing: a method of its own whose body only
  calls kex_ or closing_ is a second name for the exchange's or the closing's
  state or verbs, which callers reach through keyExchange() and closing(). An
  override of an interface the transport implements is the interface's, and a
  virtual hook is there for a subclass to extend: neither is a copy.
- TransportProtocol.cpp holds the transport's own logic: at most
  TRANSPORT_SOURCE_LINES lines (see there), and the class at most TRANSPORT_BASES direct
  bases besides enable_shared_from_this.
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


TRANSPORT_HEADER = "orvanta/ssh/TransportProtocol.hpp"
TRANSPORT_SOURCE = "orvanta/ssh/TransportProtocol.cpp"
TRANSPORT_SOURCE_LINES = 900
TRANSPORT_BASES = 4
# A method, its qualifiers, and a body of one statement that only calls kex_ or closing_.
INLINE_FORWARD = re.compile(
    r"(?P<name>\w+)\s*\([^;{}]*\)\s*(?P<quals>(?:const|noexcept|override|final|\s)*)"
    r"\{\s*(?:return\s+)?(?:kex_|closing_)\s*\.\s*\w+\s*\([^;{}]*\)\s*;\s*\}")
OUT_OF_LINE_FORWARD = re.compile(
    r"TransportProtocol::(?P<name>\w+)\s*\([^;{}]*\)\s*(?P<quals>(?:const|noexcept|\s)*)"
    r"\{\s*(?:return\s+)?(?:kex_|closing_)\s*\.\s*\w+\s*\([^;{}]*\)\s*;\s*\}")
BASE_LIST = re.compile(r"class\s+TransportProtocol\s*:(?P<bases>[^{]*)\{")


def forwarding_problems(relative, text, declared=frozenset()):
    """Methods of TransportProtocol whose body only forwards to kex_ or closing_;
    declared names the header's overrides and virtual hooks."""
    problems = []
    code = strip_comments(text)
    pattern = INLINE_FORWARD if relative == TRANSPORT_HEADER else OUT_OF_LINE_FORWARD
    for match in pattern.finditer(code):
        name, quals = match.group("name"), match.group("quals")
        if "override" in quals.split() or name in declared or is_virtual(code, match.start()):
            continue
        line = code.count("\n", 0, match.start()) + 1
        problems.append("%s:%d: %s only forwards to the exchange or the closing (reach it through "
                        "keyExchange() or closing())" % (relative, line, name))
    return problems


def is_virtual(code, start):
    """Whether the declaration that ends at start (its name) begins with virtual."""
    begin = max(code.rfind(c, 0, start) for c in ";{}:") + 1
    return re.search(r"\bvirtual\b", code[begin:start]) is not None


def declared_overrides(header_text):
    """The header's overrides and virtual hooks: the interfaces' and the subclasses' names."""
    code = strip_comments(header_text)
    overrides = re.findall(r"(\w+)\s*\([^;{}]*\)[^;{}]*\boverride\b", code)
    hooks = re.findall(r"\bvirtual\b[^;{}()]*?(\w+)\s*\(", code)
    return frozenset(overrides) | frozenset(hooks)


def size_problems(header_text, source_text):
    problems = []
    lines = source_text.count("\n")
    if lines > TRANSPORT_SOURCE_LINES:
        problems.append("%s: %d lines, more than %d: the transport's own logic only" %
                        (TRANSPORT_SOURCE, lines, TRANSPORT_SOURCE_LINES))
    match = BASE_LIST.search(strip_comments(header_text))
    if match:
        bases = [b for b in (x.strip() for x in match.group("bases").split(",")) if b]
        counted = [b for b in bases if "enable_shared_from_this" not in b]
        if len(counted) > TRANSPORT_BASES:
            problems.append("%s: %d direct bases besides enable_shared_from_this, more than %d" %
                            (TRANSPORT_HEADER, len(counted), TRANSPORT_BASES))
    return problems


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def reason_problems(relative, text):
    if relative == REASONS_HOME or relative in OTHER_MEANINGS:
        return []
    problems = []
    code = strip_comments(text)
    for line_number, line in enumerate(code.split("\n"), 1):
        names = {m.group(1) for m in REASON_DEFINITION.finditer(line)}
        names |= {m.group(1) for m in PREFIXED_DEFINITION.finditer(line)}
        for name in sorted(names):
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
    header = (src / TRANSPORT_HEADER).read_text(encoding="utf-8")
    source = (src / TRANSPORT_SOURCE).read_text(encoding="utf-8")
    declared = declared_overrides(header)
    problems += forwarding_problems(TRANSPORT_HEADER, header)
    problems += forwarding_problems(TRANSPORT_SOURCE, source, declared)
    problems += size_problems(header, source)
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
