#pragma once

// One HTTP/1.0 GET through the tunnel on the user-space stack: the host is resolved with
// KRVirtualHost, a KRVirtualTCPSocket connects, and for https a KRTCPSSLSocket runs on top of
// it and the server must be trusted by the system for the URL's host. Redirects are followed
// (at most 5 over the object's life) and the body is read up to maxDownloadSize. Every
// failure gives nothing; the connection is closed on every path out.
//
// The status line and header fields are read by this class's own rules, not an HTTP library's.

#include "helper-networking/Buffer/KRBuffer.hpp"
#include "platform/foundation/URL.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRCertificate;

class KRHTTPURLResponse {
public:
    KRHTTPURLResponse(platform::URL url, std::int64_t statusCode, std::string httpVersion,
                      std::map<std::string, std::string> headerFields);
    const platform::URL& url() const { return url_; }
    std::int64_t statusCode() const { return statusCode_; }
    const std::string& httpVersion() const { return httpVersion_; }
    const std::map<std::string, std::string>& allHeaderFields() const { return headerFields_; }
    // From the Content-Length field; -1 when it is absent or not a number.
    std::int64_t expectedContentLength() const { return expectedContentLength_; }

private:
    platform::URL url_;
    std::int64_t statusCode_;
    std::string httpVersion_;
    std::map<std::string, std::string> headerFields_;
    std::int64_t expectedContentLength_ = -1;
};

struct KRVirtualHTTPSessionResponse {
    std::shared_ptr<KRHTTPURLResponse> httpResponse;
    std::shared_ptr<KRBuffer> data;
};

class KRVirtualHTTPSession {
public:
    // Decides whether a host may be fetched; every redirect target must pass it.
    using HostPredicate = std::function<bool(const std::string& host)>;

    static std::shared_ptr<KRVirtualHTTPSession> httpSessionWithURL(const platform::URL& url)
    {
        return std::make_shared<KRVirtualHTTPSession>(url);
    }
    explicit KRVirtualHTTPSession(platform::URL url) : url_(std::move(url)) {}

    std::optional<KRVirtualHTTPSessionResponse> synchronousGET() { return synchronousGETWithTimeout(timeout_); }
    std::optional<KRVirtualHTTPSessionResponse> synchronousGETWithTimeout(std::int32_t timeout,
                                                                          const HostPredicate& allowHost = {});

    std::shared_ptr<KRHTTPURLResponse> parseStatus(const std::string& status, const std::string& headers) const;
    static std::map<std::string, std::string> parseHeaders(const std::string& headers);
    static std::vector<std::string> splitString(const std::string& text, const std::string& separator,
                                                std::int64_t maxNumberOfTimes);
    static std::string userAgent();
    // The request text for the current URL, completing the header fields; nothing for a URL
    // this session cannot fetch.
    std::optional<std::string> requestText();

    std::int32_t timeout() const { return timeout_; }
    void setTimeout(std::int32_t value) { timeout_ = value; }
    const platform::URL& url() const { return url_; }
    void setUrl(platform::URL value) { url_ = std::move(value); }
    std::map<std::string, std::string>& headers() { return headers_; }
    void setHeaders(std::map<std::string, std::string> value) { headers_ = std::move(value); }
    std::int64_t maxDownloadSize() const { return maxDownloadSize_; }
    void setMaxDownloadSize(std::int64_t value) { maxDownloadSize_ = value; }
    std::int64_t numberOfRedirects() const { return numberOfRedirects_; }
    void setNumberOfRedirects(std::int64_t value) { numberOfRedirects_ = value; }
    std::int64_t ipVersion() const { return ipVersion_; }
    void setIpVersion(std::int64_t value) { ipVersion_ = value; }

    // The TLS socket's delegate answers: the server must be trusted for the URL's host.
    bool verifySSLServerCertificateForCurrentHost(const KRCertificate& certificate) const;

private:
    std::int32_t timeout_ = 120;
    platform::URL url_;
    std::map<std::string, std::string> headers_;
    std::int64_t maxDownloadSize_ = 1048576;
    std::int64_t numberOfRedirects_ = 0;
    std::int64_t ipVersion_ = 0;
};

} // namespace kr
