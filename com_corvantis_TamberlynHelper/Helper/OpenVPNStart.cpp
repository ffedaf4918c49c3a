#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStart.hpp"

#include "CorvantisCore/Core/CharacterSet.hpp"
#include "CorvantisCore/Core/StringHelpers.hpp"
#include "platform/foundation/Base64.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace tamberlyn::helper {

using corvantis::OpenVPNConfiguration;
using corvantis::FileAttributeKey;
using platform::PropertyList;

namespace {

// Every failure's "output" is an array of lines: the application shows what it finds there.
IPCDictionary errorWithList(const std::string& text) { return {{"status", "ERROR"}, {"output", PropertyList::Array{text}}}; }

std::string unsafeCommandMessage(const std::string& command)
{
    return "The configuration file contains an unsafe command (" + command + ").";
}

OpenVPNStartResult failure(IPCDictionary reply) { return {std::move(reply), std::nullopt}; }

// An optional sign, then digits only.
std::optional<std::int64_t> readDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Writes the bytes to a new or replaced file in the fresh folder, never through a link; with
// `fresh`, only to a file that is not there yet.
bool writeFile(const std::filesystem::path& path, const corvantis::Data& bytes, bool fresh = false)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

// The files a configuration names by path come from the request, written under names of our own
// (`prefix` and the command's file name); a command whose file did not come goes, so that OpenVPN
// opens no path the request chose. `key` names a command's entry in the file data. At the top
// level a value that does not decode leaves its line as it was.
std::optional<IPCDictionary> writeReferencedFiles(OpenVPNConfiguration& configuration, const std::map<std::string, std::string>& fileData,
                                                  const std::filesystem::path& directory, const std::string& prefix,
                                                  const std::function<std::string(const std::string&)>& key, bool undecodableKeepsLine)
{
    for (const auto& [command, name] : OpenVPNStart::startFileNames()) {
        const auto value = fileData.find(key(command));
        auto parameters = configuration.getCommand(command);
        if (value != fileData.end() && parameters) {
            const auto bytes = OpenVPNStart::decodeBase64IgnoringUnknownCharacters(value->second);
            if (!bytes && undecodableKeepsLine) continue;
            if (bytes) {
                const std::string fileName = prefix + name;
                if (!writeFile(directory / fileName, *bytes)) return errorWithList("The file \"" + fileName + "\" couldn't be saved");
                if (parameters->empty()) {
                    parameters->push_back(fileName);
                } else {
                    parameters->front() = fileName;
                }
                configuration.setCommand(command, *parameters);
                continue;
            }
        }
        if (configuration.existsCommand(command)) configuration.removeCommand(command);
    }
    return std::nullopt;
}

// Every inline block leaves the configuration: each file goes into a file of the folder that
// OpenVPN is given by name, fingerprint lists become one option per fingerprint, and the
// <connection> blocks are written again from the options read in them. So OpenVPN reads no
// block's content as options, whatever the content holds. The bundle of web CAs is ours alone.
// A <connection> block's files named by path are taken as the top level's are, from the file
// data under the block's keys.
std::optional<IPCDictionary> moveInlineBlocksToFiles(OpenVPNConfiguration& configuration, const std::map<std::string, std::string>& fileData,
                                                     const std::filesystem::path& directory)
{
    const auto moveFiles = [&](OpenVPNConfiguration& from, const std::string& prefix) -> std::optional<IPCDictionary> {
        for (const auto& name : OpenVPNConfiguration::inlineFileCommands()) {
            const auto text = from.getMultilineCommand(name);
            if (!text) continue;
            // A pkcs12 block holds Base64; what does not decode reaches OpenVPN as it was.
            const auto bytes = from.getMultilineFile(name).value_or(corvantis::Data(text->begin(), text->end()));
            const std::string fileName = prefix + name + ".inline";
            if (!writeFile(directory / fileName, bytes, true)) return errorWithList("The file \"" + fileName + "\" couldn't be saved");
            from.setCommand(name, {fileName});
            from.removeMultilineCommand(name);
        }
        return std::nullopt;
    };
    if (auto error = moveFiles(configuration, "")) return error;

    // OpenVPN skips blank and comment lines of a fingerprint list and takes each other line as one
    // fingerprint; repeated options add to the list.
    for (const std::string name : {"peer-fingerprint", "verify-hash"}) {
        const auto text = configuration.getMultilineCommand(name);
        if (!text) continue;
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            std::string line = text->substr(start, end - start);
            start = end + 1;
            line.erase(0, line.find_first_not_of(" \t\n\v\f\r"));
            if (line.empty() || line.front() == '#' || line.front() == ';') continue;
            // Inline, a level-one hash is SHA256; as an option it says so.
            if (name == "verify-hash") {
                configuration.addCommand(name, {line, "SHA256"});
            } else {
                configuration.addCommand(name, {line});
            }
        }
        configuration.removeMultilineCommand(name);
    }
    configuration.removeMultilineCommand("web-ca");

