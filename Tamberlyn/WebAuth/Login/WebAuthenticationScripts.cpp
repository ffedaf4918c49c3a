/*
 * Builds each page script by joining fixed pieces around the part that varies; nothing is escaped
 * here, so callers must pass text that fits its place.
 */
#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"

namespace tamberlyn::webauthscripts {

namespace {

std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

} // namespace

std::string watchguardDetectorScript(std::string_view origin)
{
    return joined({watchguardDetectorHead, origin, watchguardDetectorMiddle, watchguardSuccessPath, watchguardDetectorTail});
}

std::string awsFormInterceptorScript()
{
    return joined({awsFormInterceptorHead, awsListenerAddress, awsFormInterceptorTail});
}

// The JSON goes in unquoted, as a JavaScript object literal, so it must be one whole JSON value.
std::string awsResultScript(std::string_view queryItemsJSON)
{
    return joined({awsResultHead, queryItemsJSON, awsResultTail});
}

std::string profileDownloadScript(std::string_view url)
{
    return joined({profileDownloadHead, url, profileDownloadTail});
}

} // namespace tamberlyn::webauthscripts
