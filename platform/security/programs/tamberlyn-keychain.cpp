// The user's identities in the keychain, from the command line.
//
//   tamberlyn-keychain import-identity FILE.p12
//       asks the file's password (on the terminal without echo, or one line of standard input
//       when that is not a terminal) and stores its certificate chain and private key
//   tamberlyn-keychain delete-identity SHA256
//       removes the identity whose certificate has that SHA-256 (hex)

#include "platform/security/SecItem.hpp"
#include "platform/security/SecItemIdentity.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    std::cerr << "usage: tamberlyn-keychain import-identity FILE.p12\n"
                 "       tamberlyn-keychain delete-identity SHA256\n";
    return 2;
}

// Wipes what it holds when it goes.
struct Secret {
    std::string text;
    ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
};

bool readPassword(Secret& password)
{
    bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::cerr << "Password for the PKCS#12 file: " << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool read = static_cast<bool>(std::getline(std::cin, password.text));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    return read || !password.text.empty();
}

platform::Data derOf(X509* certificate)
{
    unsigned char* out = nullptr;
    int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return {};
    platform::Data der(out, out + length);
    OPENSSL_free(out);
    return der;
}

platform::Data pkcs8Of(EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info)
        return {};
    unsigned char* out = nullptr;
    int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0)
        return {};
    platform::Data der(out, out + length);
    OPENSSL_clear_free(out, static_cast<std::size_t>(length));
    return der;
}

const char* describe(platform::OSStatus status)
{
    switch (status) {
    case platform::errSecDuplicateItem:
        return "the identity is in the keychain already";
    case platform::errSecItemNotFound:
        return "no such identity in the keychain";
    case platform::errSecNotAvailable:
        return "no Secret Service on the session bus";
    case platform::errSecInteractionNotAllowed:
        return "the keychain stayed locked";
    default:
        return "the keychain refused the item";
    }
}

int importIdentity(const char* file)
{
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file, "rb"), std::fclose);
    if (!in) {
        std::cerr << "tamberlyn-keychain: cannot read " << file << "\n";
        return 1;
    }
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(d2i_PKCS12_fp(in.get(), nullptr), PKCS12_free);
    if (!p12) {
        std::cerr << "tamberlyn-keychain: " << file << " is not a PKCS#12 file\n";
        return 1;
    }
    Secret password;
    if (!readPassword(password)) {
        std::cerr << "tamberlyn-keychain: no password given\n";
        return 1;
    }
    EVP_PKEY* key = nullptr;
    X509* leaf = nullptr;
    STACK_OF(X509)* extra = nullptr;
    bool parsed = PKCS12_parse(p12.get(), password.text.c_str(), &key, &leaf, &extra) == 1;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keyOwner(key, EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> leafOwner(leaf, X509_free);
    auto freeStack = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
    std::unique_ptr<STACK_OF(X509), decltype(freeStack)> extraOwner(extra, freeStack);
    if (!parsed) {
        std::cerr << "tamberlyn-keychain: wrong password, or " << file << " cannot be read\n";
        return 1;
    }
    if (!key || !leaf) {
        std::cerr << "tamberlyn-keychain: " << file << " holds no certificate with its private key\n";
        return 1;
    }
    if (X509_check_private_key(leaf, key) != 1) {
        std::cerr << "tamberlyn-keychain: the certificate and the key in " << file << " do not belong together\n";
        return 1;
    }

    platform::SecItem::Query item;
    item.itemClass = platform::SecItem::Class::identity;
    item.certificateChain = std::vector<platform::Data>{derOf(leaf)};
    for (int i = 0; extra && i < sk_X509_num(extra); ++i)
        item.certificateChain->push_back(derOf(sk_X509_value(extra, i)));
    item.valueData = pkcs8Of(key);
    platform::OSStatus status = platform::SecItem::add(item);
    std::fill(item.valueData->begin(), item.valueData->end(), 0);
    if (status != platform::errSecSuccess) {
        std::cerr << "tamberlyn-keychain: " << describe(status) << "\n";
        return 1;
    }
    std::cout << platform::detail::sha256Hex(item.certificateChain->front()) << "\n";
    return 0;
}

int deleteIdentity(std::string hash)
{
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return std::toupper(c); });
    hash.erase(std::remove(hash.begin(), hash.end(), ':'), hash.end());
    bool hex = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hex) {
        std::cerr << "tamberlyn-keychain: " << hash << " is not a SHA-256 in hex\n";
        return 1;
    }
    platform::SecItem::Query item;
    item.itemClass = platform::SecItem::Class::identity;
    item.certificateHash = hash;
    platform::OSStatus status = platform::SecItem::remove(item);
    if (status != platform::errSecSuccess) {
        std::cerr << "tamberlyn-keychain: " << describe(status) << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return usage();
    std::string command = argv[1];
    if (command == "import-identity")
        return importIdentity(argv[2]);
    if (command == "delete-identity")
        return deleteIdentity(argv[2]);
    return usage();
}
