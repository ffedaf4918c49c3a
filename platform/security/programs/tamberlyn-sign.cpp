// Signs programs with the build's Ed25519 key and checks signatures.
//
//   tamberlyn-sign keygen <key.pem> <anchor.pem>
//       makes the key unless it exists, and writes its public half (the anchor)
//   tamberlyn-sign sign <key.pem> <program> --identifier <id> --team <team>
//                  [--info <Info.plist>] [--entitlements <plist>] [--version <v>]
//       writes <program>.signature
//   tamberlyn-sign verify <program> [--anchor <anchor.pem>]... [--requirement <text>]
//       checks against the given anchors, or the installed ones

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SigningKey.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::cerr << "usage: tamberlyn-sign keygen <key.pem> <anchor.pem>\n"
                 "       tamberlyn-sign sign <key.pem> <program> --identifier <id> --team <team> [--info <plist>]"
                 " [--entitlements <plist>] [--version <v>]\n"
                 "       tamberlyn-sign verify <program> [--anchor <pem>]... [--requirement <text>]\n";
    return 2;
}

// Options after the positional arguments; each takes one value and may repeat.
std::optional<std::multimap<std::string, std::string>> options(int argc, char** argv, int first)
{
    std::multimap<std::string, std::string> out;
    for (int i = first; i < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) return std::nullopt;
        out.emplace(name.substr(2), argv[i + 1]);
    }
    return out;
}

std::optional<std::string> option(const std::multimap<std::string, std::string>& all, const std::string& name)
{
    auto it = all.find(name);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

platform::PropertyList::Dictionary dictionaryFile(const std::string& path)
{
    auto value = platform::PropertyListSerialization::readFile(path);
    if (!value.isDictionary()) throw platform::PropertyListError(path + " is not a dictionary");
    return *value.asDictionary();
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw platform::SigningKeyError("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int keygen(const std::filesystem::path& keyPath, const std::filesystem::path& anchorPath)
{
    std::error_code error;
    if (!std::filesystem::exists(keyPath, error)) {
        std::filesystem::create_directories(keyPath.parent_path(), error);
        platform::SigningKey::generate().writePEMFile(keyPath);
    }
    auto key = platform::SigningKey::fromPEMFile(keyPath);
    std::filesystem::create_directories(anchorPath.parent_path(), error);
    const std::string pem = key.publicKeyPEM();
    std::string why;
    if (!platform::writeFileAtomically(anchorPath, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()),
                                       0644, &why))
        throw platform::SigningKeyError("cannot write " + anchorPath.string() + ": " + why);
    return 0;
}

int sign(int argc, char** argv)
{
    if (argc < 4) return usage();
    auto all = options(argc, argv, 4);
    if (!all) return usage();
    auto identifier = option(*all, "identifier");
    auto team = option(*all, "team");
    if (!identifier || !team) return usage();
    platform::PropertyList::Dictionary info, entitlements;
    if (auto path = option(*all, "info")) info = dictionaryFile(*path);
    if (auto path = option(*all, "entitlements")) entitlements = dictionaryFile(*path);
    auto key = platform::SigningKey::fromPEMFile(argv[2]);
    platform::CodeSignature::sign(argv[3], key, *identifier, *team, std::move(info), std::move(entitlements),
                                  option(*all, "version"));
    return 0;
}

int verify(int argc, char** argv)
{
    if (argc < 3) return usage();
    auto all = options(argc, argv, 3);
    if (!all) return usage();
    std::filesystem::path program = argv[2];
    auto digest = platform::sha256OfFile(program);
    if (!digest) {
        std::cerr << "cannot read " << program << "\n";
        return 1;
    }
    auto signature = platform::CodeSignature::readFile(platform::CodeSignature::pathFor(program));
    std::vector<std::string> pems;
    for (auto [it, end] = all->equal_range("anchor"); it != end; ++it) pems.push_back(readText(it->second));
    auto anchors = pems.empty() ? platform::AnchorKeys::installed() : platform::AnchorKeys::fromPEM(pems);
    if (!signature.verify(anchors, *digest)) {
        std::cerr << program.string() << ": signature does not verify\n";
        return 1;
    }
    if (auto text = option(*all, "requirement")) {
        auto requirement = platform::SecRequirement::parse(*text);
        if (!requirement) {
            std::cerr << "invalid requirement\n";
            return 2;
        }
        if (!requirement->isSatisfiedBy(signature, true)) {
            std::cerr << program.string() << ": requirement not satisfied\n";
            return 1;
        }
    }
    std::cout << program.string() << ": valid, identifier " << signature.identifier << ", team " << signature.team
              << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    std::string command = argv[1];
    try {
        if (command == "keygen" && argc == 4) return keygen(argv[2], argv[3]);
        if (command == "sign") return sign(argc, argv);
        if (command == "verify") return verify(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tamberlyn-sign: " << error.what() << "\n";
        return 1;
    }
    return usage();
}
