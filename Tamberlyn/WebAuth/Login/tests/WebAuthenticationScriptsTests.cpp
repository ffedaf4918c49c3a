// The scripts against their published forms: each as a JSON string literal, decoded by a JSON
// reader, so that no escape in the C++ text changes a byte the login pages rely on.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationScripts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tamberlyn;

// The raw literal reaches the parser with its backslashes intact, so \" becomes one quote and \n
// one line feed here. Text that is not valid JSON, or JSON that is not a string, throws and fails
// the test.
std::string decoded(const char* jsonLiteral)
{
    return nlohmann::json::parse(jsonLiteral).get<std::string>();
}

TEST(WebAuthenticationScripts, EveryPieceIsItsPublishedTextByteForByte)
{
    struct Piece {
        const char* name;
        std::string_view text;
        const char* jsonLiteral;
    };
    // A head stops just before the insert and a tail picks up right after it. The watchguard, form
    // interceptor and profile download heads end in an open quote that the following piece closes,
    // so their insert is plain text. awsResultHead ends without a quote because its insert is an
    // object. Moving a quote from one piece to its neighbour would leave the joined script the
    // same but fail here.
    const Piece pieces[] = {
        {"messageRelayScript", webauthscripts::messageRelayScript, R"json("window.addEventListener('message', function(e) { window.webkit.messageHandlers.jsHandler.postMessage(e.data); });")json"},
        {"closeHookScript", webauthscripts::closeHookScript, R"json("window.close = function() { window.webkit.messageHandlers.jsHandler.postMessage({\"type\" : \"CLOSE_WINDOW\"}); };")json"},
        {"watchguardDetectorHead", webauthscripts::watchguardDetectorHead, R"json("(() => {\n\tconst u = new URL(location.href);\n\tif (u.origin === \"")json"},
        {"watchguardDetectorMiddle", webauthscripts::watchguardDetectorMiddle, R"json("\" && u.pathname === \"")json"},
        {"watchguardSuccessPath", webauthscripts::watchguardSuccessPath, R"json("/sslvpn_success.shtml")json"},
        {"watchguardDetectorTail", webauthscripts::watchguardDetectorTail, R"json("\") {\n\t\twindow.webkit.messageHandlers.jsHandler.postMessage({\"type\" : \"WG_SAML_RESULT\", data: String(u)});\n\t}\n})();")json"},
        {"awsFormInterceptorHead", webauthscripts::awsFormInterceptorHead, R"json("(function() {\n\tfunction normalizeUrl(u) {\n\t\ttry { return new URL(u, window.location.href).href; }\n\t\tcatch (e) { return null; }\n\t}\n\tfunction isTargetForm(form) {\n\t\tif (!form) { return false };\n\t\tvar action = form.action || window.location.href;\n\t\tvar href = normalizeUrl(action);\n\t\treturn href === \"")json"},
        {"awsFormInterceptorTail", webauthscripts::awsFormInterceptorTail, R"json("\";\n\t}\n\tfunction sendFormData(form) {\n\t\tif (!isTargetForm(form)) return;\n\t\tvar data = new FormData(form);\n\t\tvar obj = {};\n\t\tdata.forEach(function(value, key) { obj[String(key)] = String(value); });\n\t\twindow.webkit.messageHandlers.jsHandler.postMessage({\"type\" : \"AWS_SAML_RESULT\", data: obj});\n\t}\n\tdocument.addEventListener(\"submit\", function(e) {\n\t\ttry { sendFormData(e.target); } catch (err) {}\n\t}, true);\n\tvar origSubmit = HTMLFormElement.prototype.submit;\n\tHTMLFormElement.prototype.submit = function() {\n\t\ttry { sendFormData(this); } catch (err) {}\n\t\treturn origSubmit.apply(this, arguments);\n\t};\n})();")json"},
        {"awsResultHead", webauthscripts::awsResultHead, R"json("window.webkit.messageHandlers.jsHandler.postMessage({type: \"AWS_SAML_RESULT\", data: ")json"},
        {"awsResultTail", webauthscripts::awsResultTail, R"json(" });")json"},
        {"profileDownloadHead", webauthscripts::profileDownloadHead, R"json("window.webkit.messageHandlers.jsHandler.postMessage({type: \"PROFILE_DOWNLOAD_URL\", data: \"")json"},
        {"profileDownloadTail", webauthscripts::profileDownloadTail, R"json("\"});")json"},
    };
    // The name goes only into the failure message, where it tells which piece differs.
    for (const auto& piece : pieces) EXPECT_EQ(std::string(piece.text), decoded(piece.jsonLiteral)) << piece.name;
    // The address holds nothing that needs an escape, so it is compared directly. Its 23
    // characters are the number in the interceptor's size check below.
    EXPECT_EQ(webauthscripts::awsListenerAddress, "http://127.0.0.1:35001/");
}

TEST(WebAuthenticationScripts, TheBuiltScriptsJoinTheirPiecesAroundTheirInsert)
{
    // The origin goes between head and middle, the success path between middle and tail; the whole
    // text is compared, so a lost tab or quote at a seam shows.
    const std::string detector = webauthscripts::watchguardDetectorScript("https://vpn.example.com");
    EXPECT_EQ(detector, decoded(R"json("(() => {\n\tconst u = new URL(location.href);\n\tif (u.origin === \"https://vpn.example.com\" && u.pathname === \"/sslvpn_success.shtml\") {\n\t\twindow.webkit.messageHandlers.jsHandler.postMessage({\"type\" : \"WG_SAML_RESULT\", data: String(u)});\n\t}\n})();")json"));
    const std::string interceptor = webauthscripts::awsFormInterceptorScript();
    // The insert must sit inside the quotes that the head opens and the tail closes.
    EXPECT_NE(interceptor.find("return href === \"http://127.0.0.1:35001/\";\n\t}"), std::string::npos);
    // Head, the 23 characters of the listener address and tail account for the full length, so
    // nothing else was added at either seam.
    EXPECT_EQ(interceptor.size(), webauthscripts::awsFormInterceptorHead.size() + 23 + webauthscripts::awsFormInterceptorTail.size());
    // The argument is JSON already and goes in without quotes, so the page posts an object.
    // Quoted, it would arrive as text, which the login window does not accept as the data of
    // AWS_SAML_RESULT.
    EXPECT_EQ(webauthscripts::awsResultScript(R"({"SAMLResponse":"x"})"),
              R"(window.webkit.messageHandlers.jsHandler.postMessage({type: "AWS_SAML_RESULT", data: {"SAMLResponse":"x"} });)");
    // Here the insert is a text, and the quotes around it come from the head and the tail.
    EXPECT_EQ(webauthscripts::profileDownloadScript("https://vpn.example.com/p?a=1"),
              R"(window.webkit.messageHandlers.jsHandler.postMessage({type: "PROFILE_DOWNLOAD_URL", data: "https://vpn.example.com/p?a=1"});)");
}

} // namespace
