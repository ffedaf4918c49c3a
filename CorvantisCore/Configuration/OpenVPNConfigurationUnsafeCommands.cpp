#include <unicode/uchar.h>

#include <algorithm>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/IntegerText.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "platform/foundation/ConfigurationWords.hpp"

namespace corvantis {

namespace text = unicode_text;
using configuration_detail::readInteger;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

bool startsWith(const std::string& s, std::string_view prefix) { return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0; }

// Unicode letters, marks and digits, and "_".
bool isVariableNameCharacter(char32_t scalar) {
    if (scalar == U'_') return true;
    const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isSafeSetenvName(const std::string& name) {
    const std::u32string scalars = text::decode(name);
    if (!text::isValidUTF8(name)) return false;
    if (!std::all_of(scalars.begin(), scalars.end(), isVariableNameCharacter)) return false;
    return contains(OpenVPNConfiguration::safeSetenvNames(), name) || startsWith(name, "OPENVPN_") || startsWith(name, "UV_");
}

// The parameters of a setenv line read as OpenVPN reads "setenv opt X ...": X and its
// parameters; none when the line wraps no option. OpenVPN takes one wrapper off, but it reads
// the line the helper writes for what is left, so every further wrapper comes off here too.
std::optional<VPNConfiguration::ParameterList> wrappedOption(const VPNConfiguration::ParameterList& setenvParameters) {
    VPNConfiguration::ParameterList words{"setenv"};
    words.insert(words.end(), setenvParameters.begin(), setenvParameters.end());
    auto option = platform::unwrapSetenvOption(words);
    if (!option) return std::nullopt;
    while (auto inner = platform::unwrapSetenvOption(*option)) option = std::move(inner);
    return option;
}

} // namespace

std::vector<std::string> OpenVPNConfiguration::wrappedOptionNames() const {
    // Everything a rule of ours reads or rewrites, and the wrapper itself for nested forms.
    static const std::vector<std::string> alsoRead{"setenv",     "engine",    "dev-type",  "dev-node",   "tls-cert-profile",
                                                   "verb",       "mute",      "route-delay", "tls-exit", "suppress-timestamps",
                                                   "machine-readable-output", "auth-retry", "push-peer-info", "mssfix", "lladdr",
                                                   "client"};
    std::vector<std::string> names;
    for (const auto* table : {&referencedFileCommands(), &knownMultilineCommands, &openvpnScriptCommands, &unsafeCommandNames(), &knownCommands, &alsoRead})
        names.insert(names.end(), table->begin(), table->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool OpenVPNConfiguration::holdsOpenVPNOption() const {
    const std::vector<std::string> wrapped = wrappedOptionNames();
    const auto known = [&](const std::string& name) {
        if (std::binary_search(wrapped.begin(), wrapped.end(), name)) return true;
        for (const auto* table : {&pushableCommands(), &routeNopullCommands(), &sanitizeRemovedCommands(), &inlineFileCommands(),
                                  &preservedBlockCommands()})
            if (contains(*table, name)) return true;
        return false;
    };
    for (const auto& [name, lists] : commands)
        if (known(name)) return true;
    for (const auto& [name, text] : multilineCommands)
        if (known(name)) return true;
    return false;
}

void OpenVPNConfiguration::unwrapSetenvOptions() {
    const std::vector<std::string> names = wrappedOptionNames();
    const auto unwrapped = [&](const ParameterList& setenvParameters) -> std::optional<ParameterList> {
        auto tokens = wrappedOption(setenvParameters);
        if (!tokens || !std::binary_search(names.begin(), names.end(), tokens->front())) return std::nullopt;
        return tokens;
    };

    if (const auto setenv = commands.find("setenv"); setenv != commands.end()) {
        std::vector<ParameterList> kept;
        std::vector<ParameterList> options;
        for (const auto& list : setenv->second) {
            if (auto tokens = unwrapped(list)) {
                options.push_back(std::move(*tokens));
            } else {
                kept.push_back(list);
            }
        }
        if (kept.empty()) {
            commands.erase(setenv);
        } else {
            setenv->second = std::move(kept);
        }
        for (const auto& tokens : options) addCommand(tokens.front(), ParameterList(tokens.begin() + 1, tokens.end()));
    }

    // The blocks reach OpenVPN line by line; a wrapped line becomes the plain one.
    const auto block = multilineCommands.find("connection");
    if (block == multilineCommands.end()) return;
    std::string rewritten;
    std::size_t start = 0;
    while (start < block->second.size()) {
        std::size_t end = block->second.find('\n', start);
        if (end == std::string::npos) end = block->second.size();
        const std::string line = block->second.substr(start, end - start);
        start = end + 1;
        std::optional<ParameterList> tokens;
        if (const auto words = parseLine(line, false); words && normalizedCommandName(words->front()) == "setenv")
            tokens = unwrapped(ParameterList(words->begin() + 1, words->end()));
        rewritten += tokens ? generateString(*tokens, false) : line;
        rewritten += '\n';
    }
    block->second = std::move(rewritten);
}

const std::vector<std::string>& OpenVPNConfiguration::unsafeCommandNames() {
    static const std::vector<std::string> names{
        "up",          "tls-verify",  "tls-crypt-v2-verify", "ipchange", "client-connect", "route-up", "route-pre-down", "client-disconnect",
        "down",        "learn-address", "auth-user-pass-verify", "genkey", "tls-export-cert", "replay-persist", "writepid", "tmp-dir",
        "client-config-dir", "ifconfig-pool-persist", "plugin", "management", "status", "log-append", "log", "syslog",
        "daemon",      "iproute",     "config",   "chroot",   "script-security", "port-share", "capath", "askpass",
        "show-pkcs11-ids", "http-proxy-override", "memstats", "mktun", "rmtun", "keying-material-exporter", "bind-dev",
        "auth-gen-token-secret", "providers", "client-crresponse", "cd", "user", "group"};
    return names;
}

const std::vector<std::string>& OpenVPNConfiguration::safeSetenvNames() {
    static const std::vector<std::string> names{"opt",
                                                "REMOTE_RANDOM_HOSTNAME",
                                                "GENERIC_CONFIG",
                                                "PUSH_PEER_INFO",
                                                "SERVER_POLL_TIMEOUT",
                                                "FORWARD_COMPATIBLE",
                                                "SERVER_LOCKED_UNSUPPORTED",
                                                "ALLOW_PASSWORD_SAVE",
                                                "CLIENT_CERT",
                                                "USERNAME",
                                                "FRIENDLY_NAME",
                                                "SERVER"};
    return names;
}

const std::vector<std::string>& OpenVPNConfiguration::sanitizeRemovedCommands() {
    static const std::vector<std::string> names{"log",
                                                "log-append",
                                                "syslog",
                                                "user",
                                                "group",
                                                "ip-win32",
                                                "win-sys",
                                                "up",
                                                "down",
                                                "dev-node",
                                                "dh",
                                                "show-net-up",
                                                "dhcp-renew",
                                                "dhcp-release",
                                                "management",
                                                "management-client",
                                                "management-query-passwords",
                                                "management-query-proxy",
                                                "management-query-remote",
                                                "management-forget-disconnect",
                                                "management-hold",
                                                "management-signal",
                                                "management-log-cache",
                                                "management-up-down",
                                                "management-client-auth",
                                                "management-client-pf",
                                                "management-client-user",
                                                "management-client-group",
                                                "chroot",
                                                "daemon",
                                                "syslog",
                                                "errors-to-stderr",
                                                "inetd",
                                                "log",
                                                "log-append",
                                                "suppress-timestamps",
                                                "status",
                                                "status-version",
                                                "tmp-dir",
                                                "route-method",
                                                "bind-dev",
                                                "windows-driver",
                                                "management-external-key",
                                                "disable-dco",
                                                "cd",
                                                "pause-exit",
                                                "machine-readable-output",
                                                "ncp-disable"};
    return names;
}

std::optional<std::string> OpenVPNConfiguration::findUnsafeCommands(const std::vector<std::string>& allowCommands) const {
    // What OpenVPN would read past a block, or inside one, the checks below never see.
    if (auto finding = findUnsafeInlineBlocks()) return finding;
    const std::vector<ParameterList> noLists;
    const auto listsOf = [&](const std::string& name) -> const std::vector<ParameterList>& {
        const auto it = commands.find(name);
        return it == commands.end() ? noLists : it->second;
    };

    // "setenv opt <command> ..." hands <command> to OpenVPN as well, so unwrap and check it.
    std::vector<ParameterList> wrapped;
    for (const auto& list : listsOf("setenv")) {
        if (list.size() >= 2 && list[0] == "opt") wrapped.push_back(list);
    }
    if (!wrapped.empty()) {
        OpenVPNConfiguration inner;
        for (const auto& list : wrapped) inner.addCommand(list[1], ParameterList(list.begin() + 2, list.end()));
        if (auto finding = inner.findUnsafeCommands(allowCommands)) return finding;
    }

    for (const auto& name : unsafeCommandNames()) {
        if (commands.count(name) != 0 && !contains(allowCommands, name)) return name;
    }
    for (const auto& list : listsOf("setenv")) {
        if (!list.empty() && !isSafeSetenvName(list[0])) return "setenv " + list[0];
    }
    for (const auto& list : listsOf("http-proxy")) {
        if (list.size() >= 3 && list[2] != "stdin" && list[2] != "auto" && list[2] != "auto-nct") return "http-proxy (with authfile)";
    }
    for (const auto& list : listsOf("socks-proxy")) {
        if (list.size() >= 3 && list[2] != "stdin") return "socks-proxy (with authfile)";
    }
    for (const auto& list : listsOf("auth-user-pass")) {
        if (!list.empty()) return "auth-user-pass (with authfile)";
    }
    for (const auto& list : listsOf("crl-verify")) {
        if (list.size() >= 2) return "crl-verify (with directory flag)";
    }
    static const std::vector<std::string> deviceNodePrefixes{"utun", "tap", "vtap", "feth", "en"};
    for (const auto& list : listsOf("dev-node")) {
        if (list.empty()) continue;
        if (std::none_of(deviceNodePrefixes.begin(), deviceNodePrefixes.end(), [&](const std::string& p) { return startsWith(list[0], p); }))
            return "dev-node (with custom node)";
    }

    // OpenVPN reads the options inside <connection> blocks too (proxies with credential files
    // among them), as it reads them.
    for (const auto& block : connectionBlocks()) {
        if (auto finding = fromConnectionBlock(block)->findUnsafeCommands(allowCommands)) return finding;
    }
    return std::nullopt;
}

void OpenVPNConfiguration::sanitize() {
    for (const auto& name : sanitizeRemovedCommands()) removeCommand(name);

    if (existsCommand("client")) {
        setCommand("pull", ParameterValues{});
        setCommand("tls-client", ParameterValues{});
        removeCommand("client");
    }

    if (existsCommand("dev")) {
        removeCommand("dev-type");
    } else if (const auto devType = getCommand("dev-type"); devType && !devType->empty()) {
        setCommand("dev", ParameterList{devType->front()});
        removeCommand("dev-type");
    }

    const auto tlsAuth = getCommand("tls-auth");
    const auto keyDirection = getCommand("key-direction");
    if (tlsAuth && !tlsAuth->empty() && keyDirection && !keyDirection->empty()) {
        const std::string direction = tlsAuth->size() >= 2 ? (*tlsAuth)[1] : keyDirection->front();
        setCommand("tls-auth", ParameterList{tlsAuth->front(), direction});
        removeCommand("key-direction");
    }

    if (networkInterfaceType() == "tap" && existsCommand("ifconfig")) setMetaCommand("dhcp", ParameterList{"false"});

    if (const auto list = servers()) setServers(*list);
    // Options outside <connection> blocks are the blocks' defaults; keep them for the blocks.
    if (!existsMultilineCommand("connection")) {
        removeCommand("proto");
        removeCommand("port");
    }

    if (const auto routes = getCommands("route")) {
        removeCommand("route");
        for (ParameterList list : *routes) {
            if (!list.empty()) {
                const std::size_t slash = list[0].find('/');
                if (slash != std::string::npos) {
                    const auto prefix = readInteger(list[0].substr(slash + 1));
                    const auto mask = prefix ? IPNetwork::ipv4MaskString(*prefix) : std::nullopt;
                    if (mask) {
                        list[0] = list[0].substr(0, slash);
                        if (list.size() == 1) {
                            list.push_back(*mask);
                        } else {
                            list[1] = *mask;
                        }
                    }
                }
            }
            addCommand("route", list);
        }
    }

    if (existsCommand("script-security") &&
        std::none_of(openvpnScriptCommands.begin(), openvpnScriptCommands.end(), [&](const std::string& name) { return existsCommand(name); }))
        removeCommand("script-security");

    if (const auto identity = getCommand("cryptoapicert"); identity && !identity->empty()) {
        if (!existsMetaCommand("system-identity")) setMetaCommand("system-identity", ParameterList{identity->front()});
        removeCommand("cryptoapicert");
    }

    if (const auto externalCert = getCommand("management-external-cert"); externalCert && !externalCert->empty()) {
        std::string identity = externalCert->front();
        static constexpr std::string_view keychainPrefix = "macosx-keychain:";
        if (startsWith(identity, keychainPrefix)) identity.erase(0, keychainPrefix.size());
        if (!existsMetaCommand("system-identity")) setMetaCommand("system-identity", ParameterList{identity});
        removeCommand("management-external-cert");
    }

    if (const auto verb = getCommand("verb"); verb && !verb->empty()) {
        const auto level = readInteger(verb->front());
        if (level && *level > 5) setCommand("verb", ParameterList{"5"});
    }

    if (existsCommand("providers")) {
        const ParameterList last = getCommand("providers").value_or(ParameterList{});
        const bool onlyBuiltIn = std::all_of(last.begin(), last.end(), [](const std::string& p) { return p == "legacy" || p == "default"; });
        if (onlyBuiltIn) removeCommand("providers");
    }

    if (getFirstParameterOfMetaCommand("ipv6") == "automatic") setMetaCommand("ipv6", ParameterList{"true"});

    if (existsCommand("auth-federate")) {
        setMetaCommand("web-authentication-custom", ParameterList{"aws"});
        removeCommand("auth-federate");
    }
}

} // namespace corvantis
