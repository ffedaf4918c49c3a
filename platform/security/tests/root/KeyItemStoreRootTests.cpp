// The helper's key items in their root-only store.

#include "platform/foundation/Base64.hpp"
#include "platform/security/KeyItemStore.hpp"
#include "platform/security/SecKey.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;
using KeyClass = SecItem::KeyClass;
using KeyType = SecItem::KeyType;

struct KeyPair {
    std::shared_ptr<SecKey> privateKey;
    std::shared_ptr<SecKey> publicKey;
};

KeyPair makeRSA()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    unsigned char* priv = nullptr;
    unsigned char* pub = nullptr;
    int privLength = i2d_PrivateKey(key, &priv);
    int pubLength = i2d_PublicKey(key, &pub);
    KeyPair pair{SecKey::createWithData({priv, static_cast<std::size_t>(privLength)}, KeyType::rsa, KeyClass::privateKey),
                 SecKey::createWithData({pub, static_cast<std::size_t>(pubLength)}, KeyType::rsa, KeyClass::publicKey)};
    OPENSSL_free(priv);
    OPENSSL_free(pub);
    EVP_PKEY_free(key);
    return pair;
}

SecItem::Query keyQuery(std::shared_ptr<const SecKey> key = nullptr)
{
    SecItem::Query q;
    q.itemClass = SecItem::Class::key;
    q.valueRef = std::move(key);
    return q;
}

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeyItemStoreRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the key store opens only for root";
        char pattern[] = "/tmp/keystore-test.XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("TAMBERLYN_SYSTEM_DIR");
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }
    fs::path folder() const { return root_ / "system" / "keychain"; }
    fs::path file() const { return folder() / "items.plist"; }

    fs::path root_;
};

TEST_F(KeyItemStoreRootTest, KeysAreAddedFoundByValueAndRemoved)
{
    static const KeyPair pair = makeRSA();
    EXPECT_EQ(SecItem::copyMatching(keyQuery(pair.privateKey), nullptr), errSecItemNotFound);
    EXPECT_FALSE(fs::exists(folder())) << "a read makes no store";

    ASSERT_EQ(SecItem::add(keyQuery(pair.privateKey)), errSecSuccess);
    EXPECT_EQ(SecItem::add(keyQuery(pair.privateKey)), errSecDuplicateItem);
    // The public half shares the label but is an item of its own.
    ASSERT_EQ(SecItem::add(keyQuery(pair.publicKey)), errSecSuccess);

    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // Found by value with a key object made anew from the same bytes.
    auto again = SecKey::createWithData(pair.privateKey->externalRepresentation(), KeyType::rsa, KeyClass::privateKey);
    SecItem::Query search = keyQuery(again);
    search.keyClass = KeyClass::privateKey;
    search.keyType = KeyType::rsa;
    search.returnAttributes = true;
    search.returnRef = true;
    SecItem::Result found;
    ASSERT_EQ(SecItem::copyMatching(search, &found), errSecSuccess);
    ASSERT_TRUE(found.attributes);
    EXPECT_EQ(found.attributes->keyClass, KeyClass::privateKey);
    EXPECT_EQ(found.attributes->applicationLabel, pair.privateKey->applicationLabel());
    EXPECT_EQ(found.keySizeInBits, 2048);
    ASSERT_NE(found.ref, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(found.ref->openSSLKey(), pair.privateKey->openSSLKey()), 1);

    // Another key of the same class and type is not found.
    static const KeyPair other = makeRSA();
    EXPECT_EQ(SecItem::copyMatching(keyQuery(other.privateKey), nullptr), errSecItemNotFound);
    EXPECT_EQ(SecItem::remove(keyQuery(other.privateKey)), errSecItemNotFound);

    SecItem::Query removePrivate = keyQuery(pair.privateKey);
    removePrivate.keyClass = KeyClass::privateKey;
    ASSERT_EQ(SecItem::remove(removePrivate), errSecSuccess);
    EXPECT_EQ(SecItem::copyMatching(removePrivate, nullptr), errSecItemNotFound);
    EXPECT_EQ(SecItem::copyMatching(keyQuery(pair.publicKey), nullptr), errSecSuccess);
    // The private key's bytes are gone from the file with it.
    std::string text = fileText(file());
    EXPECT_EQ(text.find("private"), std::string::npos) << text;

    SecItem::Changes changes;
    changes.valueData = Data{1, 2, 3};
    EXPECT_EQ(SecItem::update(keyQuery(pair.publicKey), changes), errSecParam);
    SecItem::Query withAccount = keyQuery(pair.publicKey);
    withAccount.account = "x";
    EXPECT_EQ(SecItem::copyMatching(withAccount, nullptr), errSecParam);
}