    const auto blocks = configuration.connectionBlocks();
    if (blocks.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const auto inner = OpenVPNConfiguration::fromConnectionBlock(blocks[index]);
        const std::string prefix = "connection" + std::to_string(index + 1) + "-";
        const auto key = [&](const std::string& command) { return OpenVPNConfiguration::connectionBlockFileKey(index + 1, command); };
        if (auto error = writeReferencedFiles(*inner, fileData, directory, prefix, key, false)) return error;
        if (auto error = moveFiles(*inner, prefix)) return error;
        if (index > 0) joined += inner->multilineCommandEndLine("connection") + "\n" + inner->multilineCommandStartLine("connection") + "\n";
        for (const auto& [name, lists] : inner->commands) {
            for (const auto& list : lists) {
                std::vector<std::string> parts{name};
                parts.insert(parts.end(), list.begin(), list.end());
                joined += inner->generateString(parts, false) + "\n";
            }
        }
    }
    configuration.multilineCommands["connection"] = joined;
    return std::nullopt;
}

std::optional<std::string> trimmingDigits(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto begin = std::find_if_not(text->begin(), text->end(), isDigit);
    auto end = std::find_if_not(text->rbegin(), std::make_reverse_iterator(begin), isDigit).base();
    return std::string(begin, end);
}

void append(std::vector<std::string>& arguments, std::initializer_list<std::string> group)
{
    arguments.insert(arguments.end(), group.begin(), group.end());
}

} // namespace

const std::map<std::string, std::string>& OpenVPNStart::startFileNames()
{
    static const std::map<std::string, std::string> names{
        {"ca", "ca.crt"},
        {"cert", "cert.crt"},
        {"key", "key.key"},
        {"tls-auth", "ta.key"},
        {"secret", "secret.key"},
        {"pkcs12", "pkcs12.p12"},
        {"crl-verify", "crlverify.pem"},
        {"extra-certs", "extracerts.pem"},
        {"tls-crypt", "tlscrypt.key"},
        {"tls-crypt-v2", "tlscryptv2.key"},
    };
    return names;
}

const std::vector<std::string>& OpenVPNStart::obfuscationTransports()
{
    static const std::vector<std::string> transports{"obfs2", "obfs3", "scramblesuit", "obfs4"};
    return transports;
}

OpenVPNStart::OpenVPNStart(OpenVPNStartServices services) : services_(std::move(services)) {}

bool OpenVPNStart::allowUnsafeCommands() const { return services_.secureSettings && services_.secureSettings->allowUnsafeCommands(); }

bool OpenVPNStart::allowOpenVPNScripts() const { return services_.secureSettings && services_.secureSettings->allowOpenVPNScripts(); }

