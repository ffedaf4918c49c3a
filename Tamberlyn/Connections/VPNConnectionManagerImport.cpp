// Importing an OpenVPN configuration into a new connection folder, and the helper's reading of
// files the user may not read.
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/ConnectionFiles.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include <sys/stat.h>

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::localizedString;

namespace {

constexpr const char* importProtocol = "openvpn";
constexpr const char* privateKeyAccount = "password:Private Key";

const char* const scriptMetaCommands[] = {"preconnectscript", "connectedscript", "disconnectedscript"};

// Answers only the user gives: whether a server's script runs, and whether the connection comes
// up at launch without a click. A file that carries them does not get to give them.
const char* const userOnlyMetaCommands[] = {"runopenvpnasscript", "startonopen"};

std::string cannotReadMessage()
{
    return localizedString("Tamberlyn was unable to read the configuration file.");
}

std::string noPermissionMessage()
{
    return localizedString("Tamberlyn does not have the required permissions to be able to import the file.");
}

std::string cannotSaveMessage()
{
    return localizedString("Tamberlyn does not have the required permissions to be able to save to its data "
                           "directory. This likely means there is a permissions problem on the computer, or security or "
                           "endpoint management software is blocking Tamberlyn from saving the connection.");
}

// The message with its "%s" replaced by the files' paths, each in quotes.
std::string namingFiles(std::string message, const std::vector<fs::path>& files)
{
    std::string names;
    for (const auto& file : files) names += (names.empty() ? "\"" : ", \"") + file.string() + "\"";
    if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, names);
    return message;
}

std::string filesNotTakenMessage(const std::vector<fs::path>& files)
{
    return namingFiles(localizedString("Tamberlyn could not read these files that the configuration names: %s. "
                                       "Without them the connection cannot work, so it was not imported."),
                       files);
}

std::string filesOutsideMessage(const std::vector<fs::path>& files)
{
    return namingFiles(localizedString("The configuration names these files from outside its own folder: %s. "
                                       "Tamberlyn takes only the files that come with a configuration, so it was "
                                       "not imported."),
                       files);
}

std::string filesMissingMessage(const std::vector<fs::path>& files)
{
    return namingFiles(localizedString("Tamberlyn could not find these files that the configuration names: %s. "
                                       "Without them the connection cannot work, so it was not imported."),
                       files);
}

std::string notAConfigurationMessage(const fs::path& file)
{
    return namingFiles(localizedString("%s holds no OpenVPN option, so it is not an OpenVPN configuration and was not "
                                       "imported."),
                       {file});
}

std::string unsoundBlockMessage(const std::string& block)
{
    const std::string what = localizedString(block == "key" ? "a private key" : "a certificate");
    std::string message = localizedString("The configuration's <%s> block does not hold %s that OpenVPN can load. "
                                          "Without it the connection cannot work, so it was not imported.");
    for (const std::string& piece : {block, what})
        if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, piece);
    return message;
}

// "AWS Client VPN - <region>" for an endpoint of the service: any labels, then "clientvpn",
// the region and "amazonaws.com".
std::optional<std::string> awsClientVPNName(const std::string& host)
{
    static const std::regex endpoint(R"(^(?:[^.]+\.)*clientvpn\.([a-z0-9-]+)\.amazonaws\.com\.?$)", std::regex::icase);
    std::smatch match;
    if (!std::regex_match(host, match, endpoint)) return std::nullopt;
    return "AWS Client VPN - " + corvantis::unicode_text::lowercased(match[1].str());
}

struct ImportCredentials {
    std::string uid;
    bool login = false;
    bool privateKeyPassword = false;

    void saveLogin(const std::string& username, const std::string& password)
    {
        Keychain::perform([&] { Keychain::saveLogin(username, password, Keychain::service(importProtocol, uid)); });
        login = true;
    }
    void savePrivateKeyPassword(const std::string& password)
    {
        Keychain::perform([&] { Keychain::saveItem(password, Keychain::service(importProtocol, uid), privateKeyAccount); });
        privateKeyPassword = true;
    }
    // What this import stored goes again, so that the next import under the same uid does not
    // inherit it.
    void forget() const
    {
        if (login) Keychain::deleteLogin(importProtocol, uid);
        if (privateKeyPassword) Keychain::deletePassword(importProtocol, "Private Key", uid);
    }
};

