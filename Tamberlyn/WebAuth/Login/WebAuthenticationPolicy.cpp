#include "Tamberlyn/WebAuth/Login/WebAuthenticationPolicy.hpp"

#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace tamberlyn {

namespace {

constexpr std::string_view importProfilePrefix = "openvpn://import-profile/";
constexpr std::uint16_t awsListenerPort = 35001;

NavigationDecision cancel(NavigationDecision::Effect effect = NavigationDecision::Effect::none, std::string script = {},
                          std::string url = {})
{
    return {platform::WebNavigationActionPolicy::cancel, effect, std::move(script), std::move(url)};
}

} // namespace

std::optional<std::string> awsResultJSON(const platform::URL& url)
{
    std::map<std::string, std::string> items;
    for (const auto& [name, value] : url.queryItems()) items[name] = value.value_or("");
    if (items.empty() || !items.count("SAMLResponse")) return std::nullopt;
    return nlohmann::json(items).dump();
}

NavigationDecision decideNavigation(const platform::WebNavigationAction& action, WebAuthenticationMode mode)
{
    using Effect = NavigationDecision::Effect;
    if (action.urlString.empty()) return {};
    // Text that does not parse has no scheme we could trust: rule "any other" cancels it.
    if (!action.url) return cancel(Effect::refuseToOpen, {}, action.urlString);
    const platform::URL& url = *action.url;
    const std::string& scheme = url.scheme();
    if (scheme == "about" || scheme == "javascript") return {};
    if ((scheme == "http" || scheme == "https" || scheme == "openvpn") && mode == WebAuthenticationMode::aws &&
        url.host() == "127.0.0.1" && url.port() == awsListenerPort) {
        if (auto json = awsResultJSON(url)) return cancel(Effect::evaluateScript, webauthscripts::awsResultScript(*json));
        return cancel();
    }
    if (scheme == "openvpn") {
        const std::string text = url.string();
        if (text.starts_with(importProfilePrefix))
            // parse() refuses quotes and backslashes, so the URL cannot leave the script's string.
            if (auto profile = platform::URL::parse(std::string_view(text).substr(importProfilePrefix.size())))
                return cancel(Effect::announceProfileDownload, webauthscripts::profileDownloadScript(profile->string()));
        return cancel();
    }
    if (scheme == "http" || scheme == "https") return {};
    // The desktop hands any other scheme to whatever program claims it: a login page must not
    // start programs by itself, so only a mail link the user clicked goes to the system.
    if (scheme == "mailto" && action.userGesture) return cancel(Effect::openWithSystem, {}, url.string());
    return cancel(Effect::refuseToOpen, {}, url.string());
}

platform::WebNavigationResponsePolicy decideResponse(long statusCode)
{
    return statusCode >= 200 && statusCode <= 401 ? platform::WebNavigationResponsePolicy::allow
                                                  : platform::WebNavigationResponsePolicy::cancel;
}

std::string loadFailureMessage(long lastStatusCode, const platform::WebError& error)
{
    if (lastStatusCode >= 200 && lastStatusCode <= 401)
        return "Error: Authentication URL failed to load. " + error.localizedDescription + " Last status code: " +
               std::to_string(lastStatusCode);
    return "Error: Authentication URL failed to load. Server returned HTTP code " + std::to_string(lastStatusCode) + ".";
}

} // namespace tamberlyn
