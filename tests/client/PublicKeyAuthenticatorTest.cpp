// Public-key authentication over a client transport held in memory, with keys
// and certificates made by ssh-keygen: the query, PK_OK and the signed request
// with its signature data, the next key on FAILURE, the key selection under
// each "server-sig-algs" list, and the key-file authenticator's passphrase.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/KeyPairAuthenticator.hpp"
#include "client/PassphrasePrompt.hpp"
#include "client/PrivateKeyFileAuthenticator.hpp"
#include "client/SshClientContext.hpp"
#include "common/policy/SignaturePolicy.hpp"
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSshCertificate.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/AuthenticatedFuture.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "../common/util/SettingsScope.hpp"
#include "AuthenticationTestSupport.hpp"
#include "UserKeySupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using auth_test::Bytes;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;

// SetUp gives these bytes to the key exchange and signedData puts them in front of the signed
// fields. Both have to use the same value, or no signature in these tests would verify.
const Bytes SESSION_ID(32, 0x5a);

// A "publickey" request as sent.
struct Request {
    // The fields stand in wire order. signatureAlgorithm and signature stay empty while isSigned
    // is false, since a query carries no signature.
    std::string user, service, method;
    bool isSigned = false;
    std::string algorithm;
    Bytes blob;
    std::string signatureAlgorithm;
    // It still includes the leading algorithm name, because verifySignature is handed the blob in
    // this form.
    Bytes signature; // the whole signature blob
};

// Reads the fields strictly in the order in which they travel, so a missing or swapped field shows
// up as a wrong value further on. The first byte, 50, is SSH_MSG_USERAUTH_REQUEST. The EXPECT
// checks record a failure in the running test but still return what was read.
Request parse(const Bytes& payload) {
    common::util::ByteArrayReader r(payload);
    Request q;
    EXPECT_EQ(r.read(), 50);
    q.user = r.readString();
    q.service = r.readString();
    q.method = r.readString();
    q.isSigned = r.read() != 0;
    q.algorithm = r.readString();
    q.blob = r.readBinaryString();
    // The boolean just read decides whether a signature follows the key blob. Reading one from a
    // query would run past the end of the payload.
    if (q.isSigned) {
        q.signature = r.readBinaryString();
        // A second reader looks into the blob for the name at its front and leaves q.signature
        // whole for the later verification.
        common::util::ByteArrayReader s(q.signature);
        q.signatureAlgorithm = s.readString();
    }
    // Nothing may follow the last field. A query with a signature attached, or a signed request
    // with extra bytes, fails here.
    EXPECT_EQ(r.available(), 0u);
    return q;
}

// RFC 4252 section 7, written here on its own.
Bytes signedData(const Request& q) {
    // Rebuilds what the client must have signed: the session identifier as a length-prefixed
    // string, then the request from its message number up to the key blob. Service and method are
    // written as literals, not copied from q, so a request sent with other values would fail
    // verification.
    common::util::ByteArrayWriter w;
    w.writeBinaryString(SESSION_ID);
    w.write(50);
    w.writeString(q.user);
    w.writeString("ssh-connection");
    w.writeString("publickey");
    // The signed form of the request has this boolean set, so the data is right for a signed
    // request and not for the query before it.
    w.writeBoolean(true);
    w.writeString(q.algorithm);
    w.writeBinaryString(q.blob);
    return w.toByteArray();
}

// The keys of the whole suite, made once: ssh-keygen's RSA is slow.
struct Keys {
    testsupport::ScratchDirectory dir;
    std::filesystem::path rsa, rsa2, ed25519, ca, rsaCert, protectedEd25519, protectedPem;
    // The order matters at certify, which needs the ca and rsa key files to be there already. The
    // name "alice" given to it is also the user that SetUp signs in.
    Keys() {
        rsa = user_key_test::makeKey(dir.path(), "id_rsa", "rsa", 2048);
        rsa2 = user_key_test::makeKey(dir.path(), "id_rsa2", "rsa", 2048);
        ed25519 = user_key_test::makeKey(dir.path(), "id_ed25519", "ed25519");
        ca = user_key_test::makeKey(dir.path(), "ca", "ed25519");
        rsaCert = user_key_test::certify(ca, rsa, "alice");
        // The file name counts as well: KeyFilePassphraseCases builds the expected prompt from it,
        // "Passphrase for id_test: ". The passphrase "secret" has to match the right answers in
        // that test's table.
        protectedEd25519 = user_key_test::makeKey(dir.path(), "id_test", "ed25519", 0, "secret");
        protectedPem = user_key_test::makeKey(dir.path(), "id_pem", "rsa", 2048, "secret", true);
    }
};

