// Password and keyboard-interactive authentication against a server scripted
// over a client transport held in memory: the password request and its
// cancellation, INFO_REQUEST and INFO_RESPONSE with the password answering
// only a lone hidden prompt, malformed requests, a failing callback, the
// rule that puts keyboard-interactive in front of or in place of a password
// authenticator, and the outcome the injected authenticator passes on.
#include "client/AuthenticationProtocolClient.hpp"
#include "client/InjectedKeyboardInteractiveAuthenticator.hpp"
#include "client/KeyboardInteractiveAuthenticator.hpp"
#include "client/PasswordAuthenticator.hpp"
#include "client/PasswordOverKeyboardInteractiveCallback.hpp"
#include "client/SshClientContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"
#include "common/util/ProcessSettings.hpp"

#include "../common/logger/LogTestSupport.hpp"
#include "../common/util/Eventually.hpp"
#include "../common/util/SettingsScope.hpp"
#include "AuthenticationTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using auth_test::Bytes;
using auth_test::failure;
using auth_test::putString;
using auth_test::putUint32;
using client::KeyboardInteractiveAuthenticator;
using client::KeyboardInteractivePrompt;
using client::PasswordAuthenticator;
using namespace std::chrono_literals;

// Used for each password that is to be sent, so the responses can be compared with it directly.
constexpr const char* PASSWORD = "Pass-Word-7";

struct Prompt {
    std::string text;
    bool echo;
};

// INFO_REQUEST with the prompts; count, when given, replaces their number.
Bytes infoRequest(const std::vector<Prompt>& prompts, std::optional<uint32_t> count = std::nullopt,
                  const std::string& instruction = "") {
    // The number of INFO_REQUEST, followed by name, instruction, an empty language tag and the
    // number of prompts, in the order RFC 4256 gives.
    Bytes out{60};
    putString(out, "name");
    putString(out, instruction);
    putString(out, "");
    // The count can differ from the prompts that follow: infoRequest with one prompt and a count
    // of 2 announces two and holds one. The test of malformed requests depends on this.
    putUint32(out, count.value_or(static_cast<uint32_t>(prompts.size())));
    for (const auto& p : prompts) {
        putString(out, p.text);
        out.push_back(p.echo ? 1 : 0);
    }
    return out;
}

// USERAUTH_SUCCESS is its number alone, with no fields.
Bytes success() { return {52}; }

// The responses of an INFO_RESPONSE; the reader must use the whole message.
std::vector<std::string> responses(const Bytes& payload) {
    // Reads number, count and then that many strings. The final check on available() catches bytes
    // left over after the announced responses.
    common::util::ByteArrayReader reader(payload);
    EXPECT_EQ(reader.read(), 61);
    const int64_t count = reader.readInt();
    std::vector<std::string> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(reader.readString());
    EXPECT_EQ(reader.available(), 0u);
    return out;
}

// A USERAUTH_REQUEST: its method and the fields after the head.
struct Request {
    std::string method;
    Bytes fields;
};

// Returns nullopt for a message other than USERAUTH_REQUEST, which lets methodsPosted run over all
// messages and leave out responses and disconnects.
std::optional<Request> request(const Bytes& payload) {
    common::util::ByteArrayReader reader(payload);
    if (reader.read() != 50) return std::nullopt;
    // User and service are the same in all these tests, so they are checked here and not handed
    // back.
    EXPECT_EQ(reader.readString(), "alice");
    EXPECT_EQ(reader.readString(), "ssh-connection");
    Request r{reader.readString(), {}};
    // The bytes not yet read are those of the method itself. For "password" that is the boolean
    // and the password string.
    const auto rest = payload.size() - reader.position();
    r.fields.assign(payload.end() - static_cast<std::ptrdiff_t>(rest), payload.end());
    return r;
}