std::optional<corvantis::Data> OpenVPNStart::decodeBase64IgnoringUnknownCharacters(std::string_view text)
{
    return platform::base64Decode(text, {platform::Base64Alphabet::standard, platform::Base64Padding::required,
                                         platform::Base64Skipping::outsideAlphabet});
}

OpenVPNStartResult OpenVPNStart::handleStartOpenVPN(const IPCDictionary& content, std::function<void(const std::string&)> obfsOutput) const
{
    const auto text = [&](const char* key) -> std::string {
        const auto it = content.find(key);
        const std::string* value = it == content.end() ? nullptr : it->second.asString();
        return value ? *value : std::string();
    };
    std::map<std::string, std::string> fileData;
    if (const auto it = content.find("fileData"); it != content.end()) {
        if (const auto* entries = it->second.asDictionary()) {
            for (const auto& [name, value] : *entries) {
                if (const auto* string = value.asString()) fileData.emplace(name, *string);
            }
        }
    }
    return handleStartOpenVPN(text("configuration"), fileData, text("guiVersion"), std::move(obfsOutput));
}

OpenVPNStartResult OpenVPNStart::handleStartOpenVPN(const std::string& configurationText, const std::map<std::string, std::string>& fileData,
                                                    const std::string& guiVersion, std::function<void(const std::string&)> obfsOutput) const
{
    // The installed tools must be intact.
    if (!services_.installedToolsValid || !services_.installedToolsValid())
        return failure(errorWithList("Helper tool permissions are incorrect. Please try reinstalling."));

    // OpenVPN runs as the daemon user, made when it is missing.
    const bool userExists = services_.daemonUserExists && services_.daemonUserExists();
    const bool groupExists = services_.daemonGroupExists && services_.daemonGroupExists();
    if (!userExists || !groupExists) {
        if (!services_.createDaemonUserAndGroup || !services_.createDaemonUserAndGroup())
            return failure(errorWithList("The _tamberlyn user does not exist and could not be created."));
    }

    // Temporary directory. From here on the launch removes it again unless a task takes it.
    const auto directory = services_.makeTemporaryDirectory ? services_.makeTemporaryDirectory() : std::nullopt;
    if (!directory) return failure(errorWithList("Temporary directory creation failed"));
    OpenVPNLaunch launch;
    launch.configurationDirectory = *directory;
    launch.configurationURL = *directory / "config.conf";
    launch.managementURL = *directory / "manage.socket";

    // The configuration as the checks below read it.
    auto configuration = std::make_shared<OpenVPNConfiguration>();
    configuration->fileURL = launch.configurationURL;
    configuration->parse(configurationText);
    // OpenVPN honours "setenv opt X" as X: every check and rewrite below must see X.
    configuration->unwrapSetenvOptions();

    // Only a client configuration, one with a remote, starts.
    if (!configuration->existsCommand("remote"))
        return failure(errorWithList("The configuration file is not a valid OpenVPN client configuration file"));

    // Blocks that OpenVPN would end elsewhere than this code, whatever the settings: past them
    // it would read options no check below has seen.
    if (const auto stray = configuration->findUnsafeInlineBlocks()) return failure(errorWithList(unsafeCommandMessage(*stray)));

    // What the secure settings allow: scripts, unsafe commands.
    const bool scriptsAllowed = allowOpenVPNScripts();
    std::vector<std::string> allowedScriptCommands;
    if (scriptsAllowed) allowedScriptCommands = {"up", "down", "route-up", "route-pre-down"};

    if (!allowUnsafeCommands()) {
        // Commands OpenVPN must not run as root without the user's consent.
        if (const auto unsafe = configuration->findUnsafeCommands(allowedScriptCommands))
            return failure(errorWithList(unsafeCommandMessage(*unsafe)));

        // Provider modules and engines must lie in secure system folders.
        const auto securePaths = [&](const std::string& command, auto check, const std::string& defaultMessage) -> std::optional<IPCDictionary> {
            const auto parameters = configuration->getCommand(command);
            if (!parameters) return std::nullopt;
            std::vector<std::string> paths;
            for (const auto& parameter : *parameters) {
                const auto result = check(parameter);
                if (result.result != OpenVPNConfiguration::SecurePathResult::success)
                    return errorWithList(result.errorMessage.value_or(defaultMessage));
                paths.push_back(result.securePath);
            }
            configuration->setCommand(command, paths);
            return std::nullopt;
        };
        if (auto error = securePaths("pkcs11-providers", &OpenVPNConfiguration::getSecurePKCS11Path, "PKCS#11 Error"))
            return failure(std::move(*error));
        if (auto error = securePaths("engine", &OpenVPNConfiguration::getSecureEnginesPath, "Engine Error")) return failure(std::move(*error));

        // Each allowed script is one program in the secure scripts folder.
        for (const auto& command : allowedScriptCommands) {
            const auto script = configuration->getScript(command);
            if (!script) continue;
            if (script->size() != 1) return failure(errorWithList(unsafeCommandMessage(command)));
            const auto result = OpenVPNConfiguration::getSecureOpenVPNScriptPath(script->front());
            if (result.result != OpenVPNConfiguration::SecurePathResult::success)
                return failure(errorWithList(result.errorMessage.value_or("Script Error")));
            configuration->setScript(command, {result.securePath});
        }
    }

    // Referenced files, written under names of our own.
    if (auto error = writeReferencedFiles(*configuration, fileData, *directory, "", [](const std::string& command) { return command; }, true))
        return failure(std::move(*error));

    // Inline blocks, written as files of their own; <connection> blocks' referenced files too.
    if (auto error = moveInlineBlocksToFiles(*configuration, fileData, *directory)) return failure(std::move(*error));

    // The web CAs and the cached identity are the application's, never options for OpenVPN.
    configuration->removeCommand("web-ca");
    configuration->removeMetaCommand("system-identity-cached");

    // Providers and compatibility.
    if (!configuration->existsCommand("providers")) configuration->setCommand("providers", {"legacy", "default"});
    if (const auto compat = configuration->getFirstParameter("compat-mode");
        compat && (*compat == "2.3.0" || *compat == "2.4.0") && !configuration->existsCommand("tls-cert-profile")) {
        configuration->setCommand("tls-cert-profile", {"insecure"});
    }

    // Obfuscation: OpenVPN goes through the local SOCKS service, the servers themselves
    // around the tunnel.
    std::optional<std::string> obfuscationTransport;
    std::optional<LocalPortReservation> reservation;
    if (const auto transport = configuration->getFirstParameterOfMetaCommand("obfuscation");
        transport && std::find(obfuscationTransports().begin(), obfuscationTransports().end(), *transport) != obfuscationTransports().end()) {
        if (services_.reserveLocalPort) reservation = services_.reserveLocalPort();
        if (reservation) configuration->setCommand("socks-proxy", {"127.0.0.1", std::to_string(reservation->port())});
        for (const auto& server : configuration->servers().value_or(std::vector<OpenVPNConfiguration::RemoteServer>{})) {
            if (server.proto == "udp6" || server.proto == "tcp6-client") {
                configuration->addCommand("route-ipv6", {server.address + "/128", "net_gateway"});
            } else {
                configuration->addCommand("route", {server.address, "255.255.255.255", "net_gateway"});
            }
        }
        obfuscationTransport = *transport;
    }

    // The command line asks for machine-readable output itself.
    configuration->removeCommand("suppress-timestamps");
    configuration->removeCommand("machine-readable-output");

    // Verbosity: 0 means the default, above 7 is capped.
    if (const auto verb = configuration->getFirstParameter("verb")) {
        if (const auto level = readDecimal(*verb)) {
            if (*level == 0) {
                configuration->removeCommand("verb");
            } else if (*level >= 8) {
                configuration->setCommand("verb", {"7"});
            }
        }
    }

    // Repeated messages are muted unless the configuration says otherwise.
    if (!configuration->getFirstParameter("mute")) configuration->setCommand("mute", {"100"});

    // A route delay without its seconds is dropped.
    if (const auto delay = configuration->getCommand("route-delay"); delay && delay->empty()) configuration->removeCommand("route-delay");

    // A TLS client ends on a TLS error unless told "tls-exit false".
    if (configuration->getFirstParameter("tls-exit") == std::optional<std::string>("false")) {
        configuration->removeCommand("tls-exit");
    } else if (configuration->existsCommand("tls-client") || configuration->existsCommand("client")) {
        configuration->setCommand("tls-exit", corvantis::ParameterValues{});
    }

    // Privileges and peer information.
    configuration->removeCommand("user");
    configuration->removeCommand("group");
    if (configuration->existsCommand("push-peer-info")) {
        if (const auto uuid = services_.systemUUID ? services_.systemUUID() : std::nullopt)
            configuration->addCommand("setenv", {"UV_UUID", *uuid});
        const std::string os = services_.operatingSystemVersion ? services_.operatingSystemVersion() : std::string();
        const std::string kernel = services_.systemKernelVersion ? services_.systemKernelVersion() : std::string();
        configuration->addCommand("setenv", {"UV_PLAT_REL", os + "." + kernel});
    }

    // Saved. OpenVPN reads a longer line in pieces, and inside a <connection> block each
    // piece as an option of its own.
    if (const auto tooLong = OpenVPNConfiguration::lineTooLongForOpenVPN(configuration->generateRawConfigurationData()))
        return failure(errorWithList(*tooLong));
    if (!configuration->save()) return failure(errorWithList("The configuration couldn't be saved"));

    // Hand the folder to the daemon user; the result is not checked.
    if (services_.setAttributesRecursively) {
        const DaemonAccount account = services_.daemonAccount ? services_.daemonAccount() : DaemonAccount{};
        services_.setAttributesRecursively({{FileAttributeKey::posixPermissions, 0700},
                                            {FileAttributeKey::ownerAccountID, static_cast<std::int64_t>(account.userID)},
                                            {FileAttributeKey::groupOwnerAccountID, static_cast<std::int64_t>(account.groupID)}},
                                           *directory);
    }

    // The launch: program, command line, environment.
    const std::filesystem::path tools = services_.toolsFolder ? services_.toolsFolder() : std::filesystem::path();
    launch.programURL = tools / programName(*configuration);
    launch.arguments = commandLine(*configuration, guiVersion);
    launch.environment = environment(*directory);

    // The obfuscation service listens before OpenVPN starts; every problem here is silent.
    if (obfuscationTransport && reservation) {
        if (!obfsOutput) obfsOutput = [](const std::string&) {};
        ObfuscationServiceRequest request{*obfuscationTransport, configuration->getMetaCommand("obfuscationkey").value_or(std::vector<std::string>{}),
                                          *reservation, std::move(obfsOutput)};
        if (services_.makeObfuscationService)
            if (auto service = services_.makeObfuscationService(request)) launch.obfuscationService->set(std::move(service));
        // A port the service did not take is let go; OpenVPN then finds nothing there.
        reservation->close();
    }

    // Task properties.
    launch.tapMode = configuration->getFirstParameterOfMetaCommand("tapmode");
    if (const auto lladdr = configuration->getFirstParameter("lladdr")) launch.ethernetAddress = corvantis::EtherAddress::fromAddress(*lladdr);
    if (const auto mss = configuration->getFirstParameter("mssfix")) {
        if (const auto value = readDecimal(*mss);
            value && *value >= std::numeric_limits<std::int32_t>::min() && *value <= std::numeric_limits<std::int32_t>::max())
            launch.customMss = static_cast<std::int32_t>(*value);
    }

    return {OpenVPNLaunch::startedReply(), std::move(launch)};
}

