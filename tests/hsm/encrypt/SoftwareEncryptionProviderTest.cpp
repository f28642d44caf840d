/*
 * Runs the encryption provider against real directories: it creates a PKCS#12 store, reopens it
 * through further providers, and is refused for wrong passwords, damaged stores and a disabled
 * configuration. Tests build providers, call init() and pass envelopes from encrypt to decrypt,
 * often between two instances, so that the key has to come from the store file and not from
 * memory. Some checks bypass the provider: openssl and keytool read the store, and gcmOpen
 * decrypts an envelope by hand. The last two tests race several first uses of one empty directory,
 * by threads and by processes, and expect a single shared key.
 */
#include "hsm/encrypt/SoftwareEncryptionProvider.hpp"

#include "common/util/Base64.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/Errors.hpp"
#include "hsm/crypto/SelfSignedCertificateGenerator.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using common::util::IllegalArgumentException;
using common::util::IllegalStateException;
using hsm::crypto::SelfSignedCertificateGenerator;
using hsm::encrypt::SoftwareEncryptionProvider;
using testsupport::runCommand;
using testsupport::ScratchDirectory;

constexpr const char* PASSWORD = "Store-Passw0rd";

// Leaves init() to the caller, so that a test can also expect it to throw. A provider whose init()
// failed or was not reached must not be used for encrypting or decrypting.
SoftwareEncryptionProvider providerFor(const fs::path& directory, const std::string& password = PASSWORD) {
    return SoftwareEncryptionProvider::Builder().baseDirectory(directory).password(password).build();
}

// The result goes into shell command lines, where a space in the scratch path would otherwise
// split the argument. The path itself must not contain a single quote, which would end the quoting
// early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file's 0100600 becomes 0600. When stat fails, the zeroed struct makes the result 0 after
// the failure is recorded.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists one level, dot files included, so comparing the result with an exact set also catches
// leftover temporary files.
std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// AES-256-GCM decryption written out here, apart from the provider's own.
std::string gcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> sealed) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM output is as long as its ciphertext, so the sealed size, which also counts the tag,
    // leaves 16 bytes to spare.
    std::vector<uint8_t> out(sealed.size());
    int n = 0, tail = 0;
    // The sealed bytes are the ciphertext followed by the 16-byte tag; anything shorter than 16
    // bytes breaks the precondition of last().
    const auto tag = sealed.last(16);
    // No IV length is set, so OpenSSL takes its GCM default of 12 bytes. It reads 32 key bytes and
    // 12 IV bytes through the raw pointers without seeing the span sizes, so callers must pass
    // exactly those lengths.
    EXPECT_TRUE(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()));
    EXPECT_TRUE(EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(sealed.size() - 16)));
    // The tag has to be in place before the final call, which compares it and returns 1 only on a
    // match. The cast is needed because the control function takes a non-const pointer.
    EXPECT_TRUE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data())));
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
    return {out.begin(), out.begin() + n + tail};
}

TEST(SoftwareEncryptionProviderTest, CreatesThePrivateStoreAndASecondProviderReadsIt) {
    ScratchDirectory scratch;
    const fs::path directory = scratch / "home/.torvane-mcp/server";
    auto first = providerFor(directory);
    first.init();
    const fs::path store = directory / "torvane-mcp-hsm.p12";
    EXPECT_EQ(first.keyStorePath(), store);
    EXPECT_EQ(modeOf(store), 0600u);
    EXPECT_EQ(modeOf(directory), 0700u);
    // The intermediate directory did not exist either, so this shows that parents made on the way
    // are private too, not just the last one.
    EXPECT_EQ(modeOf(scratch / "home"), 0700u);
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"torvane-mcp-hsm.p12", ".lock"}));
    const std::string sealed = first.encrypt("refresh-token-1");
    // Taken after an encryption and compared at the end: saving a PKCS#12 store again would draw
    // new salts and change its bytes, so equality shows that the second init() only read the file.
    const auto before = testsupport::readFile(store);

    auto second = providerFor(directory);
    second.init();
    EXPECT_EQ(second.decrypt(sealed), "refresh-token-1");
    // The opposite direction, from the second provider to the first, which has held its key since
    // before the second one started.
    EXPECT_EQ(first.decrypt(second.encrypt("both ways")), "both ways");
    EXPECT_EQ(testsupport::readFile(store), before);
}

