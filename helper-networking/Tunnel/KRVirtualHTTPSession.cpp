/*
 * Fetches a URL with a blocking GET over KRVirtualTCPSocket, with TLS on top for https. The
 * request text is built first, then the host is resolved, the connection made and the status line,
 * header block and body read in that order. A redirect replaces url_, closes the connection and
 * runs the same method again with the time that is left. url_, headers_ and the redirect count
 * live in the session, so they carry over from hop to hop and into a later call.
 */
#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"

#include "helper-networking/Addresses/KRIPAddress.hpp"
#include "helper-networking/Platform/KRPlatform.hpp"
#include "helper-networking/Security/KRCertificate.hpp"
#include "helper-networking/Security/KRTCPSSLSocket.hpp"
#include "helper-networking/Tunnel/KRVirtualTCPSocket.hpp"
#include "platform/foundation/Bundle.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kr {

namespace {

using Clock = std::chrono::steady_clock;

bool sameName(const std::string& a, const std::string& b)
{
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Leading digits as a number, 0 when there are none. Stops growing past any status code, so a
// long run of digits cannot overflow.
std::int64_t leadingInteger(const std::string& text)
{
    constexpr std::int64_t beyondAnyCode = 1000000;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // The cap keeps an overlong number out of range rather than wrapping it: 99999999 ends as
        // 1000000, which parseStatus refuses.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), beyondAnyCode);
    }
    return value;
}

// Gives nothing both for a missing key and for a value that is not a string, so callers need one
// fallback for the two.
std::optional<std::string> infoString(const char* key)
{
    const auto& info = platform::Bundle::main().infoDictionary();
    const auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    if (const auto* text = found->second.asString()) return *text;
    return std::nullopt;
}

// Hands the TLS socket's certificate question to the session, which knows the current host, and
// offers no client identity. It keeps only a reference, so the session must outlive it.
class Verifier : public KRTCPSSLSocketDelegate {
public:
    explicit Verifier(const KRVirtualHTTPSession& session) : session_(session) {}
    bool verifySSLServerCertificate(std::shared_ptr<KRCertificate> certificate) override
    {
        return certificate && session_.verifySSLServerCertificateForCurrentHost(*certificate);
    }
    std::shared_ptr<KRIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(std::int64_t, const std::string&) override {}

private:
    const KRVirtualHTTPSession& session_;
};

} // namespace

KRHTTPURLResponse::KRHTTPURLResponse(platform::URL url, std::int64_t statusCode, std::string httpVersion,
                                     std::map<std::string, std::string> headerFields)
    : url_(std::move(url)), statusCode_(statusCode), httpVersion_(std::move(httpVersion)),
      headerFields_(std::move(headerFields))
{
    for (const auto& [name, value] : headerFields_) {
        if (!sameName(name, "Content-Length")) continue;
        // Only plain digits count, so "-5" or "12, 12" leaves the field at its initial value. At
        // most 18 digits always fit in 64 bits, so stoll cannot throw.
        if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            value.size() < 19)
            expectedContentLength_ = std::stoll(value);
    }
}