// A password prompt that counts its calls and answers a fixed text or none.
class CountingPrompt final : public PasswordAuthenticator::PasswordPrompt {
public:
    explicit CountingPrompt(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> get() override {
        // Counted before answering, so a call that yields no password counts too.
        ++calls;
        return answer_;
    }
    // Atomic because a keyboard-interactive callback may ask for the password on a thread other
    // than the test's.
    std::atomic<int> calls{0};

private:
    const std::optional<std::string> answer_;
};

// A callback the test drives: it keeps each call and answers at once with
// the prompt texts reversed, or leaves the completor for the test, or throws.
class ScriptedCallback final : public client::KeyboardInteractiveCallback {
public:
    // ANSWER completes inside the call, KEEP returns with the request still open, and THROW fails
    // after the call has been recorded and counted.
    enum class Mode { ANSWER, KEEP, THROW };
    explicit ScriptedCallback(Mode mode) : mode_(mode) {}

    void showPrompts(const std::string&, const std::string& instruction, std::span<KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<client::KeyboardInteractivePromptCompletor> completor) override {
        {
            // The callback may run on another thread while the test reads these fields, so both
            // sides take the lock.
            std::scoped_lock lock(mutex_);
            instructions.push_back(instruction);
            kept = {prompts, completor};
        }
        // Raised only after kept is filled. A test that has seen the count reach 1 can rely on
        // finding the prompts and the completor there.
        ++calls;
        switch (mode_) {
        case Mode::ANSWER:
            // The reversed text ties each answer to its own prompt: "abc" must come back as "cba",
            // which a fixed answer would not show.
            for (auto& p : prompts) p.setResponse(std::string(p.getPrompt().rbegin(), p.getPrompt().rend()));
            completor->complete();
            return;
        case Mode::KEEP:
            return;
        case Mode::THROW:
            throw common::util::IOException("terminal gone");
        }
    }

    std::atomic<int> calls{0};
    // Guards instructions and kept. It is public because the test locks it to read them.
    std::mutex mutex_;
    std::vector<std::string> instructions;
    struct Kept {
        // A view only: the prompts belong to the caller of showPrompts, and a response set through
        // it changes the caller's own prompt.
        std::span<KeyboardInteractivePrompt> prompts;
        std::shared_ptr<client::KeyboardInteractivePromptCompletor> completor;
    } kept;

private:
    const Mode mode_;
};

// The process log written to a file of the test's, for lines of any thread.
class ProcessLog {
public:
    // The settings have to be in place before loadFile, which applies them to the default context.
    // That context belongs to the process and not to a thread, so lines from worker threads reach
    // the file too.
    explicit ProcessLog(const std::filesystem::path& file) : file_(file) {
        settings_.set("zentrope.log.file", "true");
        settings_.set("zentrope.log.file.level", "DEBUG");
        settings_.set("zentrope.log.file.path", file.string());
        common::logger::Log::getDefaultContext().loadFile();
    }
    // Switches the file off and loads again while settings_ still exists, since members are
    // destroyed after this body. Otherwise the process would go on logging to a file in the test's
    // scratch directory.
    ~ProcessLog() {
        common::util::ProcessSettings::set("zentrope.log.file", "false");
        common::logger::Log::getDefaultContext().loadFile();
    }
    // Reads the file anew at each call, so a test can poll it until a line appears.
    std::string text() const { return log_test::readFile(file_); }

private:
    const std::filesystem::path file_;
    testsupport::SettingsScope settings_;
};

class PasswordAuthenticatorTest : public ::testing::Test {
protected:
    // Builds the objects in the order they need each other: the configuration name before the
    // context, the context before the connection, and the connection before the protocol client
    // that posts through its transport. Tests with a table call this again for each row.
    void SetUp() override {
        const auto file = dir_ / "client.cfg";
        std::ofstream(file) << "";
        settings_.set("zentrope.configName", file.string());
        context_ = std::make_shared<client::SshClientContext>(nullptr, common::ssh::SecurityLevel::WEAK);
        connection_ = std::make_unique<auth_test::RecordingConnection>(context_);
        auth_ = std::make_shared<client::AuthenticationProtocolClient>(connection_->transport, context_, "alice");
        auth_->initialize();
    }
    // Drops the connection alone; the context and the protocol client are replaced by the next
    // SetUp. A second call finds the pointer empty and does nothing.
    void TearDown() override { connection_.reset(); }