// A login from the first two lines of a text, both non-empty.
std::optional<std::pair<std::string, std::string>> loginLines(const std::string& text)
{
    const auto lines = ConnectionFiles::lines(text);
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
    return std::make_pair(lines[0], lines[1]);
}

// The smallest positive number whose text is not taken.
std::string smallestFreeNumber(const std::set<std::string>& taken)
{
    for (std::uint64_t n = 1;; ++n)
        if (!taken.count(std::to_string(n))) return std::to_string(n);
}

std::set<std::string> libraryFolderEntries()
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(VPNConnectionManager::libraryFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".")) names.insert(name);
    }
    return names;
}

} // namespace

std::string VPNConnectionManager::newConnectionFolderName()
{
    return smallestFreeNumber(libraryFolderEntries());
}

std::string VPNConnectionManager::newImportUid() const
{
    // A stray folder of that number would hand the new connection its old files.
    std::set<std::string> taken = libraryFolderEntries();
    connectionsQueue->sync([&] {
        for (const auto& [uid, connection] : idToConnection) taken.insert(uid);
    });
    return smallestFreeNumber(taken);
}

void VPNConnectionManager::showImportFailure(const std::string& message)
{
    auto prompts = makers_.prompts;
    if (!prompts) return;
    corvantis::syncOnMain([&] {
        prompts->showAlert(localizedString("The Connection Could Not Be Imported"), message, std::nullopt, std::nullopt);
    });
}

void VPNConnectionManager::showUnsafeImport(const std::string& command)
{
    auto prompts = makers_.prompts;
    if (!prompts) return;
    const std::string message = platform::format(
        localizedString("The connection could not be imported as an unsafe OpenVPN command ('%@') is present. Unsafe "
                        "commands are blocked to ensure the security of your computer."),
        command);
    corvantis::syncOnMain([&] {
        prompts->showAlert(localizedString("Error: Unsafe OpenVPN command detected"), message, std::nullopt, std::nullopt);
    });
}

std::optional<std::string> VPNConnectionManager::readFileWithAuthorization(const fs::path& url)
{
    // What is read as root is the file the links lead to, which is what the question names;
    // a link that leads elsewhere once it is answered is refused, and the helper is handed the
    // resolved path, so a link changed after that is not followed either.
    const auto resolve = [](const fs::path& path) -> std::optional<std::pair<fs::path, std::pair<dev_t, ino_t>>> {
        std::error_code ec;
        fs::path resolved = fs::canonical(path, ec);
        struct stat st {};
        if (ec || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return std::make_pair(std::move(resolved), std::make_pair(st.st_dev, st.st_ino));
    };
    const auto named = resolve(url);
    if (!named) return std::nullopt;
    const fs::path& real = named->first;
    // The administrator prompt cannot say what it is for; this one names the file first.
    if (auto prompts = makers_.prompts) {
        auto answer = ConnectionPrompts::AlertButton::second;
        std::string message = localizedString("Tamberlyn needs administrator rights to read \"%s\", which you do not "
                                              "have permission to read.");
        if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, real.string());
        corvantis::syncOnMain([&] {
            answer = prompts->showAlert(localizedString("Administrator Rights Needed"), message,
                                        localizedString("Continue"), localizedString("Cancel"));
        });
        if (answer != ConnectionPrompts::AlertButton::first) return std::nullopt;
    }
    if (resolve(url) != named) return std::nullopt;
    auto authorization = helper::TamberlynAuthorization::fromExternalForm(std::nullopt);
    auto app = ApplicationContext::current();
    auto channel = app ? app->tamberlynIPC : nullptr;
    if (!channel) return std::nullopt;
    corvantis::IPCDictionary content{
        {"path", platform::PropertyList(real.string())},
        {"authorization", platform::PropertyList(authorization ? authorization->externalFormText() : std::string())}};
    auto reply = channel->send("readFile", std::move(content), true, 10);
    if (!reply) return std::nullopt;
    const auto status = reply->find("status");
    const auto data = reply->find("data");
    if (status == reply->end() || !status->second.asString() || *status->second.asString() != "OK") return std::nullopt;
    if (data == reply->end() || !data->second.asString()) return std::nullopt;
    return *data->second.asString();
}