// Gives the same answer however often it is asked and keeps the prompt texts, so a test can check
// both the wording and the number of times the user was asked.
class RecordingPrompt final : public client::PassphrasePrompt {
public:
    explicit RecordingPrompt(std::string answer) : answer_(std::move(answer)) {}
    std::string getPasshrase(const std::string& prompt) override {
        prompts.push_back(prompt);
        return answer_;
    }
    std::vector<std::string> prompts;

private:
    const std::string answer_;
};

class PublicKeyAuthenticatorTest : public ::testing::Test {
protected:
    // Googletest calls this once before the first test of the suite, and TearDownTestSuite once
    // after the last. The tests share the key files through keys_ and must leave them unchanged.
    static void SetUpTestSuite() { keys_ = new Keys(); }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    // Brings the client to the point where a public-key authenticator can be added: context,
    // connection, session identifier, then the started protocol client. Some tests call TearDown
    // and SetUp again by hand for a fresh client per table row, so everything that carries state
    // between sign-ins has to be rebuilt here.
    void SetUp() override {
        const auto file = dir_ / "client.cfg";
        // Creates an empty file, so the configuration name set on the next line points at a file
        // that exists and holds no settings.
        std::ofstream(file) << "";
        settings_.set("zentrope.configName", file.string());
        context_ = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        connection_ = std::make_unique<auth_test::RecordingConnection>(context_);
        // Has to come before a signed request is made, because the signature covers this
        // identifier.
        transport().keyExchange().setSessionIdentifier(SESSION_ID);
        auth_ = std::make_shared<client::AuthenticationProtocolClient>(connection_->transport, context_, "alice");
        auth_->initialize();
        auth_->start();
        // Answers the "none" request that start() sent. The server's reply names "publickey" as
        // the method that can continue, and the authenticators added by the tests go on from
        // there.
        auth_->processMessage(auth_test::failure("publickey"));
    }
    void TearDown() override { connection_.reset(); }

    auth_test::RecordingTransport& transport() { return *connection_->transport; }
    // Stands in for the server's list by putting a new policy on the context. Call it after SetUp,
    // which replaces the context, and before addAuthentication, which already chooses the key and
    // sends the query. An empty list plays the part of a server that sent none.
    void serverSigAlgs(const std::vector<std::string>& names) {
        context_->setPolicy(std::make_shared<common::policy::SignaturePolicy>(
            common::policy::SignaturePolicy::SignaturePolicyBuilder().withSupportedSignatures(names).build()));
    }
    // The requests after "none".
    std::vector<Request> requests() {
        std::vector<Request> out;
        const auto payloads = transport().payloads();
        // Index 0 is the "none" request from SetUp and is skipped. The payloads are parsed afresh
        // on each call, so requests() can be called again after every reply and indexed from the
        // first query.
        for (std::size_t i = 1; i < payloads.size(); ++i) out.push_back(parse(payloads[i]));
        return out;
    }

    static Keys* keys_;
    // Members are destroyed in reverse order, so settings_ goes before dir_, which holds the file
    // that the setting names.
    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<client::SshClientContext> context_;
    std::unique_ptr<auth_test::RecordingConnection> connection_;
    std::shared_ptr<client::AuthenticationProtocolClient> auth_;
};
Keys* PublicKeyAuthenticatorTest::keys_ = nullptr;

