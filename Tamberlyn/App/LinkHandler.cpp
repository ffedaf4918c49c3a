#include "Tamberlyn/App/LinkHandler.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view scheme = "tamberlyn://";

// Keeps empty parts, so "a//b" gives "a", "", "b", and empty text gives one empty part. The result
// is therefore never empty, and joined over all its parts restores the text exactly, which the
// signature check relies on.
std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

std::string joined(const std::vector<std::string>& parts, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += '/';
        text += parts[i];
    }
    return text;
}

LinkCommand failed(std::string line)
{
    LinkCommand command;
    command.kind = LinkCommand::Kind::error;
    command.error = std::move(line);
    return command;
}

// Returns nothing for a missing, non-regular or unreadable file, but an empty string for an empty
// one. The error_code overload keeps a failing file check from throwing.
std::optional<std::string> readText(const fs::path& file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Expects the command's parts followed by the signature as the last one. Everything up to the
// digest check returns an error line for the log; after it, a command of unknown or incomplete
// form gives a default LinkCommand without an error.
LinkCommand readSignedLink(std::vector<std::string> parts, const LinkContext& context)
{
    if (parts.size() < 3) return failed("Link error: Invalid length");
    std::optional<corvantis::Data> signature;
    if (auto text = platform::percentDecode(parts.back())) signature = corvantis::fromBase64URLSafeEncoded(*text);
    if (!signature) return failed("Link error: could not b64decode the signature");
    // The signature doesn't cover itself: "launch-explicit/disconnect/Office/SIG" is checked over
    // "launch-explicit/disconnect/Office".
    parts.pop_back();
    if (parts.size() < 2) return failed("Link error: Invalid length");
    auto pem = readText(context.publicKeyFile);
    if (!pem) return failed("Link error: Could not verify signature: public key not found");
    auto key = corvantis::crypto::Key::fromPemString(*pem);
    if (!key) return failed("Link error: Signature could not be verified, missing or invalid public key");
    if (key->keyType() != corvantis::crypto::Key::KeyType::rsa)
        return failed("Link error: Signature could not be verified using the public key");
    // The whole PKCS#1 v1.5 block is checked, padding and DigestInfo too: matching only the
    // digest's bytes at its end lets anyone build a block that passes. The command is checked as
    // it came, still percent-encoded: decoded, "a%2Fb" and "a/b" would sign alike and let the
    // parameters be split anew. The parts read below are the very parts of that text.
    const std::string command = joined(parts, parts.size());
    const auto digest = corvantis::crypto::sha1Digest(
        std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
    if (!corvantis::crypto::verifyPKCS1v15DigestSignature(*key, *signature, digest))
        return failed("Link error: Command did not match signature");

    if (parts[0] != "launch-explicit") return {};
    const auto sub = platform::percentDecode(parts[1]);
    // Needs the action, the sub-command and at least one parameter, so parts[2] exists in both
    // branches below.
    if (!sub || parts.size() < 3) return {};
    LinkCommand result;
    if (*sub == "connect") {
        // One parameter that can't be decoded drops the whole command, so an import never gets a
        // partial list.
        for (std::size_t i = 2; i < parts.size(); ++i) {
            auto parameter = platform::percentDecode(parts[i]);
            if (!parameter) return {};
            result.parameters.push_back(std::move(*parameter));
        }
        result.kind = LinkCommand::Kind::importLinked;
        return result;
    }
    if (*sub == "disconnect") {
        auto name = platform::percentDecode(parts[2]);
        if (!name) return {};
        result.kind = LinkCommand::Kind::disconnect;
        result.name = std::move(*name);
        return result;
    }
    return {};
}

} // namespace

// A returned list has at least two parts, which lets readLink index [0] and [1] unchecked.
std::optional<std::vector<std::string>> linkComponents(std::string_view link)
{
    if (!link.starts_with(scheme)) return std::nullopt;
    std::string rest;
    for (std::size_t at = 0;;) {
        const auto found = link.find(scheme, at);
        rest.append(link.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) break;
        at = found + scheme.size();
    }
    // "tamberlyn:///connect/a/" is "connect/a".
    const auto first = rest.find_first_not_of('/');
    // A link of slashes alone ends here, so the trimming below has a character to find at both
    // ends.
    if (first == std::string::npos) return std::nullopt;
    rest = rest.substr(first, rest.find_last_not_of('/') - first + 1);
    auto parts = split(rest);
    if (parts.size() < 2) return std::nullopt;
    if (parts[0] == "enc") {
        std::optional<std::string> path;
        if (auto text = platform::percentDecode(parts[1]))
            if (auto bytes = corvantis::fromBase64URLSafeEncoded(*text)) path = corvantis::utf8String(*bytes);
        // When any decoding step failed, the parts stay as they were, with "enc" still first. A
        // decoded path is split as it stands, with no slash trimming and no second unwrapping.
        if (path) {
            parts = split(*path);
            if (parts.size() < 2) return std::nullopt;
        }
    }
    return parts;
}

LinkCommand readLink(std::string_view link, const LinkContext& context)
{
    auto parts = linkComponents(link);
    if (!parts || !context.allowURLControl) return {};
    LinkCommand command;
    // These two actions are settled before signedLinks is looked at, so they work whatever its
    // value.
    if ((*parts)[0] == "connect" || (*parts)[0] == "disconnect") {
        auto name = platform::percentDecode((*parts)[1]);
        if (!name) return {};
        command.name = std::move(*name);
        if ((*parts)[0] == "disconnect") {
            command.kind = LinkCommand::Kind::disconnect;
            return command;
        }
        command.kind = LinkCommand::Kind::connect;
        // Credentials are taken only as a pair: "connect/Office/ann" connects without a user name,
        // and parts after the fourth are ignored.
        if (parts->size() >= 4) {
            command.username = platform::percentDecode((*parts)[2]);
            command.password = platform::percentDecode((*parts)[3]);
        }
        return command;
    }
    if (!context.signedLinks) return {};
    return readSignedLink(std::move(*parts), context);
}

void processLink(const std::string& link)
{
    auto app = TamberlynAppDelegate::shared();
    if (!app || !app->vpnConnectionManager) return;
    auto manager = app->vpnConnectionManager;
    // Read as the user defaults' Boolean: "-AllowURLControl YES" on the command line is text,
    // which the typed setting would take for absent.
    const LinkContext context{platform::UserDefaults::standard().boolForKey("AllowURLControl"), Application::isCustomerEdition(),
                              Application::userSupportFolder() / "uri_verify.pem"};
    const auto command = readLink(link, context);
    // The name lookup runs on the manager's connectionsQueue; connect or disconnect is called
    // after it has returned. A name that finds no connection is passed over without a log line.
    auto named = [&](const std::string& name) {
        return manager->connectionsQueue->syncResult([&] { return manager->connectionNamed(name); });
    };
    switch (command.kind) {
    case LinkCommand::Kind::none:
        return;
    case LinkCommand::Kind::error:
        manager->writeGlobalLog(command.error);
        return;
    case LinkCommand::Kind::connect:
        if (auto connection = named(command.name)) connection->connect(command.username, command.password);
        return;
    case LinkCommand::Kind::disconnect:
        if (auto connection = named(command.name)) connection->disconnect(true, "URL Control");
        return;
    case LinkCommand::Kind::importLinked:
        manager->importLinkedConnection(command.parameters);
        return;
    }
}

std::string linkForLog(std::string_view link)
{
    if (!link.starts_with(scheme)) return std::string(link);
    // The action and, but for an encoded one, the connection's name: the rest may hold secrets.
    const std::string_view rest = link.substr(scheme.size());
    const auto first = rest.find('/');
    if (first == std::string_view::npos) return std::string(link);
    const std::string_view action = rest.substr(0, first);
    const auto second = rest.find('/', first + 1);
    if (action == "enc" || action == "launch-explicit") return std::string(scheme) + std::string(action) + "/...";
    if (second == std::string_view::npos) return std::string(link);
    return std::string(link.substr(0, scheme.size() + second)) + "/...";
}

} // namespace tamberlyn