TEST_F(KeyItemStoreRootTest, LooseOrForeignStoreIsRefusedAndLeftAsItIs)
{
    static const KeyPair pair = makeRSA();
    ASSERT_EQ(SecItem::add(keyQuery(pair.publicKey)), errSecSuccess);
    const std::string before = fileText(file());
    struct {
        const char* name;
        std::function<void()> loosen;
        std::function<void()> restore;
    } cases[] = {
        {"file readable by others", [&] { ::chmod(file().c_str(), 0644); }, [&] { ::chmod(file().c_str(), 0600); }},
        {"file of another user", [&] { ::chown(file().c_str(), 65534, 65534); }, [&] { ::chown(file().c_str(), 0, 0); }},
        {"folder open to others", [&] { ::chmod(folder().c_str(), 0755); }, [&] { ::chmod(folder().c_str(), 0700); }},
        {"folder of another user", [&] { ::chown(folder().c_str(), 65534, 65534); }, [&] { ::chown(folder().c_str(), 0, 0); }},
        {"file is a link",
         [&] {
             fs::rename(file(), folder() / "real.plist");
             fs::create_symlink(folder() / "real.plist", file());
         },
         [&] {
             fs::remove(file());
             fs::rename(folder() / "real.plist", file());
         }},
        {"file is not a store",
         [&] {
             fs::rename(file(), folder() / "saved.plist");
             std::ofstream(file()) << "not a store";
             ::chmod(file().c_str(), 0600);
         },
         [&] { fs::rename(folder() / "saved.plist", file()); }},
    };
    static const KeyPair other = makeRSA();
    const std::string logName = (root_ / "stderr.log").string();
    int logFd = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    std::fflush(stderr);
    int savedStderr = ::dup(2);
    ::dup2(logFd, 2);
    ::close(logFd);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.loosen();
        std::string loosened = fs::is_symlink(file()) ? "" : fileText(file());
        EXPECT_EQ(SecItem::copyMatching(keyQuery(pair.publicKey), nullptr), errSecNotAvailable);
        EXPECT_EQ(SecItem::add(keyQuery(other.publicKey)), errSecNotAvailable);
        EXPECT_EQ(SecItem::remove(keyQuery(pair.publicKey)), errSecNotAvailable);
        if (!fs::is_symlink(file())) {
            EXPECT_EQ(fileText(file()), loosened);
        }
        c.restore();
        EXPECT_EQ(SecItem::copyMatching(keyQuery(pair.publicKey), nullptr), errSecSuccess);
    }
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    EXPECT_EQ(fileText(file()), before);
    // The refusals are logged, but never with what the store holds.
    std::string logged = fileText(logName);
    EXPECT_NE(logged.find("refused"), std::string::npos);
    for (const auto& key : {pair.publicKey, other.publicKey}) {
        std::string raw(key->externalRepresentation().begin(), key->externalRepresentation().end());
        EXPECT_EQ(logged.find(raw.substr(0, 16)), std::string::npos);
        EXPECT_EQ(logged.find(base64Encode(key->externalRepresentation()).substr(0, 16)), std::string::npos);
    }
}

TEST_F(KeyItemStoreRootTest, StoreIsNotAvailableToOtherUsers)
{
    static const KeyPair pair = makeRSA();
    ASSERT_EQ(SecItem::add(keyQuery(pair.publicKey)), errSecSuccess);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setresuid(65534, 65534, 0) != 0)
            ::_exit(2);
        bool refused = SecItem::copyMatching(keyQuery(pair.publicKey), nullptr) == errSecNotAvailable &&
                       SecItem::add(keyQuery(pair.privateKey)) == errSecNotAvailable;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace platform
