#include "Tamberlyn/Connections/ConnectionFiles.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"
#include "platform/foundation/AtomicFile.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;

namespace {

constexpr fs::perms connectionFileMode = fs::perms(0700);

bool hasParentStep(const fs::path& name)
{
    for (const auto& part : name)
        if (part == "..") return true;
    return false;
}

// The file the name leads to inside the folder, every link resolved, when the name is relative,
// has no ".." step and the resolved file lies inside the folder (resolved too). What a profile
// names must come with it: nothing else of the user's reaches a server.
std::optional<fs::path> containedFile(const fs::path& folder, const fs::path& name)
{
    if (name.empty() || name.is_absolute() || hasParentStep(name)) return std::nullopt;
    const fs::path base = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    const fs::path resolvedFolder = fs::canonical(base, ec);
    if (ec) return std::nullopt;
    fs::path resolved = fs::canonical(base / name, ec);
    if (ec) return std::nullopt;
    const fs::path relative = resolved.lexically_relative(resolvedFolder);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return resolved;
}

void setConnectionFileMode(const fs::path& url)
{
    std::error_code ignored;
    fs::permissions(url, connectionFileMode, fs::perm_options::replace, ignored);
}

// The text of a found file inside its search folder: read directly when the user may, else
// through the reader.
std::optional<std::string> readFound(const ConnectionFiles::FoundFile& found, const ConnectionFiles::FileAccess& access)
{
    if (found.outside) return std::nullopt;
    if (access.canRead(found.url)) return ConnectionFiles::readTextFile(found.real);
    if (!access.privilegedRead) return std::nullopt;
    return access.privilegedRead(found.real);
}

std::optional<std::string> firstParameter(const VPNConfiguration& configuration, const std::string& command,
                                          bool isMetaCommand)
{
    return isMetaCommand ? configuration.getFirstParameterOfMetaCommand(command)
                         : configuration.getFirstParameter(command);
}

} // namespace

bool ConnectionFiles::FileAccess::canRead(const fs::path& url) const
{
    return userCanRead ? userCanRead(url) : ::access(url.c_str(), R_OK) == 0;
}

const ConnectionFiles::NameTable& ConnectionFiles::referencedFileNames()
{
    static const NameTable table{
        {"ca", "ca.crt"},
        {"cert", "cert.crt"},
        {"key", "key.key"},
        {"tls-auth", "ta.key"},
        {"secret", "secret.key"},
        {"pkcs12", "pkcs.p12"},
        {"crl-verify", "crlverify.pem"},
        {"extra-certs", "extracerts.pem"},
        {"tls-crypt", "tlscrypt.key"},
        {"tls-crypt-v2", "tlscryptv2.key"},
        {"web-ca", "web-ca.crt"},
    };
    return table;
}

const ConnectionFiles::NameTable& ConnectionFiles::embeddedScriptFileNames()
{
    static const NameTable table{
        {"preconnectscript", "preconnectscript.scpt"},
        {"connectedscript", "connectedscript.scpt"},
        {"disconnectedscript", "disconnectedscript.scpt"},
    };
    return table;
}

std::optional<ConnectionFiles::FoundFile> ConnectionFiles::findFile(const std::string& name,
                                                                    const std::vector<fs::path>& searchFolders,
                                                                    const VPNConfiguration& configuration)
{
    std::vector<fs::path> folders = searchFolders;
    if (folders.empty())
        if (auto parent = configuration.parentDirectoryURL()) folders.push_back(*parent);

    const fs::path named(name);
    const fs::path last = named.filename();
    std::optional<fs::path> refused;
    for (const auto& folder : folders) {
        std::vector<fs::path> names{named};
        if (!last.empty() && last != named) names.push_back(last);
        for (const auto& each : names) {
            // An absolute name appended to a folder still names the absolute file.
            const fs::path candidate = folder / each;
            if (!corvantis::isFileAndExists(candidate)) continue;
            if (auto real = containedFile(folder, each)) return FoundFile{candidate, *real, false};
            if (!refused) refused = candidate;
        }
    }
    if (!refused && named.is_absolute() && corvantis::isFileAndExists(named)) refused = named;
    if (refused) return FoundFile{*refused, {}, true};
    return std::nullopt;
}

std::optional<ConnectionFiles::FoundFile> ConnectionFiles::copyReferencedFile(
    const std::string& command, const std::string& fileName, const std::vector<fs::path>& searchFolders,
    bool isMetaCommand, OpenVPNConfiguration& configuration, const FileAccess& access)
{
    const auto remove = [&] {
        if (isMetaCommand)
            configuration.removeMetaCommand(command);
        else
            configuration.removeCommand(command);
    };
    const auto name = firstParameter(configuration, command, isMetaCommand);
    if (!name) {
        remove();
        return std::nullopt;
    }
    if (*name == "[inline]") return std::nullopt;
    const auto found = findFile(*name, searchFolders, configuration);
    if (!found) {
        // "crl-verify <folder> dir" names a folder, which is never copied.
        const auto parameters = isMetaCommand ? std::nullopt : configuration.getCommand(command);
        const bool folderForm = command == "crl-verify" && parameters && parameters->size() >= 2 && (*parameters)[1] == "dir";
        remove();
        // An inline block of the same option is what OpenVPN takes then.
        if (isMetaCommand || folderForm || configuration.existsMultilineCommand(command)) return std::nullopt;
        fs::path where(*name);
        if (where.is_relative() && !searchFolders.empty()) where = searchFolders.front() / where;
        FoundFile missing{where, {}, false};
        missing.missing = true;
        return missing;
    }
    if (found->outside) {
        remove();
        return found;
    }
    const auto folder = configuration.parentDirectoryURL();
    if (!folder) return std::nullopt;
    const fs::path destination = *folder / fileName;
    if (access.canRead(found->url)) {
        std::error_code error;
        fs::copy_file(found->real, destination, fs::copy_options::none, error);
        if (error) {
            remove();
            return found;
        }
    } else {
        auto text = access.privilegedRead ? access.privilegedRead(found->real) : std::nullopt;
        if (!text) {
            remove();
            return found;
        }
        platform::writeFileAtomically(destination,
                                      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), 0700);
    }
    setConnectionFileMode(destination);

    std::optional<VPNConfiguration::ParameterList> parameters;
    if (isMetaCommand && configuration.existsMetaCommand(command))
        parameters = configuration.getMetaCommand(command);
    else
        parameters = configuration.getCommand(command);
    if (!parameters) return std::nullopt;
    if (parameters->empty())
        parameters->push_back(fileName);
    else
        parameters->front() = fileName;
    if (isMetaCommand)
        configuration.setMetaCommand(command, *parameters);
    else
        configuration.setCommand(command, *parameters);
    return std::nullopt;
}