    auth_test::RecordingTransport& transport() { return *connection_->transport; }
    // Started and the "none" request answered with FAILURE listing the methods.
    void ready(const std::string& methods) {
        // Starting posts the "none" request, so after ready one message has been posted. The
        // counts in the tests build on that: the first request of a test's own is message 2.
        auth_->start();
        ASSERT_TRUE(auth_->processMessage(failure(methods)));
    }
    // Waits until n messages were posted, "none" included.
    bool posted(std::size_t n) {
        // Waits for at least n messages, then asks for exactly n, so one message too many fails as
        // well as one too few.
        return testsupport::eventually([&] { return transport().postedCount() >= n; }, 10s) &&
               transport().postedCount() == n;
    }
    // Needs at least one posted message, or the index would wrap round below zero.
    Bytes last() { return transport().payload(transport().postedCount() - 1); }
    // Gives the methods in the order they were sent. INFO_RESPONSE and DISCONNECT are no requests
    // and do not appear.
    std::vector<std::string> methodsPosted() {
        std::vector<std::string> names;
        for (const auto& payload : transport().payloads())
            if (const auto r = request(payload)) names.push_back(r->method);
        return names;
    }
    // Builds the whole chain: the authenticator hands prompts to the callback, which asks the
    // password authenticator, which asks the prompt. The prompt's counter thus tells whether the
    // password was really needed.
    std::shared_ptr<KeyboardInteractiveAuthenticator> passwordOverKeyboardInteractive(
        std::shared_ptr<CountingPrompt> prompt) {
        auto password = std::make_shared<PasswordAuthenticator>(std::move(prompt));
        return std::make_shared<KeyboardInteractiveAuthenticator>(
            std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(password));
    }

    // Declared first and so destroyed last, after the objects that may still use files in it.
    log_test::TempDir dir_;
    testsupport::SettingsScope settings_;
    std::shared_ptr<client::SshClientContext> context_;
    std::unique_ptr<auth_test::RecordingConnection> connection_;
    std::shared_ptr<client::AuthenticationProtocolClient> auth_;
};

// ---- Password ------------------------------------------------------------------

TEST_F(PasswordAuthenticatorTest, PasswordRequestCarriesFalseThenThePasswordAndLeavesMessage60Alone) {
    ready("publickey,password");
    const auto prompt = std::make_shared<CountingPrompt>(PASSWORD);
    const auto password = std::make_shared<PasswordAuthenticator>(prompt);
    auth_->addAuthentication(password, true);
    // Two messages: "none" and the password request.
    ASSERT_TRUE(posted(2));
    const auto r = request(last());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "password");
    // The zero byte is the boolean that says this is no change of password; the password follows
    // as a string.
    Bytes expected{0};
    putString(expected, PASSWORD);
    EXPECT_EQ(r->fields, expected);
    EXPECT_EQ(prompt->calls.load(), 1);

    // PASSWD_CHANGEREQ shares the number of INFO_REQUEST: not the password method's.
    EXPECT_FALSE(auth_->processMessage(infoRequest({{"New password: ", false}})));
    // A message the method does not take leaves it waiting, still current and not failed.
    EXPECT_FALSE(password->isDone());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), password);

    ASSERT_TRUE(auth_->processMessage(failure("publickey,password")));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    // A refusal by the server is a failure, not a cancellation; that word is kept for a prompt
    // that gives no password.
    EXPECT_FALSE(password->isCancelled());
    // The refusal must not set off another try with the same password.
    EXPECT_EQ(transport().postedCount(), 2u);
}

TEST_F(PasswordAuthenticatorTest, PromptWithoutPasswordCancelsAndSendsNothing) {
    ready("publickey,password");
    const auto password = std::make_shared<PasswordAuthenticator>(std::make_shared<CountingPrompt>(std::nullopt));
    auth_->addAuthentication(password, true);
    // No wait is needed: the prompt is asked and the outcome settled before addAuthentication
    // returns.
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    EXPECT_TRUE(password->isCancelled());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
    // With no password there is nothing to ask the server, so "none" stays the one request sent.
    EXPECT_EQ(methodsPosted(), std::vector<std::string>{"none"});
}