std::optional<ImportedConnection> VPNConnectionManager::importConnection(
    const fs::path& fromFile, bool showAlerts, const std::optional<std::vector<std::string>>& existingNames,
    bool autoUpdate, bool addToManager, const std::optional<std::string>& configurationText,
    const std::optional<std::string>& name, const std::optional<std::string>& scriptsAction)
{
    const auto fail = [&](const std::string& message) -> std::optional<ImportedConnection> {
        if (showAlerts) showImportFailure(message);
        return std::nullopt;
    };
    const ConnectionFiles::FileAccess files{makers_.userCanRead,
                                            [this](const fs::path& url) { return readFileWithAuthorization(url); }};

    // The configuration text, read from the file unless the caller gave it.
    std::string text;
    if (configurationText) {
        text = *configurationText;
    } else if (corvantis::exists(fromFile) && !files.canRead(fromFile)) {
        auto read = readFileWithAuthorization(fromFile);
        if (!read) return fail(noPermissionMessage());
        text = std::move(*read);
    } else {
        auto read = ConnectionFiles::readTextFile(fromFile);
        if (!read) return fail(cannotReadMessage());
        text = std::move(*read);
    }

    // OpenVPN ends an inline block where this code does, or the file is not taken: past a block
    // that readers end in different places, OpenVPN reads options no check has seen.
    const auto parsed = corvantis::OpenVPNConfiguration::fromString(text, std::nullopt);
    if (auto stray = parsed->findUnsafeInlineBlocks()) {
        if (showAlerts) showUnsafeImport(*stray);
        return std::nullopt;
    }
    // A text without a single option (a note, a password file) is no configuration, and a
    // certificate or key block that cannot be loaded leaves a connection that can never start.
    if (!parsed->holdsOpenVPNOption()) return fail(notAConfigurationMessage(fromFile));
    if (auto block = ConnectionFiles::unsoundInlineBlock(*parsed)) return fail(unsoundBlockMessage(*block));

    // Embedded scripts: ask once unless the action is decided.
    const auto plain = corvantis::VPNConfiguration::fromString(text, std::nullopt);
    std::string action = scriptsAction ? *scriptsAction : UserSettings::shared()->importConnectionWithScripts.wrappedValue();
    const bool hasScripts =
        std::any_of(std::begin(scriptMetaCommands), std::end(scriptMetaCommands),
                    [&](const char* meta) { return plain->existsMetaCommand(meta); });
    if (hasScripts && action != "remove" && action != "keep") {
        auto answer = std::make_pair(ConnectionPrompts::AlertButton::second, false);
        if (auto prompts = makers_.prompts) {
            corvantis::syncOnMain([&] {
                answer = prompts->showSuppressibleAlert(
                    localizedString("Import Embedded Scripts?"),
                    localizedString("One or more connections being imported has an embedded script. Such scripts are "
                                    "often used to automate common tasks when using a VPN connection. However if you "
                                    "don't trust the source of the connection the script/s could pose a security "
                                    "risk. Do you want to remove or keep the script/s?"),
                    localizedString("Remove Scripts"), localizedString("Keep Scripts"),
                    localizedString("Always perform this action when importing"));
            });
        }
        action = answer.first == ConnectionPrompts::AlertButton::first ? "remove" : "keep";
        if (answer.second) UserSettings::shared()->importConnectionWithScripts.setWrappedValue(action);
    }

    // One connection per "<connection>" block; the first block's is made last.
    const auto pieces = ConnectionFiles::connectionBlocks(text);
    if (!pieces.blocks.empty()) {
        for (std::size_t i = 1; i < pieces.blocks.size(); ++i)
            importConnection(fromFile, false, existingNames, autoUpdate, addToManager,
                             pieces.common + "\n" + pieces.blocks[i], name, action);
        text = pieces.common + "\n" + pieces.blocks.front();
    }

    // The identifier and the folder. The folder is made new, never taken over: another import
    // may have picked the same number a moment ago, and then the next free one is tried.
    std::string uid;
    fs::path folder;
    {
        std::error_code ec;
        fs::create_directories(libraryFolder(), ec);
        for (int attempt = 0; attempt < 1000 && folder.empty(); ++attempt) {
            uid = newImportUid();
            const fs::path candidate = libraryFolder() / uid;
            if (fs::create_directory(candidate, ec)) folder = candidate;
            else if (ec) break;
        }
        if (folder.empty()) return fail(cannotSaveMessage());
    }

    // The configuration as the library keeps it.
    auto configuration = corvantis::OpenVPNConfiguration::fromString(text, folder / "config.conf");
    configuration->sanitize();
    for (const char* meta : userOnlyMetaCommands) configuration->removeMetaCommand(meta);

    // A display name of its own.
    std::string chosen;
    if (auto first = name ? name : configuration->displayName(); first && !first->empty()) {
        chosen = *first;
    } else {
        std::optional<std::string> derived;
        for (const char* meta : {"openvpnas-profile", "openvpncloud-friendly_profile_name"}) {
            if (derived) break;
            if (auto value = configuration->getFirstParameterOfMetaCommand(meta); value && !value->empty()) derived = value;
        }
        if (!derived)
            if (auto server = configuration->server()) derived = awsClientVPNName(server->address);
        if (!derived) derived = fromFile.stem().string();
        chosen = (*derived == "config" || *derived == "connection") ? "Imported Connection" : *derived;
    }
    std::set<std::string> taken;
    if (existingNames) {
        taken.insert(existingNames->begin(), existingNames->end());
    } else {
        for (const auto& connection : snapshot()) taken.insert(connection->name());
    }
    std::string unique = chosen;
    for (std::uint64_t k = 1; taken.count(unique); ++k) unique = chosen + " " + std::to_string(k);
    configuration->setMetaCommand("name", {unique});

    // Referenced files and inline blocks. A file that is not there, could not be taken or lies
    // outside the configuration's folder fails the import, naming it: the connection would fail
    // without it.
    const std::vector<fs::path> searchFolders{fromFile.parent_path()};
    std::vector<fs::path> notTaken, outside, notThere;
    const auto missing = [&](const std::optional<ConnectionFiles::FoundFile>& missed) {
        if (missed) (missed->outside ? outside : missed->missing ? notThere : notTaken).push_back(missed->url);
    };
    for (const auto& [command, fileName] : ConnectionFiles::referencedFileNames())
        missing(ConnectionFiles::copyReferencedFile(command, fileName, searchFolders, false, *configuration, files));
    ConnectionFiles::writeInlineFiles(*configuration);

    // Credentials found in the configuration are saved for the connection and leave the file; a
    // login file outside its folder is not read, so the user is asked as for a bare auth-user-pass.
    ImportCredentials credentials{uid};
    if (auto parameters = configuration->getCommand("auth-user-pass"); parameters && !parameters->empty()) {
        if (auto login = ConnectionFiles::readReferencedFile("auth-user-pass", searchFolders, *configuration, files))
            if (auto lines = loginLines(*login)) credentials.saveLogin(lines->first, lines->second);
        configuration->removeCommand("auth-user-pass");
        configuration->setCommand("auth-user-pass", {});
    }
    if (auto parameters = configuration->getCommand("askpass"); parameters && !parameters->empty()) {
        if (auto secret = ConnectionFiles::readReferencedFile("askpass", searchFolders, *configuration, files)) {
            const auto lines = ConnectionFiles::lines(*secret);
            if (!lines.empty() && !lines.front().empty()) credentials.savePrivateKeyPassword(lines.front());
        }
        configuration->removeCommand("askpass");
    }
    if (auto block = configuration->getMultilineCommand("auth-user-pass")) {
        if (auto lines = loginLines(*block)) credentials.saveLogin(lines->first, lines->second);
        configuration->removeMultilineCommand("auth-user-pass");
    }

    // Scripts and the update mark.
    for (const auto& [meta, fileName] : ConnectionFiles::embeddedScriptFileNames()) {
        if (action == "remove")
            configuration->removeMetaCommand(meta);
        else
            missing(ConnectionFiles::copyReferencedFile(meta, fileName, searchFolders, true, *configuration, files));
    }
    if (autoUpdate) configuration->setMetaCommand("autoupdate", {"true"});

    // The configuration is saved into its folder.
    const bool saved = notTaken.empty() && outside.empty() && notThere.empty() && configuration->save();
    if (!saved) {
        if (showAlerts) {
            std::string message;
            if (!outside.empty()) message = filesOutsideMessage(outside);
            if (!notTaken.empty()) message += (message.empty() ? "" : "\n\n") + filesNotTakenMessage(notTaken);
            if (!notThere.empty()) message += (message.empty() ? "" : "\n\n") + filesMissingMessage(notThere);
            showImportFailure(message.empty() ? cannotSaveMessage() : message);
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        credentials.forget();
        return std::nullopt;
    }

    // The manager takes the new connection when asked to; the caller learns its identifier.
    if (addToManager) addConnection(uid, importProtocol);
    return ImportedConnection{uid, unique, importProtocol};
}

} // namespace tamberlyn