// query, PK_OK, signed request over the session identifier, SUCCESS.
TEST_F(PublicKeyAuthenticatorTest, AcceptedKeyIsQueriedThenSignedOverTheSessionIdentifier) {
    const auto pair = user_key_test::loadPair(keys_->ed25519);
    const auto a = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{pair});
    // Adding the authenticator sends the query at once, with no further call. That is why one
    // request can be checked right after it.
    auth_->addAuthentication(a, true);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].user, "alice");
    EXPECT_EQ(sent[0].service, "ssh-connection");
    EXPECT_EQ(sent[0].method, "publickey");
    EXPECT_FALSE(sent[0].isSigned);
    EXPECT_EQ(sent[0].algorithm, "ssh-ed25519");
    EXPECT_EQ(sent[0].blob, pair.getPublicKey()->getEncoded());

    // Message 60 is SSH_MSG_USERAUTH_PK_OK, given here as the bare number without the algorithm
    // and key that a server would repeat after it.
    EXPECT_TRUE(auth_->processMessage({60}));
    sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].isSigned);
    EXPECT_EQ(sent[1].signatureAlgorithm, "ssh-ed25519");
    // The signature is checked with the public key over data that this test puts together itself,
    // so a wrong session identifier or a field out of order in the client makes it fail.
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(sent[1].signature, signedData(sent[1])));
    // Sending the signature settles nothing yet; the outcome comes with the server's reply.
    EXPECT_FALSE(a->isDone());

    // Message 52 is SSH_MSG_USERAUTH_SUCCESS. It completes both the authenticator and the
    // transport's own future.
    EXPECT_TRUE(auth_->processMessage({52}));
    EXPECT_TRUE(a->isSuccess());
    EXPECT_TRUE(transport().getAuthenticatedFuture()->isSuccess());
}

// Two pairs, the first refused: the FAILURE is the authenticator's, not the
// protocol's; then the last key refused ends it through the protocol.
TEST_F(PublicKeyAuthenticatorTest, RefusedKeyIsReplacedByTheNextAndTheLastRefusalEndsIt) {
    const auto first = user_key_test::loadPair(keys_->rsa), second = user_key_test::loadPair(keys_->ed25519);
    const auto a = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{first, second});
    auth_->addAuthentication(a, true);
    // This refuses the query for the RSA key. The authenticator takes the message, stays the
    // current one and sends the query for the second key in the same call.
    EXPECT_TRUE(auth_->processMessage(auth_test::failure("publickey")));
    EXPECT_FALSE(a->isDone());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), a);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].algorithm, "ssh-rsa");
    EXPECT_EQ(sent[1].algorithm, "ssh-ed25519");
    EXPECT_FALSE(sent[1].isSigned);
    EXPECT_TRUE(auth_->processMessage({60}));
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_TRUE(requests()[2].isSigned);
    // The signed request must carry the second key. PK_OK names no key here, so the client has to
    // remember which one it asked about last.
    EXPECT_EQ(requests()[2].blob, second.getPublicKey()->getEncoded());

    // This time the signed request is refused and no pair is left, so the authenticator ends
    // without success and the count of requests stays at three.
    EXPECT_TRUE(auth_->processMessage(auth_test::failure("publickey")));
    EXPECT_TRUE(a->isDone());
    EXPECT_FALSE(a->isSuccess());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
    EXPECT_EQ(requests().size(), 3u);
}

// A partial success on the last key is recorded on the authenticator.
TEST_F(PublicKeyAuthenticatorTest, PartialSuccessOnTheLastKeyCompletesItAsSuccessful) {
    const auto a = std::make_shared<client::KeyPairAuthenticator>(
        std::vector<SshKeyPair>{user_key_test::loadPair(keys_->ed25519)});
    auth_->addAuthentication(a, true);
    EXPECT_TRUE(auth_->processMessage({60}));
    // The second argument sets the partial success flag of the FAILURE message: the key was
    // accepted, but the server wants a further method.
    EXPECT_TRUE(auth_->processMessage(auth_test::failure("publickey", 1)));
    EXPECT_TRUE(a->isSuccess());
    EXPECT_EQ(a->getMethods(), std::vector<std::string>{"publickey"});
    EXPECT_EQ(auth_->getCompletedMethods(), std::vector<std::string>{"publickey"});
    // One method is complete while the connection as a whole is not, so the transport's future has
    // to stay open.
    EXPECT_FALSE(transport().getAuthenticatedFuture()->isDone());
}