TEST_F(PasswordAuthenticatorTest, BuiltInPromptsAnswerTheirText) {
    // An empty password is an answer and is passed on, unlike nullopt, which cancels.
    EXPECT_EQ(PasswordAuthenticator::fixedPrompt("")->get(), std::optional<std::string>(""));
    EXPECT_EQ(PasswordAuthenticator::fixedPrompt(PASSWORD)->get(), std::optional<std::string>(PASSWORD));
    int calls = 0;
    // Answers differently the second time, which shows that the supplier is asked at each get and
    // its first answer is not kept.
    const auto supplier = PasswordAuthenticator::promptOf([&]() -> std::optional<std::string> {
        return ++calls == 1 ? std::optional<std::string>("first") : std::nullopt;
    });
    EXPECT_EQ(supplier->get(), std::optional<std::string>("first"));
    EXPECT_EQ(supplier->get(), std::nullopt);
    // A missing prompt is refused at construction, before the authenticator can be handed over.
    EXPECT_THROW(PasswordAuthenticator(nullptr), common::util::IllegalArgumentException);
}

// ---- Keyboard-interactive --------------------------------------------------------

TEST_F(PasswordAuthenticatorTest, KeyboardInteractiveWithoutCallbackFailsBeforeSending) {
    ready("keyboard-interactive");
    // Unlike the password authenticator with its prompt, this one can be constructed without a
    // callback; the error comes when it is started.
    const auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(nullptr);
    EXPECT_THROW(auth_->addAuthentication(authenticator, true), common::util::IllegalStateException);
    // The exception reaches the caller, yet the authenticator is also marked done, so code that
    // waits on it sees the failure.
    EXPECT_TRUE(authenticator->isDone());
    EXPECT_FALSE(authenticator->isSuccess());
    EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
    // Just "none": the missing callback is noticed before the server hears of the method.
    EXPECT_EQ(transport().postedCount(), 1u);
}

// What the password-over-keyboard-interactive callback answers: the password
// only for one prompt that does not echo.
TEST_F(PasswordAuthenticatorTest, PasswordAnswersOnlyALoneHiddenPrompt) {
    // A prompt that is not answered with the password gets an empty response, so the number of
    // responses equals the number of prompts: three hidden prompts give three empty strings.
    const struct {
        const char* name;
        std::vector<Prompt> prompts;
        std::vector<std::string> expected;
        // Zero means that the password must not even be asked for, which could otherwise bother a
        // user with a needless question.
        int passwordCalls;
    } ROWS[] = {
        {"NoPrompt", {}, {}, 0},
        {"OneEchoedPrompt", {{"User: ", true}}, {""}, 0},
        {"OneHiddenPrompt", {{"Password: ", false}}, {PASSWORD}, 1},
        {"ThreeHiddenPrompts", {{"Password: ", false}, {"Token: ", false}, {"PIN: ", false}}, {"", "", ""}, 0},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        // Gives the row a new connection and client, so its message counts start from nothing
        // again.
        TearDown();
        SetUp();
        ready("keyboard-interactive");
        const auto prompt = std::make_shared<CountingPrompt>(PASSWORD);
        const auto authenticator = passwordOverKeyboardInteractive(prompt);
        auth_->addAuthentication(authenticator, true);
        ASSERT_TRUE(posted(2));
        const auto r = request(last());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->method, "keyboard-interactive");
        // Two empty strings, each a length of four zero bytes, make eight.
        EXPECT_EQ(r->fields, Bytes(8, 0)); // empty language tag and submethods

        EXPECT_TRUE(auth_->processMessage(infoRequest(row.prompts)));
        // A request without prompts is answered too, with a count of 0; the server waits for a
        // response in either case.
        ASSERT_TRUE(posted(3));
        EXPECT_EQ(responses(last()), row.expected);
        EXPECT_EQ(prompt->calls.load(), row.passwordCalls);
        // Answering settles nothing. The method stays open until the server sends success, failure
        // or a further request.
        EXPECT_FALSE(authenticator->isDone());
    }
}

