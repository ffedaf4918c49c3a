#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A URI reference as RFC 3986 defines it: scheme, authority (user information, host, port),
// path, query and fragment. parse() accepts only well-formed text (no spaces or control
// characters, valid percent escapes, a port of at most 65535, a bracketed host that is an
// IPv6 address); components are kept percent-encoded as given, and the accessors without
// "percentEncoded" decode them.
class URL {
public:
    using QueryItem = std::pair<std::string, std::optional<std::string>>;

    static std::optional<URL> parse(std::string_view text);

    // Builds http(s)-style URLs from decoded parts; everything outside the unreserved set of
    // each part is percent-encoded (in query items also "&", "=", "+" and "#").
    static URL fromComponents(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port,
                              std::string_view path, const std::vector<QueryItem>& queryItems = {});

    std::string string() const;

    bool isAbsolute() const { return !scheme_.empty(); }
    // Lower-cased; empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Decoded; an IPv6 address without its brackets. Nothing without an authority.
    std::optional<std::string> host() const;
    std::optional<std::uint16_t> port() const { return port_; }
    std::string path() const;
    const std::string& percentEncodedPath() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // Query split at "&" and the first "=", each part decoded ("+" stays "+").
    std::vector<QueryItem> queryItems() const;
    // The last path segment, decoded.
    std::string lastPathComponent() const;

    // Resolves a reference against this URL (RFC 3986 section 5.2), as a redirect's Location is.
    std::optional<URL> resolved(std::string_view reference) const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    std::string scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> userInfo_;
    std::string host_; // as written, brackets included
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Percent-encodes every byte except ASCII letters, digits, "-._~" and the bytes in `allowed`.
std::string percentEncode(std::string_view text, std::string_view allowed = {});
// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace platform