TEST_F(PublicKeyAuthenticatorTest, NoPairsCompletesAtOnceAndSendsNothing) {
    // With an empty list there is no query to wait for. The authenticator has to finish inside
    // addAuthentication, or it would stay current with no reply ever due.
    const auto a = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{});
    auth_->addAuthentication(a, true);
    EXPECT_TRUE(a->isDone());
    EXPECT_FALSE(a->isSuccess());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
}

// The refusal of the last key can be handled on the transport's thread before
// the thread that sent the query has looked whether its authenticator is done.
// It is still that authenticator's refusal: the connection goes on and the
// next authenticator is answered. (It was read as nobody's, and the client
// ended the connection with "Unexpected SSH_MSG_USERAUTH_FAILURE".)
TEST_F(PublicKeyAuthenticatorTest, ARefusalHandledBeforeTheSenderLooksIsStillItsAuthenticators) {
    const auto a = std::make_shared<client::KeyPairAuthenticator>(
        std::vector<SshKeyPair>{user_key_test::loadPair(keys_->ed25519)});
    // Two promises fix the order of the threads. The sender posts the query and waits for refused;
    // the other thread handles the FAILURE, sets refused and waits for looked; the sender then
    // returns from addAuthentication and sets looked. So the authenticator is already complete
    // when the sender looks, while the reply is still being handled.
    std::promise<void> refused, looked;
    auto lookedFuture = looked.get_future();
    // The reply's handler pauses where a has just completed, until the sender has looked.
    a->addFutureListener([&](common::ssh::RequestFuture&) {
        refused.set_value();
        // The waits have a limit, so if the order breaks down the test goes on to its checks
        // instead of hanging.
        lookedFuture.wait_for(10s);
    });
    std::thread transportThread;
    std::exception_ptr replyError;
    bool first = true;
    // Runs on the sending thread right after the query is posted, still inside addAuthentication.
    // The flag lets it act on the first post alone, because a second run would take the future of
    // refused twice and assign over a running thread.
    transport().afterPost = [&] {
        if (!std::exchange(first, false)) return;
        auto refusedFuture = refused.get_future();
        transportThread = std::thread([&] {
            try {
                auth_->processMessage(auth_test::failure("publickey"));
            } catch (...) {
                // An exception that left the thread's function would end the whole process, so it
                // is kept and reported after the join.
                replyError = std::current_exception();
            }
        });
        refusedFuture.wait_for(10s);
    };
    auth_->addAuthentication(a, true);
    // Has to come before the join: the other thread is waiting for it in the listener, and the
    // join would otherwise last until that wait runs out.
    looked.set_value();
    transportThread.join();
    // The hook refers to local variables and has done its work, so it is removed before the second
    // authenticator posts.
    transport().afterPost = nullptr;
    if (replyError) {
        try {
            std::rethrow_exception(replyError);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    EXPECT_TRUE(a->isDone());
    EXPECT_FALSE(a->isSuccess());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);

    const auto b = std::make_shared<client::KeyPairAuthenticator>(
        std::vector<SshKeyPair>{user_key_test::loadPair(keys_->ed25519)});
    auth_->addAuthentication(b, true);
    // One query from each authenticator: the refusal of the first must not keep the second from
    // being sent.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_TRUE(auth_->processMessage({60}));
    EXPECT_TRUE(auth_->processMessage({52}));
    EXPECT_TRUE(b->isSuccess());
}

// The key selection: RSA keys and RSA certificates under each list; other
// types keep their own name. A list without the SHA-2 names leaves an RSA key
// its own "ssh-rsa", the server's to accept or refuse.
TEST_F(PublicKeyAuthenticatorTest, KeySelectionFollowsServerSigAlgs) {
    enum Key { RSA, RSA_CERT, ED25519 };
    const struct {
        const char* name;
        Key key;
        std::vector<std::string> list;
        const char* offered;
        const char* signedAs;
    } CASES[] = {
        {"RsaNoList", RSA, {}, "ssh-rsa", "ssh-rsa"},
        {"RsaBoth", RSA, {"rsa-sha2-256", "rsa-sha2-512"}, "rsa-sha2-512", "rsa-sha2-512"},
        {"Rsa256", RSA, {"rsa-sha2-256", "ssh-ed25519"}, "rsa-sha2-256", "rsa-sha2-256"},
        {"RsaNeither", RSA, {"ssh-ed25519"}, "ssh-rsa", "ssh-rsa"},
        {"RsaSha1Listed", RSA, {"ssh-rsa", "ssh-ed25519"}, "ssh-rsa", "ssh-rsa"},
        {"CertNoList", RSA_CERT, {}, "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
        {"CertBoth", RSA_CERT, {"rsa-sha2-512", "rsa-sha2-256"}, "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512"},
        {"Cert256", RSA_CERT, {"rsa-sha2-256"}, "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256"},
        {"CertNeither", RSA_CERT, {"ssh-ed25519"}, "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
        {"Ed25519Unlisted", ED25519, {"rsa-sha2-512"}, "ssh-ed25519", "ssh-ed25519"},
        {"Ed25519NoList", ED25519, {}, "ssh-ed25519", "ssh-ed25519"},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Googletest has already run SetUp once for the test, so each row first drops that
        // connection and starts over. Without this, requests and policy from the row before would
        // carry into the counts below.
        TearDown();
        SetUp();
        serverSigAlgs(c.list);
        const SshKeyPair pair = c.key == RSA       ? user_key_test::loadPair(keys_->rsa)
                                : c.key == ED25519 ? user_key_test::loadPair(keys_->ed25519)
                                                   : user_key_test::certifiedPair(keys_->rsa, keys_->rsaCert);
        const auto a = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{pair});
        auth_->addAuthentication(a, true);
        // The ASSERT guards the indexing that follows. When it fails it leaves the whole test, so
        // the remaining rows do not run.
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].algorithm, c.offered);
        // Under every name the blob is the key's own: "ssh-rsa", or the whole certificate.
        EXPECT_EQ(requests()[0].blob, pair.getPublicKey()->getEncoded());
        EXPECT_TRUE(auth_->processMessage({60}));
        ASSERT_EQ(requests().size(), 2u);
        const auto q = requests()[1];
        EXPECT_EQ(q.algorithm, c.offered);
        EXPECT_EQ(q.signatureAlgorithm, c.signedAs);
        const auto* certificate = dynamic_cast<const common::publickey::OpenSshCertificate*>(pair.getPublicKey().get());
        // A certificate's signature is made with the private half of the key it certifies, so that
        // inner key does the verifying. A plain key verifies for itself.
        const SshPublicKey& verifier = certificate ? *certificate->getCertifiedKey() : *pair.getPublicKey();
        EXPECT_TRUE(verifier.verifySignature(q.signature, signedData(q)));
    }
}