// PAM's instruction line comes first, with no prompt, then "Password: ":
// answered in order, and the user signs in.
TEST_F(PasswordAuthenticatorTest, TwoRequestsInARowAreAnsweredInOrder) {
    ready("keyboard-interactive");
    const auto authenticator = passwordOverKeyboardInteractive(std::make_shared<CountingPrompt>(PASSWORD));
    auth_->addAuthentication(authenticator, true);
    ASSERT_TRUE(posted(2));
    // The nullopt leaves the true count of 0 in place and is there to reach the instruction
    // parameter.
    ASSERT_TRUE(auth_->processMessage(infoRequest({}, std::nullopt, "Two password prompts follow")));
    // Sent without waiting for the first response, so the client has to keep the two in order by
    // itself.
    ASSERT_TRUE(auth_->processMessage(infoRequest({{"Password: ", false}})));
    ASSERT_TRUE(posted(4));
    // Payload 0 is "none" and 1 the keyboard-interactive request, so the responses are 2 and 3.
    EXPECT_EQ(responses(transport().payload(2)), std::vector<std::string>{});
    EXPECT_EQ(responses(transport().payload(3)), std::vector<std::string>{PASSWORD});
    ASSERT_TRUE(auth_->processMessage(success()));
    EXPECT_TRUE(authenticator->isDone());
    EXPECT_TRUE(authenticator->isSuccess());
}

TEST_F(PasswordAuthenticatorTest, MalformedInfoRequestFailsTheReadAndQueuesNothing) {
    // Announces one prompt and holds its text, but ends before the echo byte.
    Bytes noEcho = infoRequest({}, 1);
    putString(noEcho, "Password: ");
    // Read as a signed number, 0xFFFFFFFF is -1 and 0x80000000 the lowest 32-bit value, so both
    // are negative. 0x7FFFFFFF is positive but promises over two thousand million prompts where
    // one follows, and must be refused without first making room for them.
    const struct {
        const char* name;
        Bytes message;
    } ROWS[] = {
        {"NegativeCount", infoRequest({{"Password: ", false}}, 0xFFFFFFFFu)},
        {"MostNegativeCount", infoRequest({}, 0x80000000u)},
        {"MorePromptsThanHeld", infoRequest({{"Password: ", false}}, 2)},
        {"HugeCount", infoRequest({{"Password: ", false}}, 0x7FFFFFFFu)},
        {"PromptWithoutEchoFlag", noEcho},
    };
    ready("keyboard-interactive");
    // In ANSWER mode a bad request that got through would be counted and answered at once, which
    // the checks at the end would notice.
    const auto callback = std::make_shared<ScriptedCallback>(ScriptedCallback::Mode::ANSWER);
    const auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(callback);
    auth_->addAuthentication(authenticator, true);
    ASSERT_TRUE(posted(2));
    // All rows go to the same authenticator, so each one also shows that the bad message before it
    // left no trace.
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(auth_->processMessage(row.message), common::util::IOException);
    }
    // A sound request after them is the callback's first.
    ASSERT_TRUE(auth_->processMessage(infoRequest({{"abc", true}})));
    // "none", the request and one response: the five bad messages have produced nothing.
    ASSERT_TRUE(posted(3));
    EXPECT_EQ(responses(last()), std::vector<std::string>{"cba"});
    // The callback was not called for a bad message, not even with the prompts that could be read
    // before the error.
    EXPECT_EQ(callback->calls.load(), 1);
    EXPECT_FALSE(authenticator->isDone());
}

