// The scripts the login window puts into its pages and evaluates there. They are the page
// protocol the servers' login pages rely on, so they stay byte for byte as they are.
#pragma once

#include <string>
#include <string_view>

namespace tamberlyn::webauthscripts {

// The page's own window.postMessage messages go to the handler; every frame, at document end.
inline constexpr std::string_view messageRelayScript = R"js(window.addEventListener('message', function(e) { window.webkit.messageHandlers.jsHandler.postMessage(e.data); });)js";

// window.close() becomes a CLOSE_WINDOW message; every frame, at document start.
inline constexpr std::string_view closeHookScript = R"js(window.close = function() { window.webkit.messageHandlers.jsHandler.postMessage({"type" : "CLOSE_WINDOW"}); };)js";

// The WatchGuard success-page detector: head, the origin, middle, the page's path, tail.
inline constexpr std::string_view watchguardDetectorHead = R"js((() => {
	const u = new URL(location.href);
	if (u.origin === ")js";
inline constexpr std::string_view watchguardDetectorMiddle = R"js(" && u.pathname === ")js";
inline constexpr std::string_view watchguardSuccessPath = R"js(/sslvpn_success.shtml)js";
inline constexpr std::string_view watchguardDetectorTail = R"js(") {
		window.webkit.messageHandlers.jsHandler.postMessage({"type" : "WG_SAML_RESULT", data: String(u)});
	}
})();)js";

// The AWS form interceptor: head, the listener's address, tail. A form submitted to that
// address, by the user or by script, is first posted as an AWS result with all its fields.
inline constexpr std::string_view awsFormInterceptorHead = R"js((function() {
	function normalizeUrl(u) {
		try { return new URL(u, window.location.href).href; }
		catch (e) { return null; }
	}
	function isTargetForm(form) {
		if (!form) { return false };
		var action = form.action || window.location.href;
		var href = normalizeUrl(action);
		return href === ")js";
inline constexpr std::string_view awsFormInterceptorTail = R"js(";
	}
	function sendFormData(form) {
		if (!isTargetForm(form)) return;
		var data = new FormData(form);
		var obj = {};
		data.forEach(function(value, key) { obj[String(key)] = String(value); });
		window.webkit.messageHandlers.jsHandler.postMessage({"type" : "AWS_SAML_RESULT", data: obj});
	}
	document.addEventListener("submit", function(e) {
		try { sendFormData(e.target); } catch (err) {}
	}, true);
	var origSubmit = HTMLFormElement.prototype.submit;
	HTMLFormElement.prototype.submit = function() {
		try { sendFormData(this); } catch (err) {}
		return origSubmit.apply(this, arguments);
	};
})();)js";

// Evaluated by the navigation policy: head, the query items' JSON, tail.
inline constexpr std::string_view awsResultHead = R"js(window.webkit.messageHandlers.jsHandler.postMessage({type: "AWS_SAML_RESULT", data: )js";
inline constexpr std::string_view awsResultTail = R"js( });)js";

// Evaluated by the navigation policy: head, the profile's URL, tail.
inline constexpr std::string_view profileDownloadHead = R"js(window.webkit.messageHandlers.jsHandler.postMessage({type: "PROFILE_DOWNLOAD_URL", data: ")js";
inline constexpr std::string_view profileDownloadTail = R"js("});)js";

// The local SAML listener's address, as forms aimed at it name it.
inline constexpr std::string_view awsListenerAddress = "http://127.0.0.1:35001/";

std::string watchguardDetectorScript(std::string_view origin);
std::string awsFormInterceptorScript();
std::string awsResultScript(std::string_view queryItemsJSON);
// `url` must not hold a double quote or a backslash: a parsed platform::URL holds neither.
std::string profileDownloadScript(std::string_view url);

} // namespace tamberlyn::webauthscripts