std::optional<std::string> ConnectionFiles::readReferencedFile(const std::string& command,
                                                               const std::vector<fs::path>& searchFolders,
                                                               const VPNConfiguration& configuration,
                                                               const FileAccess& access)
{
    const auto name = configuration.getFirstParameter(command);
    if (!name) return std::nullopt;
    const auto found = findFile(*name, searchFolders, configuration);
    if (!found) return std::nullopt;
    return readFound(*found, access);
}

void ConnectionFiles::writeInlineFiles(OpenVPNConfiguration& configuration)
{
    const auto folder = configuration.parentDirectoryURL();
    if (!folder) return;
    const auto blocks = configuration.multilineCommands;
    for (const auto& [command, fileName] : referencedFileNames()) {
        if (!blocks.count(command)) continue;
        const fs::path destination = *folder / fileName;
        if (auto bytes = configuration.getMultilineFile(command); bytes && !bytes->empty())
            platform::writeFileAtomically(destination, std::span(bytes->data(), bytes->size()), 0700);
        setConnectionFileMode(destination);

        auto parameters = configuration.getCommand(command).value_or(VPNConfiguration::ParameterList{});
        if (parameters.empty())
            parameters.push_back(fileName);
        else
            parameters.front() = fileName;
        if ((command == "tls-auth" || command == "secret") && parameters.size() == 1) {
            if (auto direction = configuration.getCommand("key-direction"); direction && !direction->empty()) {
                parameters.push_back(direction->front());
                configuration.removeCommand("key-direction");
            }
        }
        configuration.setCommand(command, parameters);
        configuration.removeMultilineCommand(command);
    }
}

std::optional<std::string> ConnectionFiles::unsoundInlineBlock(const OpenVPNConfiguration& configuration)
{
    using corvantis::crypto::Certificate;
    using corvantis::crypto::Key;
    const auto encryptedKey = [](const std::string& text) {
        if (corvantis::crypto::pemBody(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----END ENCRYPTED PRIVATE KEY-----"))
            return true;
        // The older form: a key's armour with its cipher in headers before the body.
        for (const char* kind : {"RSA", "EC", "DSA"}) {
            const std::string label = std::string(kind) + " PRIVATE KEY-----";
            const auto body = corvantis::crypto::pemBodyText(text, "-----BEGIN " + label, "-----END " + label);
            if (body && body->find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
        }
        return false;
    };
    for (const char* command : {"ca", "cert", "key"}) {
        const auto text = configuration.getMultilineCommand(command);
        if (!text) continue;
        bool sound = false;
        if (std::string_view(command) == "key") {
            const auto key = Key::fromPemString(*text);
            sound = (key && key->keyClass() == Key::KeyClass::privateKey) || encryptedKey(*text);
        } else {
            sound = Certificate::fromPemString(*text) != nullptr;
        }
        if (!sound) return command;
    }
    return std::nullopt;
}

std::optional<std::string> ConnectionFiles::readTextFile(const fs::path& url)
{
    if (!corvantis::isFileAndExists(url)) return std::nullopt;
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !corvantis::unicode_text::isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

std::vector<std::string> ConnectionFiles::lines(std::string_view text)
{
    const auto& newlines = corvantis::UnicodeCharacterSet::newlines();
    const std::u32string scalars = corvantis::unicode_text::decode(text);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i == scalars.size() || newlines.contains(scalars[i])) {
            out.push_back(corvantis::unicode_text::encode(std::u32string_view(scalars).substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

ConnectionFiles::ConnectionBlocks ConnectionFiles::connectionBlocks(const std::string& text)
{
    static constexpr std::string_view open = "<connection>";
    static constexpr std::string_view close = "</connection>";
    ConnectionBlocks result;
    std::vector<std::string> matches;
    for (std::size_t at = text.find(open); at != std::string::npos;) {
        const std::size_t contentStart = at + open.size();
        const std::size_t end = text.find(close, contentStart);
        if (end == std::string::npos) break;
        result.blocks.push_back(text.substr(contentStart, end - contentStart));
        matches.push_back(text.substr(at, end + close.size() - at));
        at = text.find(open, end + close.size());
    }
    // Every occurrence of each whole match goes, as a literal replacement would take them.
    std::string common = text;
    for (const auto& match : matches) {
        std::string kept;
        kept.reserve(common.size());
        std::size_t from = 0;
        for (std::size_t found = common.find(match); found != std::string::npos; found = common.find(match, from)) {
            kept.append(common, from, found - from);
            from = found + match.size();
        }
        kept.append(common, from, std::string::npos);
        common = std::move(kept);
    }
    result.common = std::move(common);
    return result;
}

} // namespace tamberlyn