// The completor may be called later, from another thread, and only once.
TEST_F(PasswordAuthenticatorTest, KeptCompletorSendsOnceWhenCalledLater) {
    ready("keyboard-interactive");
    const auto callback = std::make_shared<ScriptedCallback>(ScriptedCallback::Mode::KEEP);
    auth_->addAuthentication(std::make_shared<KeyboardInteractiveAuthenticator>(callback), true);
    ASSERT_TRUE(posted(2));
    ASSERT_TRUE(auth_->processMessage(infoRequest({{"One: ", true}, {"Two: ", false}})));
    // The call may come on another thread, so it is awaited. Once it is counted, kept is filled.
    ASSERT_TRUE(testsupport::eventually([&] { return callback->calls.load() == 1; }, 10s));
    std::shared_ptr<client::KeyboardInteractivePromptCompletor> completor;
    {
        // The lock covers reading kept and setting the response. The completor is copied out and
        // called after the lock is released.
        std::scoped_lock lock(callback->mutex_);
        ASSERT_EQ(callback->kept.prompts.size(), 2u);
        EXPECT_EQ(callback->kept.prompts[0].getPrompt(), "One: ");
        EXPECT_TRUE(callback->kept.prompts[0].getEcho());
        EXPECT_FALSE(callback->kept.prompts[1].getEcho());
        // Written through the view after showPrompts has returned, so the prompts must stay alive
        // until the completor is called.
        callback->kept.prompts[1].setResponse("second"); // the first stays unanswered
        completor = callback->kept.completor;
    }
    // The callback has returned, but without completion no response may go out.
    EXPECT_EQ(transport().postedCount(), 2u);
    // The join puts the first completion wholly before the second, so the call below is a plain
    // repeat and not a race.
    std::thread([completor] { completor->complete(); }).join();
    completor->complete();
    // Exactly three messages, so the repeated completion has sent nothing.
    ASSERT_TRUE(posted(3));
    // The unanswered prompt gives an empty string and keeps its place, so "second" still belongs
    // to the second prompt.
    EXPECT_EQ(responses(last()), (std::vector<std::string>{"", "second"}));
}

TEST_F(PasswordAuthenticatorTest, FailingCallbackFailsTheMethodAndDisconnectsWith13) {
    // Opened before the failure, and for the whole process, because the error may be logged on a
    // thread that is not the test's.
    ProcessLog log(dir_ / "process.log");
    ready("keyboard-interactive");
    const auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(
        std::make_shared<ScriptedCallback>(ScriptedCallback::Mode::THROW));
    auth_->addAuthentication(authenticator, true);
    ASSERT_TRUE(posted(2));
    // The callback's exception does not come out of processMessage, which accepts the message as
    // usual. The failure shows later, on the authenticator.
    ASSERT_TRUE(auth_->processMessage(infoRequest({{"Password: ", false}})));
    ASSERT_TRUE(testsupport::eventually([&] { return authenticator->isDone(); }, 10s));
    EXPECT_FALSE(authenticator->isSuccess());
    // The third message takes the place of the INFO_RESPONSE that the callback never completed.
    ASSERT_TRUE(posted(3));
    common::util::ByteArrayReader reader(last());
    EXPECT_EQ(reader.read(), 1); // DISCONNECT
    // RFC 4253 gives this reason code to authentication cancelled by the user.
    EXPECT_EQ(reader.readInt(), 13);
    EXPECT_EQ(reader.readString(), "User cancelled auth.");
    // The log line may be written after the method is marked done, so it is polled for instead of
    // read once.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return log.text().find("ERROR") != std::string::npos &&
                     log.text().find("Error during showPrompts") != std::string::npos; },
        10s))
        << log.text();
}

// ---- Injection ---------------------------------------------------------------------