TEST(SoftwareEncryptionProviderTest, SubDirectoryAndNamesComeFromTheBuilder) {
    ScratchDirectory scratch;
    auto provider = SoftwareEncryptionProvider::Builder()
                        .baseDirectory(scratch.path())
                        .subDirectory("keys/hsm")
                        .keyStoreFileName("other.p12")
                        .alias("another-alias")
                        .password(PASSWORD)
                        .keySize(3072)
                        .build();
    provider.init();
    EXPECT_EQ(provider.keyStorePath(), scratch / "keys/hsm/other.p12");
    const auto envelope = common::util::Base64::decodeStrict(provider.encrypt("x"));
    // The first two bytes give the wrapped key's length, high byte first: 3072 / 8 = 384 = 0x0180.
    // A 2048-bit key would give 256 = 0x0100, so the second byte tells the two sizes apart.
    EXPECT_EQ(envelope[0], 0x01);
    EXPECT_EQ(envelope[1], 0x80); // 384 bytes: a 3072-bit key
    // The alias is kept in the store as the friendlyName attribute. Standard error is merged in
    // because openssl prints part of the -info details there.
    const auto info = runCommand("openssl pkcs12 -info -nokeys -passin pass:" + std::string(PASSWORD) +
                                 " -in " + quoted(provider.keyStorePath()) + " 2>&1");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("friendlyName: another-alias"), std::string::npos) << *info;
}