// A key the list does not allow is passed over for the next one; when it is
// the last, it is offered with its own name.
TEST_F(PublicKeyAuthenticatorTest, DisallowedRsaKeyIsSkippedForTheNext) {
    serverSigAlgs({"ssh-ed25519"});
    const auto a = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{
        user_key_test::loadPair(keys_->rsa), user_key_test::loadPair(keys_->ed25519)});
    auth_->addAuthentication(a, true);
    // The RSA key stands first in the list, yet the one query sent is for the Ed25519 key: the
    // skipped key causes no request of its own.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].algorithm, "ssh-ed25519");

    // The second half turns the order round. After the Ed25519 key is refused, the RSA key is the
    // last one left and is offered as "ssh-rsa" although the list does not name it.
    TearDown();
    SetUp();
    serverSigAlgs({"ssh-ed25519"});
    const auto b = std::make_shared<client::KeyPairAuthenticator>(std::vector<SshKeyPair>{
        user_key_test::loadPair(keys_->ed25519), user_key_test::loadPair(keys_->rsa)});
    auth_->addAuthentication(b, true);
    EXPECT_TRUE(auth_->processMessage(auth_test::failure("publickey")));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].algorithm, "ssh-ed25519");
    EXPECT_EQ(sent[1].algorithm, "ssh-rsa");
    EXPECT_FALSE(sent[1].isSigned);
    EXPECT_FALSE(b->isDone());
}

