#!/usr/bin/env python3
"""The transport's layout rules on small texts, one breach of each kind."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave nothing in the tree
sys.path.insert(0, HERE)
import check_transport  # noqa: E402


class TransportRulesTest(unittest.TestCase):
    def test_reports_each_definition_outside_the_home_and_each_bare_number(self):
        rows = [
            ("a class constant", "orvanta/ssh/X.hpp", "    static constexpr int32_t PROTOCOL_ERROR = 2;",
             ["orvanta/ssh/X.hpp:1: disconnect reason PROTOCOL_ERROR defined outside " + check_transport.REASONS_HOME]),
            ("a prefixed one", "orvanta/ssh/Wire.hpp", "constexpr int32_t SSH_DISCONNECT_BY_APPLICATION = 11;",
             ["orvanta/ssh/Wire.hpp:1: disconnect reason SSH_DISCONNECT_BY_APPLICATION defined outside "
              + check_transport.REASONS_HOME]),
            ("an alias is a second name too", "orvanta/ssh/T.hpp",
             "static constexpr int32_t BY_APPLICATION = reasons::BY_APPLICATION;",
             ["orvanta/ssh/T.hpp:1: disconnect reason BY_APPLICATION defined outside " + check_transport.REASONS_HOME]),
            ("a bare number", "client/A.cpp", '    t->disconnect(3, "Key exchange failed");',
             ["client/A.cpp:1: a DISCONNECT with a bare number for its reason (use "
              + check_transport.REASONS_HOME + ")"]),
            ("the home itself", check_transport.REASONS_HOME, "constexpr int32_t PROTOCOL_ERROR = 2;", []),
            ("a comment", "orvanta/ssh/C.cpp", "// constexpr int32_t PROTOCOL_ERROR = 2;", []),
            ("a use", "orvanta/ssh/U.cpp", "disconnect(reasons::PROTOCOL_ERROR, text);", []),
            ("another meaning", "common/ssh/SshException.hpp", "static constexpr int32_t KEY_EXCHANGE_FAILED = 9;",
             []),
        ]
        for name, relative, text, expected in rows:
            with self.subTest(name):
                self.assertEqual(check_transport.reason_problems(relative, text), expected)

    def test_reports_methods_that_only_forward(self):
        H, S = check_transport.TRANSPORT_HEADER, check_transport.TRANSPORT_SOURCE
        declared = frozenset({"kill", "sendKeyExchangeInit"})
        rows = [
            ("an inline getter", H, "    bool isStrictKex() const noexcept { return kex_.isStrict(); }", ["isStrictKex"]),
            ("an out-of-line getter", S,
             "std::string TransportProtocol::getCipherCS() const {\n    return kex_.getCipherCS();\n}", ["getCipherCS"]),
            ("a closing getter", S, "std::optional<T> TransportProtocol::disconnectStarted() const { return closing_.disconnectStarted(); }",
             ["disconnectStarted"]),
            ("an interface's override", H, "    bool isOpen() const override { return closing_.isOpen(); }", []),
            ("a verb", S, "void TransportProtocol::enablePostAuthCompression() { kex_.enablePostAuthCompression(); }",
             ["enablePostAuthCompression"]),
            ("a verb over several lines", S,
             "void TransportProtocol::installKeys(PacketDirection d,\n    std::unique_ptr<C> c) {\n"
             "    kex_.installKeys(d, std::move(c));\n}", ["installKeys"]),
            ("an interface's verb", S, "void TransportProtocol::kill() { closing_.kill(); }", []),
            ("a hook declared virtual", S, "void TransportProtocol::sendKeyExchangeInit() { kex_.sendKexInit(); }", []),
            ("an inline virtual hook", H, "    virtual void sendNewKeys() { kex_.sendNewKeys(); }", []),
            ("a getter with logic of its own", S,
             "bool TransportProtocol::isDone() const { const bool d = closing_.isDraining(); return d && open_; }", []),
        ]
        for name, relative, text, expected in rows:
            with self.subTest(name):
                found = [p.split(": ")[1].split(" ")[0]
                         for p in check_transport.forwarding_problems(relative, text, declared)]
                self.assertEqual(found, expected)

    def test_overrides_and_virtual_hooks_are_read_from_the_header(self):
        header = ("    void kill() override;\n"
                  "    virtual bool verifyHostKey(SshKeyExchange& method);\n"
                  "    virtual void keyExchangeCompleted(bool first) { (void)first; }\n"
                  "    void installKeys(PacketDirection d);\n"
                  "    // virtual void dropped();\n")
        self.assertEqual(check_transport.declared_overrides(header),
                         frozenset({"kill", "verifyHostKey", "keyExchangeCompleted"}))

    def test_reports_a_long_source_and_too_many_bases(self):
        header = "class TransportProtocol : public A, public B, public C, public D, public E,\n" \
                 "    public std::enable_shared_from_this<TransportProtocol> {"
        bound = check_transport.TRANSPORT_SOURCE_LINES
        self.assertEqual(len(check_transport.size_problems(header, "x\n" * (bound + 1))), 2)
        header = "class TransportProtocol : public A, public B, public C, public D,\n" \
                 "    public std::enable_shared_from_this<TransportProtocol> {"
        self.assertEqual(check_transport.size_problems(header, "x\n" * bound), [])

    def test_the_sources_keep_the_rule(self):
        src = os.path.join(HERE, "..", "..", "src")
        self.assertEqual(check_transport.check(check_transport.pathlib.Path(src)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