TEST(SoftwareEncryptionProviderTest, IndependentToolsReadTheStoreAndUnwrapItsKeys) {
    ScratchDirectory scratch;
    auto provider = providerFor(scratch.path());
    provider.init();
    const fs::path store = provider.keyStorePath();
    const std::string pass = std::string(" -passin pass:") + PASSWORD + " ";

    const auto info = runCommand("openssl pkcs12 -info -nokeys" + pass + "-in " + quoted(store) + " 2>&1");
    ASSERT_TRUE(info.has_value()) << "openssl pkcs12 could not read the store";
    EXPECT_NE(info->find("friendlyName: torvane-mcp"), std::string::npos) << *info;
    // A shrouded key bag is an encrypted one, so this shows that the private key is not stored in
    // the clear.
    EXPECT_NE(info->find("Shrouded Keybag"), std::string::npos) << *info;

    const auto listing = runCommand("keytool -list -storetype PKCS12 -keystore " + quoted(store) + " -storepass " +
                                    PASSWORD + " 2>&1");
    ASSERT_TRUE(listing.has_value()) << "keytool could not read the store";
    EXPECT_NE(listing->find("Your keystore contains 1 entry"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("torvane-mcp,"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("PrivateKeyEntry"), std::string::npos) << *listing;

    ASSERT_TRUE(runCommand("openssl pkcs12 -nokeys -clcerts" + pass + "-in " + quoted(store) + " -out " +
                           quoted(scratch / "cert.pem")));
    const auto text = runCommand("openssl x509 -noout -text -in " + quoted(scratch / "cert.pem"));
    ASSERT_TRUE(text.has_value());
    // These strings follow the layout of openssl's text output, including the spaces around the
    // equals sign, so a tool that prints names differently fails here with a sound certificate.
    for (const char* field : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                              "Issuer: CN = Velmora Software Encryption", "Subject: CN = Velmora Software Encryption",
                              "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)"})
        EXPECT_NE(text->find(field), std::string::npos) << field << "\n" << *text;
    // Version 3 permits extensions but does not require them; the certificate is expected to carry
    // none.
    EXPECT_EQ(text->find("X509v3 extensions"), std::string::npos) << *text;

    // The key exported from the store unwraps a data key with the same OAEP parameters.
    ASSERT_TRUE(runCommand("openssl pkcs12 -nocerts -nodes" + pass + "-in " + quoted(store) + " -out " +
                           quoted(scratch / "key.pem")));
    const std::string plaintext = "device access token";
    const auto envelope = common::util::Base64::decodeStrict(provider.encrypt(plaintext));
    const std::span<const uint8_t> all(envelope);
    // With a 2048-bit key the envelope is 3 leading bytes, 256 bytes of wrapped key (3 to 258), a
    // 12-byte IV (259 to 270), then ciphertext and tag from 271. The 19-character text here makes
    // 271 + 19 + 16 = 306 bytes.
    testsupport::writeFile(scratch / "wrapped.bin", std::vector<uint8_t>(all.begin() + 3, all.begin() + 259));
    // OAEP uses two digests, SHA-256 for the label and SHA-1 inside MGF1. The second has to be
    // named, since openssl otherwise reuses the first, which is the case refused at the end of
    // this test.
    ASSERT_TRUE(runCommand("openssl pkeyutl -decrypt -inkey " + quoted(scratch / "key.pem") + " -in " +
                           quoted(scratch / "wrapped.bin") + " -out " + quoted(scratch / "datakey.bin") +
                           " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1"));
    const auto dataKey = testsupport::readFile(scratch / "datakey.bin");
    // Asserted rather than expected, because gcmOpen would read 32 bytes from a shorter buffer.
    ASSERT_EQ(dataKey.size(), 32u);
    EXPECT_EQ(gcmOpen(dataKey, all.subspan(259, 12), all.subspan(271)), plaintext);

    // And OAEP with MGF1 over SHA-256, the library's default, does not.
    EXPECT_FALSE(runCommand("openssl pkeyutl -decrypt -inkey " + quoted(scratch / "key.pem") + " -in " +
                            quoted(scratch / "wrapped.bin") + " -out " + quoted(scratch / "other.bin") +
                            " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 2>/dev/null"));
}

TEST(SoftwareEncryptionProviderTest, AWrongPasswordFailsAndLeavesTheStoreAlone) {
    ScratchDirectory scratch;
    auto provider = providerFor(scratch.path());
    provider.init();
    const std::string sealed = provider.encrypt("kept");
    const auto before = testsupport::readFile(provider.keyStorePath());
    const auto namesBefore = namesIn(scratch.path());

    // One candidate differs in the case of its first letter and another by a trailing space, so a
    // password that was trimmed or compared without regard to case would be let in here.
    for (const char* wrong : {"store-passw0rd", "", "Store-Passw0rd "}) {
        SCOPED_TRACE(wrong);
        auto other = providerFor(scratch.path(), wrong);
        EXPECT_THROW(other.init(), common::util::IOException);
        // A failed init() leaves the provider without a key, and decrypt then reports the state
        // rather than trying the envelope.
        EXPECT_THROW(other.decrypt(sealed), IllegalStateException);
    }
    EXPECT_EQ(testsupport::readFile(provider.keyStorePath()), before);
    // No new name may appear after the failed attempts, such as a replacement store or a backup
    // copy.
    EXPECT_EQ(namesIn(scratch.path()), namesBefore);
    auto again = providerFor(scratch.path());
    again.init();
    EXPECT_EQ(again.decrypt(sealed), "kept");
}

TEST(SoftwareEncryptionProviderTest, RefusesDamagedStoresAndMissingEntries) {
    ScratchDirectory scratch;
    auto keyPair = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    auto certificate = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        *keyPair, SelfSignedCertificateGenerator::COMMON_NAME, SelfSignedCertificateGenerator::SIGNATURE_ALGORITHM);
    // Serialises a store under the file name a default provider looks for, so that init() finds it
    // and does not create its own.
    const auto write = [&](const fs::path& directory, PKCS12* store) {
        fs::create_directories(directory);
        // The first call, without a buffer, returns the encoded length. The second moves the
        // pointer it is given past the written bytes, hence the separate variable out in place of
        // the vector's own pointer.
        std::vector<uint8_t> bytes(static_cast<std::size_t>(i2d_PKCS12(store, nullptr)));
        unsigned char* out = bytes.data();
        i2d_PKCS12(store, &out);
        testsupport::writeFile(directory / "torvane-mcp-hsm.p12", bytes);
    };
    {
        // Well formed and under the right password, so that the alias is the sole reason for the
        // refusal.
        auto otherAlias =
            SelfSignedCertificateGenerator::createPkcs12Keystore(*keyPair, *certificate, "someone-else", PASSWORD);
        write(scratch / "alias", otherAlias.get());
        // Here the alias matches but no certificate is passed. The zeros let OpenSSL choose its
        // default algorithms and iteration counts.
        hsm::crypto::Pkcs12Ptr keyOnly(PKCS12_create(PASSWORD, "torvane-mcp", keyPair.get(), nullptr, nullptr, 0, 0, 0, 0, 0));
        ASSERT_TRUE(keyOnly);
        write(scratch / "nocert", keyOnly.get());
        fs::create_directories(scratch / "damaged");
        testsupport::writeFile(scratch / "damaged/torvane-mcp-hsm.p12", std::string("not a key store"));
    }
    // A null message marks the case that must end in an IOException; the others must end in an
    // IllegalStateException with exactly this text.
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"alias", "Software encryption key missing from keystore."},
        {"nocert", "Software encryption certificate missing from keystore."},
        {"damaged", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = testsupport::readFile(scratch / c.name / "torvane-mcp-hsm.p12");
        auto provider = providerFor(scratch / c.name);
        try {
            provider.init();
            ADD_FAILURE() << "initialised";
        } catch (const IllegalStateException& e) {
            // Stops the test when the damaged store raises the wrong exception type, before the
            // null message reaches the string comparison.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        } catch (const common::util::IOException& e) {
            EXPECT_EQ(c.message, nullptr) << e.what();
        }
        // Compared by bytes because an unusable store must be reported and not replaced: a new key
        // would make older envelopes unreadable.
        EXPECT_EQ(testsupport::readFile(scratch / c.name / "torvane-mcp-hsm.p12"), before);
    }
}

