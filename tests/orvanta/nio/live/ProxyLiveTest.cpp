// The handshakes against real proxies (microsocks, danted, tinyproxy) started
// here on free loopback ports, with a loopback echo server and a private sshd
// as targets.
#include "orvanta/nio/ProxyHandshake.hpp"

#include "../RecordingProtocol.hpp"
#include "orvanta/nio/ConnectRequestFuture.hpp"
#include "orvanta/nio/SshEngine.hpp"

#include "../LoopbackSupport.hpp"
#include "peers/LivePeers.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

namespace orvanta::nio {
namespace {

using testsupport::Fd;
using testsupport::PeerProcess;
using testsupport::SshdPeer;

// Shared by the microsocks and tinyproxy instances that ask for credentials; danted checks
// SYSTEM_USER instead.
constexpr const char* SOCKS_USER = "puser";
constexpr const char* SOCKS_PASSWORD = "ppass";
// danted checks the system's password database: a user of our own for the run,
// named after the process so that parallel runs never share one.
const std::string SYSTEM_USER = "zsocks" + std::to_string(::getpid());

// A name ending in _AUTH stands for a separate process on its own port, which asks for
// credentials. The plain one next to it does not.
enum class Proxy { MICROSOCKS, MICROSOCKS_AUTH, DANTE, DANTE_AUTH, TINYPROXY, TINYPROXY_AUTH };
enum class Kind { SOCKS4, SOCKS5, HTTP };
// PORT_NOT_ALLOWED leads to a port on which nobody listens. The proxies without a port list fail
// when they connect, while the tinyproxy with credentials refuses the port by its configuration.
enum class Target { ECHO, SSHD, SSHD_IPV6, PORT_NOT_ALLOWED };
enum class Credentials { NONE, RIGHT, WRONG };

void writeText(const std::filesystem::path& file, const std::string& text) { testsupport::writeFile(file, text); }

// Draws 20 characters from 57 letters and digits. The set has no quote and no colon, which matters
// because startDante puts the password into a quoted shell word and into chpasswd's name:password
// line. Subtracting 1 from the size leaves out the terminating zero.
std::string randomPassword() {
    std::random_device rd;
    const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (int i = 0; i < 20; ++i) out.push_back(alphabet[rd() % (sizeof alphabet - 1)]);
    return out;
}

// Everything the cases need, started once for the suite.
struct LiveEnvironment {
    // Member order counts here: sshd is built from dir and ipv6, so both come before it.
    // Destruction runs in reverse, so the directory with the logs and configurations outlives the
    // processes that use it.
    testsupport::ScratchDirectory dir;
    bool ipv6 = testsupport::loopbackIpv6(); // some containers have no ::1
    testsupport::EchoServer echo;
    SshdPeer sshd{dir.path(), ipv6};
    PeerProcess microsocks, microsocksAuth, dante, danteAuth, tinyproxy, tinyproxyAuth;
    // Zero means not started yet. require() uses the plain proxies' ports as its marks, so each
    // pair of proxies is started once.
    uint16_t sshdPort = 0, microsocksPort = 0, microsocksAuthPort = 0, dantePort = 0, danteAuthPort = 0,
             tinyproxyPort = 0, tinyproxyAuthPort = 0;
    testsupport::ClosedPort closedPort;
    bool createdUser = false;
    std::string systemPassword;
    // Texts are appended by the constructor and by need(). Once it is not empty, the tests skip
    // with this text as the reason, and require() starts nothing more.
    std::string problem; // why the environment could not be built

    LiveEnvironment() {
        for (const char* tool : {"/usr/bin/microsocks", "/usr/sbin/danted",
                                 "/usr/bin/tinyproxy"})
            if (::access(tool, X_OK) != 0) problem += std::string(tool) + " missing; ";
    }

    // Starts, on first need, the target sshd and the proxy of the case: each
    // test runs in a process of its own, so only what it uses is started.
    void require(Proxy proxy) {
        if (!problem.empty()) return;
        // The sshd comes before the proxies because tinyproxy's configuration names its port.
        if (!sshdPort) startSshd();
        switch (proxy) {
        case Proxy::MICROSOCKS:
        case Proxy::MICROSOCKS_AUTH:
            if (!microsocksPort) startMicrosocks();
            break;
        case Proxy::DANTE:
        case Proxy::DANTE_AUTH:
            if (!dantePort) startDante();
            break;
        case Proxy::TINYPROXY:
        case Proxy::TINYPROXY_AUTH:
            if (!tinyproxyPort) startTinyproxy();
            break;
        }
    }