std::string OpenVPNStart::programName(const OpenVPNConfiguration& configuration)
{
    if (configuration.getFirstParameterOfMetaCommand("web-authentication-custom") == std::optional<std::string>("aws"))
        return "tamberlyn_openvpn_aws";
    return "tamberlyn_openvpn";
}

std::vector<std::string> OpenVPNStart::commandLine(const OpenVPNConfiguration& configuration, std::string_view guiVersion) const
{
    const std::string configName = configuration.fileURL ? configuration.fileURL->filename().string() : std::string("config.conf");
    std::vector<std::string> arguments{"--config",
                                       configName,
                                       "--machine-readable-output",
                                       "--management",
                                       "manage.socket",
                                       "unix",
                                       "--management-client-user",
                                       "root",
                                       "--management-client-group",
                                       "wheel",
                                       "--management-query-passwords",
                                       "--management-query-remote",
                                       "--management-hold"};

    if (configuration.getFirstParameterOfMetaCommand("system-identity"))
        append(arguments, {"--management-external-cert", "_", "--management-external-key", "nopadding", "pkcs1", "pss"});

    if (!configuration.existsCommand("auth-retry")) {
        append(arguments, {"--auth-retry", "interact"});
    } else if (const auto retry = configuration.getFirstParameter("auth-retry"); retry && *retry != "none") {
        append(arguments, {"--auth-retry", "interact"});
    }

    const auto device = trimmingDigits(configuration.getFirstParameter("dev"));
    const auto node = trimmingDigits(configuration.getFirstParameter("dev-node"));
    const bool tunDevice = !device || *device == "tun";
    const bool tapDevice = device && *device == "tap";
    if (tunDevice && (!node || *node == "tun")) append(arguments, {"--dev-node", "utun"});
    if (tapDevice) append(arguments, {"--dev-type", "tap", "--dev", "vtap"});
    if (!configuration.existsCommand("secret") && (tunDevice || (tapDevice && configuration.existsCommand("route-delay"))))
        append(arguments, {"--pull-filter", "ignore", "route-delay"});

    // Read again: the settings may have changed since the rewrite.
    if (allowOpenVPNScripts()) {
        append(arguments, {"--script-security", "2"});
    } else if (!allowUnsafeCommands()) {
        append(arguments, {"--script-security", "1"});
    }

    static const corvantis::CharacterSet versionCharacters =
        corvantis::CharacterSet::fromCharactersIn("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890.-_");
    if (corvantis::containsOnlyValidCharacters(guiVersion, versionCharacters)) {
        std::string version(guiVersion);
        const auto servers = configuration.servers().value_or(std::vector<OpenVPNConfiguration::RemoteServer>{});
        const std::string& suffix = services_.cloudServiceDomainSuffix;
        const bool cloudServer = !suffix.empty() && std::any_of(servers.begin(), servers.end(), [&](const auto& server) {
            return server.address.find(suffix) != std::string::npos;
        });
        if (configuration.existsCommand("push-peer-info") && cloudServer) version = "OpenVPN3/Linux/v27 Compat " + version;
        append(arguments, {"--setenv", "IV_GUI_VER", version});
    }

    append(arguments, {"--setenv", "IV_SSO", "webauth,openurl,crtext"});
    return arguments;
}

std::map<std::string, std::string> OpenVPNStart::environment(const std::filesystem::path& configurationDirectory) const
{
    auto environment = services_.processEnvironment ? services_.processEnvironment() : std::map<std::string, std::string>{};
    environment["TMPDIR"] = configurationDirectory.string();
    if (const auto address = services_.primaryEthernetAddress ? services_.primaryEthernetAddress() : std::nullopt)
        environment["IV_HWADDR"] = address->address();
    return environment;
}

} // namespace tamberlyn::helper