TEST(SoftwareEncryptionProviderTest, ADisabledProviderRefusesToStart) {
    ScratchDirectory scratch;
    auto provider =
        SoftwareEncryptionProvider::Builder().baseDirectory(scratch / "never").password(PASSWORD).enabled(false).build();
    try {
        provider.init();
        FAIL() << "initialised";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Software encryption disabled.");
    }
    // The refusal comes before anything is written, so not even the base directory appears.
    EXPECT_FALSE(fs::exists(scratch / "never"));
    EXPECT_THROW(provider.encrypt("x"), IllegalStateException);
}

TEST(SoftwareEncryptionProviderTest, ThreadsStartingOneEmptyDirectoryShareOneKey) {
    ScratchDirectory scratch;
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<std::string> sealed(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own provider, which leaves the directory as what they share and
            // makes them settle on one key through it.
            auto provider = providerFor(scratch / "server");
            provider.init();
            sealed[i] = provider.encrypt("thread " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    auto reader = providerFor(scratch / "server");
    reader.init();
    // One reader must open all three envelopes. Had two threads each kept a key of their own, at
    // least one envelope would fail to decrypt.
    for (std::size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(reader.decrypt(sealed[i]), "thread " + std::to_string(i));
    EXPECT_EQ(namesIn(scratch / "server"), (std::set<std::string>{"torvane-mcp-hsm.p12", ".lock"}));
}

// Runs the helper with its stdin on the read end of go and its stdout to a file.
pid_t startHelper(int go, const fs::path& output, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 does not inherit close-on-exec, so the helper keeps it as standard
    // input while the pipe's original descriptors close when it starts.
    posix_spawn_file_actions_adddup2(&actions, go, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    std::string program = KEYSTORE_INIT_HELPER;
    argv.push_back(program.data());
    // posix_spawn wants writable char pointers, so the arguments are copied. The vector is
    // complete before pointers are taken, as growing it could move the strings, and it outlives
    // the call.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, and pid has no dependable
    // value after a failure; -1 tells the caller to leave it out.
    return rc == 0 ? pid : -1;
}

TEST(SoftwareEncryptionProviderTest, TwoProcessesStartingOneEmptyDirectoryEndWithOneStore) {
    ScratchDirectory scratch;
    const fs::path directory = scratch / "server";
    int go[2];
    // Close-on-exec keeps the helpers from inheriting spare pipe ends, above all the write end,
    // which would prevent end of file from being seen.
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = startHelper(go[0], scratch / ("out" + std::to_string(i)),
                                      {directory.string(), PASSWORD, "process " + std::to_string(i)});
        if (pid > 0) pids.push_back(pid);
    }
    ::close(go[0]);
    // Both are waiting on the pipe: one byte each lets them go at the same moment.
    EXPECT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    // Waits for whatever was started before the count is asserted, so a helper that did start is
    // reaped even if the other did not.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(pids.size(), 2u);

    auto reader = providerFor(directory);
    reader.init();
    for (int i = 0; i < 2; ++i) {
        auto out = testsupport::readFile(scratch / ("out" + std::to_string(i)));
        // The helper ends its output with a newline that is not part of the envelope, so it is
        // removed before decrypting.
        std::string stored(out.begin(), out.end());
        while (!stored.empty() && stored.back() == '\n') stored.pop_back();
        EXPECT_EQ(reader.decrypt(stored), "process " + std::to_string(i));
    }
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"torvane-mcp-hsm.p12", ".lock"}));
}

} // namespace
