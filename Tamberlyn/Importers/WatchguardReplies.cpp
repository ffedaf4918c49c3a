/*
 * Reads what comes back during a WatchGuard sign-in and turns the downloaded profile into a
 * configuration that stands on its own. A sign-in result accepted by readWatchguardSAMLResult
 * supplies the user and token for watchguardDownloadURL, and the members of the downloaded archive
 * then go to watchguardConfigurationText. The functions keep no state between calls. The three
 * that read input return nothing when it does not have the expected form.
 */
#include "Tamberlyn/Importers/WatchguardReplies.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

#include "platform/foundation/URL.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace tamberlyn {

// Malformed XML or another root element gives nothing, but a missing child only leaves its field
// at the default. SAML counts as enabled for the exact text "1" alone; "true" does not.
std::optional<WatchguardStatus> readWatchguardStatus(std::string_view body)
{
    pugi::xml_document document;
    // No DOCTYPE expansion in pugixml; entities are the five predefined ones only.
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
    const auto root = document.document_element();
    if (!root || std::string_view(root.name()) != "resp") return std::nullopt;
    WatchguardStatus status;
    if (const auto enabled = root.child("saml_enabled")) status.samlEnabled = std::string_view(enabled.text().get()) == "1";
    if (const auto idp = root.child("saml_idp_name")) status.idpName = idp.text().get();
    return status;
}

namespace {

// The outer optional tells whether the key occurs, the inner one whether it has a value. The first
// occurrence decides: "user=a&user=b" gives "a".
std::optional<std::optional<std::string>> firstItem(const std::vector<platform::URL::QueryItem>& items,
                                                    std::string_view name)
{
    for (const auto& [key, value] : items)
        if (key == name) return value;
    return std::nullopt;
}

// Matches in any letter case, so "None" and "NONE" count too. The characters pass as unsigned
// because tolower is undefined for negative values.
bool isNone(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "none";
}

} // namespace

std::optional<WatchguardSignIn> readWatchguardSAMLResult(const std::string& url, const std::string& signInHost)
{
    const auto parsed = platform::URL::parse(url);
    // Scheme, host and path must all match, so another page met during the sign-in is not mistaken
    // for its result.
    if (!parsed || parsed->scheme() != "https" || parsed->host() != signInHost ||
        parsed->path() != "/sslvpn_success.shtml")
        return std::nullopt;
    const auto items = parsed->queryItems();
    if (items.empty()) return std::nullopt;
    const auto result = firstItem(items, "result");
    const auto user = firstItem(items, "user");
    const auto token = firstItem(items, "token");
    // A "result" key without a value compares unequal as well and is refused.
    if (!result || *result != "success") return std::nullopt;
    // An empty user or token signs nobody in (and would download with an empty password).
    if (!user || !*user || !token || !*token || (*user)->empty() || (*token)->empty()) return std::nullopt;
    if (isNone(**user) || isNone(**token)) return std::nullopt;
    return WatchguardSignIn{**user, **token};
}

// The user name is sent as provider, one backslash, user: "corp" and "ann" give "corp\ann". The
// token travels as the password in the query, which makes the whole URL a secret.
std::string watchguardDownloadURL(const std::string& host, const std::string& idpName, const WatchguardSignIn& signIn)
{
    return platform::URL::fromComponents("https", host, std::nullopt, "/",
                                         {{"action", "sslvpn_download"},
                                          {"filename", "client.wgssl"},
                                          {"fw_password", signIn.token},
                                          {"fw_username", idpName + "\\" + signIn.user}})
        .string();
}

std::optional<std::string> watchguardConfigurationText(const std::map<std::string, std::string>& members,
                                                       const std::string& host)
{
    using corvantis::OpenVPNConfiguration;
    const auto profile = members.find("client.ovpn");
    if (profile == members.end() || profile->second.empty()) return std::nullopt;
    auto configuration = OpenVPNConfiguration::fromData(
        OpenVPNConfiguration::Bytes(profile->second.begin(), profile->second.end()), std::nullopt);
    if (!configuration) return std::nullopt;

    // The inline block keeps no direction: "tls-auth ta.key 1" would lose its 1.
    if (const auto tlsAuth = configuration->getCommand("tls-auth");
        tlsAuth && tlsAuth->size() >= 2 && !configuration->existsCommand("key-direction"))
        configuration->setCommand("key-direction", std::vector<std::string>{(*tlsAuth)[1]});

    // The converter drops a reference it cannot read; a file the archive lacks stays referenced.
    std::vector<std::pair<std::string, std::vector<std::string>>> missing;
    // Returns a pointer into the members, which outlive both uses below. The closing tag check
    // leaves out pkcs12 because OpenVPN takes that inline as base64, which has no "<".
    auto inlineable = [&](const std::string& command, const std::string& path) -> const std::string* {
        const auto member = members.find(path);
        if (member == members.end()) return nullptr;
        // A block holding its own closing tag cannot be written inline.
        if (command != "pkcs12" && member->second.find("</" + command + ">") != std::string::npos) return nullptr;
        return &member->second;
    };
    // Must run before the conversion, while the references still exist. The whole parameter list
    // is kept, so that what follows the file name comes back with it.
    for (const auto& command : OpenVPNConfiguration::referencedFileCommands())
        if (const auto list = configuration->getCommand(command); list && !list->empty() && !inlineable(command, list->front()))
            missing.emplace_back(command, *list);
    configuration->convertReferencedFilesToInline(
        [&](const std::string& command, const std::string& path,
            const std::optional<std::filesystem::path>&) -> std::optional<OpenVPNConfiguration::Bytes> {
            // The same test as in the pass above, so each reference is either converted here or
            // put back afterwards.
            if (const auto* data = inlineable(command, path)) return OpenVPNConfiguration::Bytes(data->begin(), data->end());
            return std::nullopt;
        });
    for (const auto& [command, parameters] : missing) configuration->setCommand(command, parameters);

    configuration->setMetaCommand("web-authentication-custom", std::vector<std::string>{"watchguard", host});
    // A name already in the profile is kept; otherwise the host serves as the name.
    if (!configuration->getMetaCommand("name")) configuration->setMetaCommand("name", std::vector<std::string>{host});
    return configuration->generateRawConfigurationData();
}

} // namespace tamberlyn