// What goes out for a password authenticator handed over once the server's
// methods are known, each request refused with the same list; and whether
// the caller's authenticator is left failed at the end.
TEST_F(PasswordAuthenticatorTest, PasswordAuthenticatorIsPrecededOrReplacedByKeyboardInteractive) {
    // Adds no behaviour. It differs from PasswordAuthenticator in its type alone, which is enough
    // to keep keyboard-interactive from being put before it or in its place.
    class OwnPassword final : public PasswordAuthenticator {
    public:
        using PasswordAuthenticator::PasswordAuthenticator;
    };
    // When the server lists only keyboard-interactive, that method replaces the password; when it
    // lists both, it goes first if preferred and the password follows after a refusal. The
    // subclass row sends "password" although the server does not list it, since a subclass is not
    // touched.
    const struct {
        const char* name;
        const char* methods; // of the answer to "none"; null: handed over before it
        bool prefer;
        bool subclass;
        std::vector<std::string> sent; // after "none"
    } ROWS[] = {
        {"MethodsNotYetKnown", nullptr, true, false, {"password"}},
        {"NoKeyboardInteractive", "publickey,password", true, false, {"password"}},
        {"KeyboardInteractiveOnly", "publickey,keyboard-interactive", true, false, {"keyboard-interactive"}},
        {"BothPreferred", "keyboard-interactive,password", true, false, {"keyboard-interactive", "password"}},
        {"BothNotPreferred", "keyboard-interactive,password", false, false, {"password"}},
        {"SubclassIsLeftAlone", "publickey,keyboard-interactive", true, true, {"password"}},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // Set before the authenticator is handed over, which is when the choice is made.
        context_->setPreferKeyboardInteractiveOverPassword(row.prefer);
        // The row with no list is later told of both methods and prefers keyboard-interactive, yet
        // sends just "password". A list that arrives after the handover does not change what was
        // queued.
        const std::string methods = row.methods ? row.methods : "keyboard-interactive,password";
        const auto prompt = std::make_shared<CountingPrompt>(PASSWORD);
        const std::shared_ptr<PasswordAuthenticator> password =
            row.subclass ? std::make_shared<OwnPassword>(prompt) : std::make_shared<PasswordAuthenticator>(prompt);
        if (row.methods) {
            ready(methods);
            auth_->addAuthentication(password, true);
        } else {
            // Here the authenticator is queued while "none" is still open, and the refusal of
            // "none" is what starts it.
            auth_->start();
            auth_->addAuthentication(password, false);
            ASSERT_TRUE(auth_->processMessage(failure(methods)));
        }
        // Each refusal starts the next queued request at once, on this thread.
        for (std::size_t i = 0; i < row.sent.size(); ++i) ASSERT_TRUE(auth_->processMessage(failure(methods)));
        auto expected = row.sent;
        expected.insert(expected.begin(), "none");
        // The full sequence is compared, so a method sent twice or in the wrong order fails too.
        EXPECT_EQ(methodsPosted(), expected);
        // Holds for the replaced password as well: its own request never went out, and it still
        // has to end as failed, or its owner would wait on it without end.
        EXPECT_TRUE(password->isDone());
        EXPECT_FALSE(password->isSuccess());
        EXPECT_FALSE(password->isCancelled());
        EXPECT_EQ(auth_->getCurrentAuthenticator(), nullptr);
    }
}

