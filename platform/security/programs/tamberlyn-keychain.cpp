// The user's identities in the keychain, from the command line.
//
//   tamberlyn-keychain import-identity FILE.p12
//       asks the file's password (on the terminal without echo, or one line of standard input
//       when that is not a terminal) and stores its certificate chain and private key
//   tamberlyn-keychain delete-identity SHA256
//       removes the identity whose certificate has that SHA-256 (hex)

#include "platform/security/SecItem.hpp"
#include "platform/security/SecItemIdentity.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <variant>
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

// Larger files are no identity a user exported; reading them whole would only cost memory.
constexpr std::size_t maximumFileSize = 1 << 20;

int importIdentity(const char* file)
{
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file, "rb"), std::fclose);
    if (!in) {
        std::cerr << "tamberlyn-keychain: cannot read " << file << "\n";
        return 1;
    }
    platform::Data bytes(maximumFileSize + 1);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in.get()));
    if (std::ferror(in.get())) {
        std::cerr << "tamberlyn-keychain: cannot read " << file << "\n";
        return 1;
    }
    if (bytes.size() > maximumFileSize || !platform::detail::isPKCS12(bytes)) {
        std::cerr << "tamberlyn-keychain: " << file << " is not a PKCS#12 file\n";
        return 1;
    }
    Secret password;
    if (!readPassword(password)) {
        std::cerr << "tamberlyn-keychain: no password given\n";
        return 1;
    }
    auto read = platform::detail::identityFromPKCS12(bytes, password.text);
    if (auto* refusal = std::get_if<platform::detail::PKCS12Refusal>(&read)) {
        switch (*refusal) {
        case platform::detail::PKCS12Refusal::notPKCS12:
            std::cerr << "tamberlyn-keychain: " << file << " is not a PKCS#12 file\n";
            break;
        case platform::detail::PKCS12Refusal::unreadable:
            std::cerr << "tamberlyn-keychain: wrong password, or " << file << " cannot be read\n";
            break;
        case platform::detail::PKCS12Refusal::noIdentity:
            std::cerr << "tamberlyn-keychain: " << file << " holds no certificate with its private key\n";
            break;
        case platform::detail::PKCS12Refusal::keyMismatch:
            std::cerr << "tamberlyn-keychain: the certificate and the key in " << file << " do not belong together\n";
            break;
        case platform::detail::PKCS12Refusal::tooCostly:
            std::cerr << "tamberlyn-keychain: " << file << " asks for more key-derivation rounds than any real file\n";
            break;
        }
        return 1;
    }
    auto& identity = std::get<platform::SecItem::Identity>(read);

    platform::SecItem::Query item;
    item.itemClass = platform::SecItem::Class::identity;
    item.certificateChain = std::move(identity.certificateChain);
    item.valueData = std::move(identity.privateKey);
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