    // The processes stop first, so that no danted is still working with the system user when the
    // account is deleted.
    ~LiveEnvironment() {
        for (auto* p : {&tinyproxyAuth, &tinyproxy, &danteAuth, &dante, &microsocksAuth, &microsocks}) p->stop();
        sshd.stop();
        for (int attempt = 0; createdUser && attempt < 20; ++attempt) {
            // The flag stays true while userdel fails, which drives the loop: up to 20 attempts,
            // 100 ms apart. If no user was created, the loop is never entered.
            createdUser = !testsupport::runCommand("userdel " + SYSTEM_USER + " 2>/dev/null").has_value();
            if (createdUser) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void need(bool ok, const std::string& what) {
        if (!ok) problem += what + "; ";
    }

    void startSshd() {
        // start() returns the failure as text, and an empty text means success. The port is read
        // after that call.
        const std::string failure = sshd.start();
        need(failure.empty(), failure);
        sshdPort = sshd.port();
    }

    void startMicrosocks() {
        microsocksPort = testsupport::freePort();
        microsocks.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocksPort)},
                         dir / "microsocks.log");
        microsocksAuthPort = testsupport::freePort();
        microsocksAuth.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(microsocksAuthPort), "-u",
                              SOCKS_USER, "-P", SOCKS_PASSWORD},
                             dir / "microsocks-auth.log");
        // Both instances must answer. If the first does not, the second is not waited for.
        need(microsocks.waitListening(microsocksPort) && microsocksAuth.waitListening(microsocksAuthPort),
             "microsocks did not start");
    }

    std::string danteConfig(uint16_t port, const char* method) {
        return "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
               "\nuser.privileged: root\nuser.unprivileged: nobody\n"
               "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error connect\n}\n"
               "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: error connect\n}\n";
    }

    void startDante() {
        dantePort = testsupport::freePort();
        writeText(dir / "danted.conf", danteConfig(dantePort, "none"));
        dante.start({"/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string()},
                    dir / "danted.log");
        need(dante.waitListening(dantePort), "danted did not start");

        // Creating an account takes root. Without it danteAuthPort stays 0 and only the cases with
        // a username skip; the plain danted remains usable, so this is not recorded as a problem.
        if (::geteuid() != 0) return; // no user of our own: the username cases skip
        systemPassword = randomPassword();
        // useradd can find the password files locked by another run for a moment.
        for (int attempt = 0; attempt < 20 && !createdUser; ++attempt) {
            createdUser = testsupport::runCommand("useradd -M -s /usr/sbin/nologin " + SYSTEM_USER + " 2>/dev/null")
                              .has_value();
            if (!createdUser) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // As above, a missing account or password makes the username cases skip but does not fail
        // the environment.
        if (!createdUser) return;
        bool passwordSet = false;
        // Setting the password gets the same patience as creating the user: 20 attempts with 100
        // ms between them, about 2 seconds in all.
        for (int attempt = 0; attempt < 20 && !passwordSet; ++attempt) {
            passwordSet = testsupport::runCommand("echo '" + SYSTEM_USER + ":" + systemPassword +
                                                  "' | chpasswd 2>/dev/null").has_value();
            if (!passwordSet) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!passwordSet) return;
        const uint16_t authPort = testsupport::freePort();
        writeText(dir / "danted-auth.conf", danteConfig(authPort, "username"));
        danteAuth.start({"/usr/sbin/danted", "-f", (dir / "danted-auth.conf").string(), "-p",
                         (dir / "danted-auth.pid").string()},
                        dir / "danted-auth.log");
        need(danteAuth.waitListening(authPort), "danted with username did not start");
        // Published only after the wait, so a port other than 0 means that the user, the password
        // and the second danted have all been dealt with.
        danteAuthPort = authPort;
    }

    // The log and PID files take their names from the given name, so the two instances do not
    // write over each other. The extra lines go last and make up the difference between the open
    // instance and the restricted one.
    std::string tinyproxyConfig(uint16_t port, const std::string& name, const std::string& extra) {
        return "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nLogLevel Info\n"
               "LogFile \"" + (dir / (name + ".log")).string() + "\"\nPidFile \"" + (dir / (name + ".pid")).string() +
               "\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n" + extra;
    }

    void startTinyproxy() {
        tinyproxyPort = testsupport::freePort();
        writeText(dir / "tinyproxy.conf", tinyproxyConfig(tinyproxyPort, "tinyproxy", ""));
        tinyproxy.start({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.out");
        tinyproxyAuthPort = testsupport::freePort();
        // The second instance demands the user and password, and its two ConnectPort lines permit
        // tunnels to the sshd and the echo server only. With sshd on port 40001 and echo on 40002,
        // say, a request for 40003 is turned down.
        writeText(dir / "tinyproxy-auth.conf",
                  tinyproxyConfig(tinyproxyAuthPort, "tinyproxy-auth",
                                  std::string("BasicAuth ") + SOCKS_USER + " " + SOCKS_PASSWORD + "\nConnectPort " +
                                      std::to_string(sshdPort) + "\nConnectPort " + std::to_string(echo.port()) + "\n"));
        tinyproxyAuth.start({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy-auth.conf").string()},
                            dir / "tinyproxy-auth.out");
        need(tinyproxy.waitListening(tinyproxyPort) && tinyproxyAuth.waitListening(tinyproxyAuthPort),
             "tinyproxy did not start");
    }

    // Returns 0 for a proxy that has not been started, so require() has to come first.
    uint16_t portOf(Proxy proxy) const {
        switch (proxy) {
        case Proxy::MICROSOCKS: return microsocksPort;
        case Proxy::MICROSOCKS_AUTH: return microsocksAuthPort;
        case Proxy::DANTE: return dantePort;
        case Proxy::DANTE_AUTH: return danteAuthPort;
        case Proxy::TINYPROXY: return tinyproxyPort;
        case Proxy::TINYPROXY_AUTH: return tinyproxyAuthPort;
        }
        return 0;
    }
};

struct LiveCase {
    const char* name;
    Proxy proxy;
    Kind kind;
    Target target;
    Credentials credentials;
    // Only a part is compared, because the full message may carry details that vary.
    const char* error; // a part of the expected message, or null for success

    // Makes GoogleTest print the case's name in place of the raw bytes of the struct.
    friend void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
};

// Made on first use, gone (peers stopped, user removed) when the program's tests end.
std::unique_ptr<LiveEnvironment> liveEnvironment;
// Built on the first call and not at program start, so a run that filters out these tests starts
// no process and creates no user.
LiveEnvironment& environment() {
    if (!liveEnvironment) liveEnvironment = std::make_unique<LiveEnvironment>();
    return *liveEnvironment;
}
class LiveEnvironmentCleanup : public testing::Environment {
public:
    // GoogleTest calls this after the last test. Resetting the pointer here runs the destructor
    // while the program is still whole, before static objects such as SYSTEM_USER are destroyed.
    void TearDown() override { liveEnvironment.reset(); }
};
// GoogleTest takes ownership of the registered object and deletes it, so it must come from new and
// must not be deleted here. The variable exists only to make the registration happen during static
// initialization.
[[maybe_unused]] testing::Environment* const cleanup = testing::AddGlobalTestEnvironment(new LiveEnvironmentCleanup);

// The credentials of the case for the proxy.
void applyCredentials(LiveEnvironment& env, Proxy proxy, Credentials credentials, std::string& user,
                      std::string& password) {
    const bool dante = proxy == Proxy::DANTE_AUTH;
    // Leaves user and password as the caller set them, so the handshake gets none.
    if (credentials == Credentials::NONE) return;
    user = dante ? SYSTEM_USER : SOCKS_USER;
    // WRONG changes only the password and keeps a user name that the proxy knows, so the refusal
    // is about the password.
    password = credentials == Credentials::WRONG ? "not-the-password" : dante ? env.systemPassword : SOCKS_PASSWORD;
}

class ProxyLive : public testing::TestWithParam<LiveCase> {};

// Connects to the proxy, performs one handshake on the bare socket and then uses that socket as if
// it led straight to the target. Error cases end at the exception; the others must carry data
// through the tunnel.
TEST_P(ProxyLive, OpensTheWayToTheTarget) {
    const auto& c = GetParam();
    auto& env = environment();
    env.require(c.proxy);
    if (!env.problem.empty()) GTEST_SKIP() << env.problem;
    if (c.proxy == Proxy::DANTE_AUTH && !env.danteAuthPort) GTEST_SKIP() << "no system user for danted";
    // A SOCKS4 case needs no IPv6 loopback: its expected result is the refusal of the IPv6 target,
    // so it runs on hosts without ::1 too.
    if (c.target == Target::SSHD_IPV6 && c.kind != Kind::SOCKS4 && !env.ipv6) GTEST_SKIP() << "no IPv6 loopback";

    ProxySettings proxy{"127.0.0.1", env.portOf(c.proxy), "", ""};
    applyCredentials(env, c.proxy, c.credentials, proxy.username, proxy.password);
    std::string host = "127.0.0.1";
    int32_t port = env.sshdPort;
    switch (c.target) {
    case Target::ECHO: port = env.echo.port(); break;
    case Target::SSHD: break;
    case Target::SSHD_IPV6: host = "::1"; break;
    case Target::PORT_NOT_ALLOWED: port = env.closedPort.port(); break;
    }

    Fd fd = testsupport::connectLoopback(static_cast<uint16_t>(proxy.port));
    ProxyHandshake handshake(fd.get(), proxy, 10000);
    auto run = [&] {
        switch (c.kind) {
        case Kind::SOCKS4: handshake.sendSOCKS4ProxyRequest(host, port); break;
        case Kind::SOCKS5: handshake.sendSOCKS5ProxyRequest(host, port); break;
        case Kind::HTTP: handshake.sendHTTPProxyRequest(host, port); break;
        }
    };
    if (c.error) {
        try {
            run();
            FAIL() << "the handshake passed";
        } catch (const common::util::IOException& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            // The password must not leak into the error text. An empty password would be found at
            // position 0 of any message, so a control character that should not occur is searched
            // for in its place.
            EXPECT_EQ(message.find(proxy.password.empty() ? "\x01" : proxy.password), std::string::npos);
        }
        return;
    }
    ASSERT_NO_THROW(run());
    if (c.target == Target::ECHO) {
        const std::string ping = "ping through the proxy\n";
        ASSERT_EQ(::send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
        EXPECT_EQ(testsupport::readAvailable(fd.get(), ping.size(), 5000), ping);
    } else {
        // The server speaks first: its identification line must be the tunnel's first bytes.
        std::string line;
        // Reads one byte at a time so that nothing after the line is taken from the socket. It
        // ends at the CR LF pair, after 255 bytes, or when no byte arrives in time.
        while (line.size() < 255 && (line.size() < 2 || line.substr(line.size() - 2) != "\r\n")) {
            const std::string more = testsupport::readAvailable(fd.get(), 1, 5000);
            if (more.empty()) break;
            line += more;
        }
        // Stray bytes left over from the proxy's reply would stand in front of the identification
        // and fail this check. The text also names the sshd release that the host must have
        // installed.
        EXPECT_EQ(line.rfind("SSH-2.0-OpenSSH_9.2p1", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    }
}

// The restricted tinyproxy gives three different refusals: 407 when credentials are missing, 401
// when they are wrong and 403 when they are right but the port is not listed. microsocks gives the
// same error for missing and for wrong credentials. The case names become part of the test names,
// so they use letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Peers, ProxyLive,
    testing::Values(
        LiveCase{"microsocksEcho", Proxy::MICROSOCKS, Kind::SOCKS5, Target::ECHO, Credentials::NONE, nullptr},
        LiveCase{"microsocksSshd", Proxy::MICROSOCKS, Kind::SOCKS5, Target::SSHD, Credentials::NONE, nullptr},
        LiveCase{"microsocksSshdIpv6", Proxy::MICROSOCKS, Kind::SOCKS5, Target::SSHD_IPV6, Credentials::NONE, nullptr},
        LiveCase{"microsocksUserPassword", Proxy::MICROSOCKS_AUTH, Kind::SOCKS5, Target::SSHD, Credentials::RIGHT,
                 nullptr},
        LiveCase{"microsocksWrongPassword", Proxy::MICROSOCKS_AUTH, Kind::SOCKS5, Target::SSHD, Credentials::WRONG,
                 "refused the user name and password"},
        LiveCase{"microsocksNoCredentials", Proxy::MICROSOCKS_AUTH, Kind::SOCKS5, Target::SSHD, Credentials::NONE,
                 "refused the user name and password"},
        LiveCase{"microsocksTargetRefused", Proxy::MICROSOCKS, Kind::SOCKS5, Target::PORT_NOT_ALLOWED,
                 Credentials::NONE, "SOCKS5 server unable to connect, reason: "},
        LiveCase{"danteSocks4Echo", Proxy::DANTE, Kind::SOCKS4, Target::ECHO, Credentials::NONE, nullptr},
        LiveCase{"danteSocks4Sshd", Proxy::DANTE, Kind::SOCKS4, Target::SSHD, Credentials::NONE, nullptr},
        LiveCase{"danteSocks4Ipv6", Proxy::DANTE, Kind::SOCKS4, Target::SSHD_IPV6, Credentials::NONE,
                 "SOCKS4 proxies reach IPv4 targets only"},
        LiveCase{"danteSocks4TargetRefused", Proxy::DANTE, Kind::SOCKS4, Target::PORT_NOT_ALLOWED, Credentials::NONE,
                 "Request rejected or failed"},
        LiveCase{"danteSocks5Sshd", Proxy::DANTE, Kind::SOCKS5, Target::SSHD, Credentials::NONE, nullptr},
        LiveCase{"danteUsername", Proxy::DANTE_AUTH, Kind::SOCKS5, Target::SSHD, Credentials::RIGHT, nullptr},
        LiveCase{"danteWrongPassword", Proxy::DANTE_AUTH, Kind::SOCKS5, Target::SSHD, Credentials::WRONG,
                 "refused the user name and password"},
        LiveCase{"tinyproxySshd", Proxy::TINYPROXY, Kind::HTTP, Target::SSHD, Credentials::NONE, nullptr},
        LiveCase{"tinyproxyEcho", Proxy::TINYPROXY, Kind::HTTP, Target::ECHO, Credentials::NONE, nullptr},
        LiveCase{"tinyproxySshdIpv6", Proxy::TINYPROXY, Kind::HTTP, Target::SSHD_IPV6, Credentials::NONE, nullptr},
        LiveCase{"tinyproxyBasicAuth", Proxy::TINYPROXY_AUTH, Kind::HTTP, Target::SSHD, Credentials::RIGHT, nullptr},
        LiveCase{"tinyproxyNoCredentials", Proxy::TINYPROXY_AUTH, Kind::HTTP, Target::SSHD, Credentials::NONE,
                 "Invalid HTTP proxy response! HTTP/1.0 407 "},
        LiveCase{"tinyproxyWrongCredentials", Proxy::TINYPROXY_AUTH, Kind::HTTP, Target::SSHD, Credentials::WRONG,
                 "Invalid HTTP proxy response! HTTP/1.0 401 "},
        LiveCase{"tinyproxyPortNotAllowed", Proxy::TINYPROXY_AUTH, Kind::HTTP, Target::PORT_NOT_ALLOWED,
                 Credentials::RIGHT, "Invalid HTTP proxy response! HTTP/1.0 403 "}),
    [](const auto& info) { return std::string(info.param.name); });


// Through SshEngine::connect: the socket is registered on the engine and the
// sshd's identification line is the first thing the protocol receives.
struct EngineCase {
    const char* name;
    // Empty for a direct connection, in which case type is NONE and the context is given no proxy
    // settings.
    std::optional<Proxy> proxy;
    ProxyType type;
    Target target;
    Credentials credentials;

    friend void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }
};

class ProxyLiveEngine : public testing::TestWithParam<EngineCase> {};

// Covers the same routes one level higher: the engine connects, does the handshake and hands the
// bytes to a recording protocol. Bytes lost or added between the handshake and the registration
// would show in what was recorded.
TEST_P(ProxyLiveEngine, IdentificationLineArrivesWholeAsTheFirstBytes) {
    const auto& c = GetParam();
    auto& env = environment();
    // A direct case needs only the sshd, but require() takes a proxy, so tinyproxy is named as a
    // stand-by and is started without being used.
    env.require(c.proxy.value_or(Proxy::TINYPROXY));
    if (!env.problem.empty()) GTEST_SKIP() << env.problem;
    if (c.target == Target::SSHD_IPV6 && !env.ipv6) GTEST_SKIP() << "no IPv6 loopback";

    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup({}));
    auto context = std::make_shared<testsupport::RecordingContext>();
    if (c.proxy) {
        context->setProxyType(c.type);
        context->setProxyHost("127.0.0.1");
        context->setProxyPort(env.portOf(*c.proxy));
        std::string user, password;
        applyCredentials(env, *c.proxy, c.credentials, user, password);
        context->setProxyUsername(user);
        context->setProxyPassword(password);
    }
    const std::string host = c.target == Target::SSHD_IPV6 ? "::1" : "localhost";
    std::shared_ptr<ConnectRequestFuture> future;
    ASSERT_NO_THROW(future = engine->connect(host, env.sshdPort, context, 10000));
    EXPECT_EQ(future->getHost(), host);
    EXPECT_EQ(future->getPort(), env.sshdPort); // the target's also through a proxy
    // at() throws if connect made no protocol object, so that failure shows here and not as a bad
    // access later.
    auto recording = context->engines().at(0);
    // The bytes arrive on the engine's threads, so the test polls until the recording ends in CR
    // LF. It may come in several pieces.
    EXPECT_TRUE(testsupport::eventually([&] {
        const auto got = recording->received();
        return got.size() >= 2 && got.substr(got.size() - 2) == "\r\n";
    }));
    const auto received = recording->received();
    EXPECT_EQ(received.rfind("SSH-2.0-OpenSSH_9.2p1", 0), 0u) << received;
    // The first CR LF must also be the last two bytes, so exactly one line was received, with
    // nothing behind it.
    EXPECT_EQ(received.find("\r\n"), received.size() - 2) << received;
    // Closes the connections before the engine that serves them is stopped.
    context->closeAll();
    engine->shutdownNow(false, 0);
}

// The direct rows give the baseline: if they fail as well, the fault is not in a proxy handshake.
INSTANTIATE_TEST_SUITE_P(
    Peers, ProxyLiveEngine,
    testing::Values(
        EngineCase{"direct", std::nullopt, ProxyType::NONE, Target::SSHD, Credentials::NONE},
        EngineCase{"directIpv6", std::nullopt, ProxyType::NONE, Target::SSHD_IPV6, Credentials::NONE},
        EngineCase{"microsocks", Proxy::MICROSOCKS, ProxyType::SOCKS5, Target::SSHD, Credentials::NONE},
        EngineCase{"microsocksUserPassword", Proxy::MICROSOCKS_AUTH, ProxyType::SOCKS5, Target::SSHD,
                   Credentials::RIGHT},
        EngineCase{"microsocksIpv6", Proxy::MICROSOCKS, ProxyType::SOCKS5, Target::SSHD_IPV6, Credentials::NONE},
        EngineCase{"danteSocks4", Proxy::DANTE, ProxyType::SOCKS4, Target::SSHD, Credentials::NONE},
        EngineCase{"danteSocks5", Proxy::DANTE, ProxyType::SOCKS5, Target::SSHD, Credentials::NONE},
        EngineCase{"tinyproxy", Proxy::TINYPROXY, ProxyType::HTTP, Target::SSHD, Credentials::NONE},
        EngineCase{"tinyproxyBasicAuth", Proxy::TINYPROXY_AUTH, ProxyType::HTTP, Target::SSHD, Credentials::RIGHT},
        EngineCase{"tinyproxyIpv6", Proxy::TINYPROXY, ProxyType::HTTP, Target::SSHD_IPV6, Credentials::NONE}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvanta::nio