// The injected authenticator's outcome reaches the caller's password
// authenticator: a success and a partial success at once; a failure at once
// when the server offers no password, else only through the password's own
// answer.
TEST_F(PasswordAuthenticatorTest, InjectedAuthenticatorPassesItsOutcomeOn) {
    // A full success leaves an empty list of methods, a partial success the list the server still
    // wants, here "publickey", and a failure no list at all.
    const struct {
        const char* name;
        const char* methods;
        Bytes answer;         // to the keyboard-interactive request
        // False in the last row alone, where the server also offers "password" and the password's
        // own request is still to be decided.
        bool passwordDone;    // right after it
        bool passwordSuccess;
        std::optional<std::vector<std::string>> passwordMethods;
    } ROWS[] = {
        {"Success", "publickey,keyboard-interactive", success(), true, true, std::vector<std::string>{}},
        {"PartialSuccess", "publickey,keyboard-interactive", failure("publickey", 1), true, true,
         std::vector<std::string>{"publickey"}},
        {"FailureWithoutPassword", "publickey,keyboard-interactive", failure("publickey,keyboard-interactive"), true,
         false, std::nullopt},
        {"FailureWithPassword", "keyboard-interactive,password", failure("keyboard-interactive,password"), false,
         false, std::nullopt},
    };
    for (const auto& row : ROWS) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        ready(row.methods);
        const auto password = std::make_shared<PasswordAuthenticator>(std::make_shared<CountingPrompt>(PASSWORD));
        auth_->addAuthentication(password, true);
        // The password was handed over, but the current authenticator is another one. The cast
        // gives null if the password itself had been started.
        const auto injected =
            std::dynamic_pointer_cast<client::InjectedKeyboardInteractiveAuthenticator>(auth_->getCurrentAuthenticator());
        ASSERT_NE(injected, nullptr);
        EXPECT_EQ(injected->getPasswordAuthenticator(), password);
        ASSERT_TRUE(auth_->processMessage(infoRequest({{"Password: ", false}})));
        // "none", the keyboard-interactive request and its response. The password request has not
        // been sent at this point.
        ASSERT_TRUE(posted(3));
        EXPECT_EQ(responses(last()), std::vector<std::string>{PASSWORD});

        ASSERT_TRUE(auth_->processMessage(row.answer));
        EXPECT_TRUE(injected->isDone());
        EXPECT_EQ(password->isDone(), row.passwordDone);
        // In the first two rows the password counts as successful although no "password" request
        // was ever sent.
        EXPECT_EQ(password->isSuccess(), row.passwordSuccess);
        EXPECT_EQ(password->getMethods(), row.passwordMethods);
        if (!row.passwordDone) { // the password request follows, and decides
            // The refusal of the injected authenticator starts the password request at once, and
            // methodsPosted leaves the INFO_RESPONSE between them out.
            EXPECT_EQ(methodsPosted(), (std::vector<std::string>{"none", "keyboard-interactive", "password"}));
            ASSERT_TRUE(auth_->processMessage(success()));
            EXPECT_TRUE(password->isDone());
            EXPECT_TRUE(password->isSuccess());
        } else {
            // A password request after this point would be a fourth message.
            EXPECT_EQ(transport().postedCount(), 3u); // nothing runs after a settled password
        }
    }
}

// With the preference off the password goes alone; once refused, a
// keyboard-interactive authenticator over the same password signs in.
TEST_F(PasswordAuthenticatorTest, KeyboardInteractiveAfterRefusedPasswordWithPreferenceOff) {
    // Has to come before the password is handed over, or keyboard-interactive would be put in
    // front of it.
    context_->setPreferKeyboardInteractiveOverPassword(false);
    ready("keyboard-interactive,password");
    const auto prompt = std::make_shared<CountingPrompt>(PASSWORD);
    const auto password = std::make_shared<PasswordAuthenticator>(prompt);
    auth_->addAuthentication(password, true);
    // After this refusal nothing is queued, although the server still lists keyboard-interactive.
    // The caller has to add it.
    ASSERT_TRUE(auth_->processMessage(failure("keyboard-interactive,password")));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());

    // Built over a password authenticator that is already done and has failed. It serves here as
    // the source of the password, and its earlier outcome does not stand in the way.
    const auto fourth = std::make_shared<KeyboardInteractiveAuthenticator>(
        std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(password));
    auth_->addAuthentication(fourth, true);
    EXPECT_EQ(auth_->getCurrentAuthenticator(), fourth);
    ASSERT_TRUE(auth_->processMessage(infoRequest({{"Password: ", false}})));
    // "none", the password request, the keyboard-interactive request and the response.
    ASSERT_TRUE(posted(4));
    EXPECT_EQ(responses(last()), std::vector<std::string>{PASSWORD});
    ASSERT_TRUE(auth_->processMessage(success()));
    EXPECT_TRUE(fourth->isSuccess());
    EXPECT_EQ(methodsPosted(), (std::vector<std::string>{"none", "password", "keyboard-interactive"}));
    // Once for the password request and once for the hidden prompt: the password is asked for anew
    // and not kept from the first try.
    EXPECT_EQ(prompt->calls.load(), 2);
}

} // namespace