// A list that names "ssh-rsa" and no SHA-2 name takes each RSA key with
// "ssh-rsa" in its turn: the first is offered first, and after its refusal
// the next. A list without "ssh-rsa" still passes RSA keys over for the last.
TEST_F(PublicKeyAuthenticatorTest, Sha1OnlyListOffersEachRsaKeyInItsTurn) {
    enum Key { RSA, RSA2, RSA_CERT, ED25519 };
    const auto pairOf = [](Key key) {
        switch (key) {
        case RSA: return user_key_test::loadPair(keys_->rsa);
        case RSA2: return user_key_test::loadPair(keys_->rsa2);
        case RSA_CERT: return user_key_test::certifiedPair(keys_->rsa, keys_->rsaCert);
        case ED25519: return user_key_test::loadPair(keys_->ed25519);
        }
        // The switch covers all four enumerators, so this return is there for the compiler, which
        // cannot rule out other values of the enum.
        return SshKeyPair();
    };
    const struct {
        const char* name;
        std::vector<std::string> list;
        std::vector<Key> keys;
        // offered and which run in parallel and may be shorter than keys. In "NoSha1" the first
        // RSA key is passed over, so there is one offer, "ssh-rsa", and its index is 1.
        std::vector<std::string> offered; // in order, the first refused
        std::vector<std::size_t> which;   // the index of each offered key
    } CASES[] = {
        {"TwoRsaKeys", {"ssh-rsa"}, {RSA, RSA2}, {"ssh-rsa", "ssh-rsa"}, {0, 1}},
        {"TwoRsaKeysAmongOthers", {"ssh-ed25519", "ssh-rsa"}, {RSA, RSA2}, {"ssh-rsa", "ssh-rsa"}, {0, 1}},
        {"CertificateThenKey", {"ssh-rsa"}, {RSA_CERT, ED25519},
         {"ssh-rsa-cert-v01@openssh.com", "ssh-ed25519"}, {0, 1}},
        {"CertificateByItsOwnName", {"ssh-rsa-cert-v01@openssh.com"}, {RSA_CERT, RSA2},
         {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"}, {0, 1}},
        {"NoSha1", {"ssh-ed25519"}, {RSA, RSA2}, {"ssh-rsa"}, {1}},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        serverSigAlgs(c.list);
        std::vector<SshKeyPair> pairs;
        for (const Key key : c.keys) pairs.push_back(pairOf(key));
        const auto a = std::make_shared<client::KeyPairAuthenticator>(pairs);
        auth_->addAuthentication(a, true);
        for (std::size_t i = 0; i < c.offered.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(requests().size(), i + 1);
            const auto q = requests()[i];
            EXPECT_EQ(q.algorithm, c.offered[i]);
            EXPECT_EQ(q.blob, pairs[c.which[i]].getPublicKey()->getEncoded());
            EXPECT_FALSE(q.isSigned);
            // Every offer but the last is refused, which brings on the next query. The last is
            // left unanswered for the PK_OK after the loop.
            if (i + 1 < c.offered.size()) {
                EXPECT_TRUE(auth_->processMessage(auth_test::failure("publickey")));
            }
        }
        // The last one offered is signed with its own name.
        EXPECT_TRUE(auth_->processMessage({60}));
        const auto q = requests().back();
        ASSERT_TRUE(q.isSigned);
        EXPECT_EQ(q.signatureAlgorithm, c.offered.back() == "ssh-ed25519" ? "ssh-ed25519" : "ssh-rsa");
        const auto& key = pairs[c.which.back()].getPublicKey();
        const auto* certificate = dynamic_cast<const common::publickey::OpenSshCertificate*>(key.get());
        const SshPublicKey& verifier = certificate ? *certificate->getCertifiedKey() : *key;
        EXPECT_TRUE(verifier.verifySignature(q.signature, signedData(q)));
    }
}

// The prompt gets the file's name alone; a wrong passphrase and a protected
// file without a prompt fail with the reader's text before any request.
TEST_F(PublicKeyAuthenticatorTest, KeyFilePassphraseCases) {
    // Takes the message straight from the key file reader, so the table below can show that the
    // authenticator passes on the same text. If nothing is thrown, the string stays empty and the
    // ASSERT ends the test.
    std::string wrongText;
    try {
        user_key_test::parseKeyFile(keys_->protectedEd25519)->toKeyPair(std::string_view("wrong"));
    } catch (const common::publickey::InvalidPassphraseException& e) {
        wrongText = e.what();
    }
    ASSERT_EQ(wrongText, "The passphrase supplied was invalid!");
    const struct {
        const char* name;
        std::filesystem::path file;
        std::optional<std::string> answer; // none: no prompt
        const char* error;                  // null: signs in
    } CASES[] = {
        {"RightPassphrase", keys_->protectedEd25519, "secret", nullptr},
        {"RightPassphrasePem", keys_->protectedPem, "secret", nullptr},
        {"WrongPassphrase", keys_->protectedEd25519, "wrong", "The passphrase supplied was invalid!"},
        {"NoPrompt", keys_->protectedEd25519, std::nullopt, "The passphrase supplied was invalid!"},
        {"NoPromptPem", keys_->protectedPem, std::nullopt, "The passphrase supplied was invalid!"},
        {"Plain", keys_->ed25519, std::nullopt, nullptr},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const auto prompt = c.answer ? std::make_shared<RecordingPrompt>(*c.answer) : nullptr;
        auto file = user_key_test::parseKeyFile(c.file);
        // Watches the key file without owning it. The shared pointer is moved into the
        // authenticator on the next line, so the test holds no reference that would keep the file
        // alive and spoil the check at the end.
        const std::weak_ptr<common::publickey::SshPrivateKeyFile> fileHeld = file;
        const auto a = std::make_shared<client::PrivateKeyFileAuthenticator>(c.file, std::move(file), prompt);
        if (c.error) {
            try {
                auth_->addAuthentication(a, true);
                // Reached when the call returns instead of throwing. The failure has to surface
                // from addAuthentication itself, as an IOException with the underlying error
                // attached as its cause.
                ADD_FAILURE() << "addAuthentication returned";
            } catch (const common::util::IOException& e) {
                EXPECT_STREQ(e.what(), c.error);
                EXPECT_NE(common::util::causeOf(e), nullptr);
            }
            // The key is decoded before the query is sent, so a bad passphrase leaves no trace on
            // the wire, and the failed authenticator does not stay current.
            EXPECT_TRUE(requests().empty());
            EXPECT_TRUE(a->isDone());
            EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
        } else {
            auth_->addAuthentication(a, true);
            ASSERT_EQ(requests().size(), 1u);
            EXPECT_TRUE(auth_->processMessage({60}));
            ASSERT_EQ(requests().size(), 2u);
            EXPECT_TRUE(requests()[1].isSigned);
            EXPECT_TRUE(auth_->processMessage({52}));
            EXPECT_TRUE(a->isSuccess());
        }
        // The file's bytes are let go once decoded, and the pair with the end.
        EXPECT_TRUE(fileHeld.expired());
        EXPECT_EQ(a->getKey() != nullptr, c.error == nullptr);
        if (prompt) {
            // The comparison is with a list of exactly one prompt, so a wrong passphrase must not
            // lead to a second question, and the directory must not appear in the text.
            EXPECT_EQ(prompt->prompts, std::vector<std::string>{"Passphrase for " + c.file.filename().string() + ": "});
        }
    }
}

} // namespace