std::vector<std::string> KRVirtualHTTPSession::splitString(const std::string& text, const std::string& separator,
                                                           std::int64_t maxNumberOfTimes)
{
    if (maxNumberOfTimes < 1 || separator.empty()) {
        if (text.empty()) return {};
        return {text};
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        const std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // Empty pieces are dropped, so separators in a row act as one and those at either end add
        // nothing.
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return pieces;
}

std::map<std::string, std::string> KRVirtualHTTPSession::parseHeaders(const std::string& headers)
{
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= headers.size()) {
        // Cuts at each CR and each LF on its own. The empty piece between the two has no colon and
        // is skipped like any other line without ": ".
        const std::size_t end = std::min(headers.find_first_of("\r\n", start), headers.size());
        const std::string line = headers.substr(start, end - start);
        const std::size_t colon = line.find(": ");
        // Splits at the first ": " only, so a value may contain another. A field repeated with the
        // same spelling replaces the earlier one.
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
    return fields;
}

std::shared_ptr<KRHTTPURLResponse> KRVirtualHTTPSession::parseStatus(const std::string& status,
                                                                     const std::string& headers) const
{
    const auto parts = splitString(status, " ", 2);
    // The search is pinned to position 0, so this asks whether the line starts with "HTTP/".
    if (parts.size() < 3 || parts[0].rfind("HTTP/", 0) != 0) return nullptr;
    const std::int64_t code = leadingInteger(parts[1]);
    // Text that is no number comes out of leadingInteger as 0 and is refused here as well.
    if (code < 100 || code > 600) return nullptr;
    return std::make_shared<KRHTTPURLResponse>(url_, code, parts[0], parseHeaders(headers));
}

std::string KRVirtualHTTPSession::userAgent()
{
    const std::string name = infoString("CFBundleDisplayName").value_or("Tamberlyn");
    const std::string version = infoString("CFBundleVersion").value_or("0");
    return name + "/" + version + " TamberlynNetwork/" + version + " " + KRPlatform::platformName() + "/" +
           KRPlatform::platformVersion() + " (" + KRPlatform::systemArchitecture() + ")";
}

// Reads the host from url_, so after a redirect the certificate is checked against the new host. A
// URL without a host fails, as does any result other than trusted.
bool KRVirtualHTTPSession::verifySSLServerCertificateForCurrentHost(const KRCertificate& certificate) const
{
    const auto host = url_.host();
    if (!host || host->empty()) return false;
    return certificate.isTrustedBySystemForHostName(*host) == KRCertificateTrustTrusted;
}

std::optional<std::string> KRVirtualHTTPSession::requestText()
{
    const std::string& scheme = url_.scheme();
    const auto host = url_.host();
    // Each hop passes through here, so a redirect to another scheme is refused just like a first
    // URL with one.
    if ((scheme != "http" && scheme != "https") || !host || host->empty()) return std::nullopt;
    std::string target = url_.percentEncodedPath().empty() ? "/" : url_.percentEncodedPath();
    if (url_.query() && !url_.query()->empty()) target += "?" + *url_.query();
    // User-Agent and Cache-Control are filled in only when absent. Host is set anew on every call,
    // because a redirect may have changed it.
    if (!headers_.count("User-Agent")) headers_["User-Agent"] = userAgent();
    // A colon in the host means an IPv6 address, which goes in brackets.
    const std::string hostText = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
    headers_["Host"] = platform::percentEncode(hostText, "!$&'()*+,;=:[]");
    if (!headers_.count("Cache-Control")) headers_["Cache-Control"] = "no-cache";
    // Under HTTP/1.0 the server may end the body by closing the connection and does not use
    // chunked coding, which fits the read until close further down.
    std::string text = "GET " + target + " HTTP/1.0\r\n";
    for (const auto& [name, value] : headers_) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

std::optional<KRVirtualHTTPSessionResponse> KRVirtualHTTPSession::synchronousGETWithTimeout(std::int32_t timeout,
                                                                                           const HostPredicate& allowHost)
{
    const auto request = requestText();
    if (!request) return std::nullopt;
    const std::string host = *url_.host();
    const bool https = url_.scheme() == "https";
    const std::int32_t port = url_.port() ? *url_.port() : https ? 443 : 80;

    std::optional<KRIPAddress> address;
    // A numeric host needs no lookup.
    if (auto numeric = KRIPAddress::ipAddressWithAddress(host); numeric && numeric->isValid()) address = numeric;
    else address = KRVirtualHost::virtualHostWithName(host).forcedLookupForIpVersion(ipVersion_);
    if (!address) return std::nullopt;

    // The clock starts after the lookup, so the time spent resolving the name is not taken from
    // the time-out.
    const auto start = Clock::now();
    // Elapsed time is cut to whole seconds: 2.9 s into a time-out of 10, 8 are left. The result
    // can reach 0 or go below it, hence the checks for less than 1 before further calls.
    auto remaining = [&] {
        return static_cast<std::int32_t>(
            timeout - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    };
    auto plain = KRVirtualTCPSocket::socket();
    if (!plain->connectTo(address, port, timeout)) return std::nullopt;
    std::shared_ptr<KRHTTPSocketClientProtocol> connection = plain;
    std::shared_ptr<KRTCPSSLSocket> tls;
    auto verifier = std::make_shared<Verifier>(*this);
    // Closes both layers. Until TLS is set up, connection and plain are the same socket, which is
    // then closed twice.
    auto fail = [&]() -> std::optional<KRVirtualHTTPSessionResponse> {
        connection->close();
        plain->close();
        return std::nullopt;
    };
    if (remaining() < 1) return fail();
    if (https) {
        tls = KRTCPSSLSocket::socketWithTCPSocket(plain);
        if (!tls) return fail();
        // The delegate and the server name have to be in place before the handshake, since that is
        // when the certificate is judged.
        tls->setDelegate(verifier);
        tls->setServerName(host);
        tls->performHandshakeWithTimeout(remaining());
        // The outcome of the handshake is read from the socket's state.
        if (!tls->isOpen()) return fail();
        connection = tls;
    }
    if (remaining() < 1 || !connection->sendString(*request, remaining())) return fail();
    if (remaining() < 1) return fail();
    const auto status = connection->readStringTerminatedBy("\r\n", remaining());
    if (!status || remaining() < 1) return fail();
    const auto headerBlock = connection->readStringTerminatedBy("\r\n\r\n", remaining());
    if (!headerBlock) return fail();
    const auto response = parseStatus(*status, *headerBlock);
    if (!response || remaining() < 1) return fail();

    const std::int64_t code = response->statusCode();
    // Other codes, 404 and 500 among them, are not failures here: they go on to the body and reach
    // the caller in the response.
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        // Field names match in any case, as Content-Length's does.
        const auto& fields = response->allHeaderFields();
        const auto location =
            std::find_if(fields.begin(), fields.end(), [](const auto& field) { return sameName(field.first, "Location"); });
        if (location == fields.end()) return fail();
        // Location may be relative: "/next" is resolved against the URL just asked.
        const auto next = url_.resolved(location->second);
        if (!next) return fail();
        // Five redirects are followed and the sixth fails. The count is a member because each hop
        // is a new call of this method.
        if (numberOfRedirects_++ >= 5) return fail();
        // The caller's host rule holds for every hop, not only the first.
        if (allowHost && (!next->host() || !allowHost(*next->host()))) return fail();
        url_ = *next;
        // The next hop gets the time left, not the full time-out again.
        const std::int32_t left = remaining();
        connection->close();
        plain->close();
        return synchronousGETWithTimeout(left, allowHost);
    }

    const std::int64_t expected = response->expectedContentLength();
    std::shared_ptr<KRBuffer> body;
    // A declared length from 1 to maxDownloadSize_ is binding: if 500 bytes are announced and 480
    // arrive, the fetch fails. A length that is absent, zero or larger is not compared, and the
    // read is limited by maxDownloadSize_ alone.
    if (expected >= 1 && expected <= maxDownloadSize_) {
        body = connection->readDataUntilCloseWithTimeout(remaining(), expected);
        if (!body || body->length() != expected) return fail();
    } else {
        body = connection->readDataUntilCloseWithTimeout(remaining(), maxDownloadSize_);
    }
    connection->close();
    plain->close();
    // An empty body gives nothing, even with a successful status, so a returned response has at
    // least one byte.
    if (!body || body->length() < 1) return std::nullopt;
    return KRVirtualHTTPSessionResponse{response, body};
}

} // namespace kr
