#include "platform/foundation/URL.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return c && std::strchr("!$&'()*+,;=", c); }

// Checks that every character is unreserved, a sub-delimiter, in `extra`, or a valid escape.
bool validComponent(std::string_view s, std::string_view extra)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// RFC 3986 5.2.4. The input is only ever shortened at its front and the output only changes at
// its end, so a view and an append/truncate keep the work linear in the path's length (paths
// come from servers: redirect locations).
std::string removeDotSegments(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? std::string_view("/") : in.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            std::size_t end = in.find('/', in[0] == '/' ? 1 : 0);
            if (end == std::string_view::npos) end = in.size();
            out += in.substr(0, end);
            in.remove_prefix(end);
        }
    }
    return out;
}

} // namespace

std::string percentEncode(std::string_view text, std::string_view allowed)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c) || (c && allowed.find(c) != std::string_view::npos)) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        unsigned v = 0;
        std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text)
{
    URL url;
    std::string_view rest = text;

    // Scheme: letters, digits, "+-." after a leading letter, ended by ":" before any "/?#".
    const auto colon = rest.find(':');
    const auto delimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
        const std::string_view scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        url.scheme_ = lower(scheme);
        rest.remove_prefix(colon + 1);
    }

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        if (!validComponent(*url.fragment_, ":@/?")) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        if (!validComponent(*url.query_, ":@/?")) return std::nullopt;
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userInfo_ = std::string(authority.substr(0, at));
            if (!validComponent(*url.userInfo_, ":")) return std::nullopt;
            authority.remove_prefix(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        if (authority.starts_with("[")) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string address(authority.substr(1, close - 1));
            // A zone identifier ("%25en0") is allowed after the address (RFC 6874).
            if (const auto zone = address.find("%25"); zone != std::string::npos) {
                if (!validComponent(address.substr(zone + 3), "") || zone + 3 == address.size()) return std::nullopt;
                address.erase(zone);
            }
            in6_addr scratch{};
            if (inet_pton(AF_INET6, address.c_str(), &scratch) != 1) return std::nullopt;
            url.host_ = std::string(authority.substr(0, close + 1));
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            const auto portColon = authority.rfind(':');
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
                authority = authority.substr(0, portColon);
            }
            if (!validComponent(authority, "")) return std::nullopt;
            auto decoded = percentDecode(authority);
            if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
            url.host_ = std::string(authority);
        }
        if (hasPort && !portText.empty()) {
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
            if (ec != std::errc() || ptr != portText.data() + portText.size() || value > 65535 || portText.size() > 5) {
                return std::nullopt;
            }
            url.port_ = static_cast<std::uint16_t>(value);
        }
    } else if (url.scheme_.empty()) {
        // A relative path's first segment must not look like a scheme.
        const auto firstSlash = rest.find('/');
        if (rest.substr(0, firstSlash).find(':') != std::string_view::npos) return std::nullopt;
    }

    if (!validComponent(rest, ":@/")) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

URL URL::fromComponents(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port,
                        std::string_view path, const std::vector<QueryItem>& queryItems)
{
    URL url;
    url.scheme_ = lower(scheme);
    url.hasAuthority_ = true;
    url.host_ = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : percentEncode(host, "!$'()*,;");
    url.port_ = port;
    url.path_ = percentEncode(path, "/:@!$&'()*+,;=");
    if (!url.path_.empty() && url.path_[0] != '/') url.path_.insert(url.path_.begin(), '/');
    if (!queryItems.empty()) {
        std::string q;
        for (const auto& [name, value] : queryItems) {
            if (!q.empty()) q += '&';
            q += percentEncode(name, "/?:@!$'()*,;");
            if (value) q += "=" + percentEncode(*value, "/?:@!$'()*,;");
        }
        url.query_ = std::move(q);
    }
    return url;
}

std::string URL::string() const
{
    std::string out;
    if (!scheme_.empty()) out += scheme_ + ":";
    if (hasAuthority_) {
        out += "//";
        if (userInfo_) out += *userInfo_ + "@";
        out += host_;
        if (port_) out += ":" + std::to_string(*port_);
    }
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::optional<std::string> URL::user() const
{
    if (!userInfo_) return std::nullopt;
    return percentDecode(userInfo_->substr(0, userInfo_->find(':')));
}

std::optional<std::string> URL::password() const
{
    if (!userInfo_) return std::nullopt;
    const auto colon = userInfo_->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return percentDecode(userInfo_->substr(colon + 1));
}

std::optional<std::string> URL::host() const
{
    if (!hasAuthority_) return std::nullopt;
    if (host_.starts_with("[")) {
        auto inner = host_.substr(1, host_.size() - 2);
        return percentDecode(inner); // "%25" of a zone identifier becomes "%"
    }
    return percentDecode(host_);
}

std::string URL::path() const { return percentDecode(path_).value_or(path_); }

std::vector<URL::QueryItem> URL::queryItems() const
{
    std::vector<QueryItem> items;
    if (!query_ || query_->empty()) return items;
    std::string_view q = *query_;
    while (true) {
        const auto amp = q.find('&');
        const std::string_view item = q.substr(0, amp);
        const auto eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq)).value_or(std::string(item.substr(0, eq)));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) value = percentDecode(item.substr(eq + 1)).value_or(std::string(item.substr(eq + 1)));
        items.emplace_back(std::move(name), std::move(value));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return items;
}

std::string URL::lastPathComponent() const
{
    std::string_view p = path_;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view last = (slash == std::string_view::npos || p.size() == 1) ? p : p.substr(slash + 1);
    return percentDecode(last).value_or(std::string(last));
}

namespace {

// Without an authority, a path that dot-segment removal left starting with "//" would print as
// one ("a:/.//evil" must not become "a://evil"); "/." keeps it a path.
void keepPathOffAuthority(bool hasAuthority, std::string& path)
{
    if (!hasAuthority && path.starts_with("//")) path.insert(0, "/.");
}

} // namespace

std::optional<URL> URL::resolved(std::string_view reference) const
{
    auto r = parse(reference);
    if (!r) return std::nullopt;
    URL t;
    if (!r->scheme_.empty()) {
        t = *r;
        t.path_ = removeDotSegments(r->path_);
        keepPathOffAuthority(t.hasAuthority_, t.path_);
        return t;
    }
    t.scheme_ = scheme_;
    t.fragment_ = r->fragment_;
    if (r->hasAuthority_) {
        t.hasAuthority_ = true;
        t.userInfo_ = r->userInfo_;
        t.host_ = r->host_;
        t.port_ = r->port_;
        t.path_ = removeDotSegments(r->path_);
        t.query_ = r->query_;
        return t;
    }
    t.hasAuthority_ = hasAuthority_;
    t.userInfo_ = userInfo_;
    t.host_ = host_;
    t.port_ = port_;
    if (r->path_.empty()) {
        t.path_ = path_;
        t.query_ = r->query_ ? r->query_ : query_;
        return t;
    }
    if (r->path_.starts_with("/")) {
        t.path_ = removeDotSegments(r->path_);
    } else {
        std::string merged;
        if (hasAuthority_ && path_.empty()) {
            merged = "/" + r->path_;
        } else {
            const auto slash = path_.rfind('/');
            merged = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + r->path_;
        }
        t.path_ = removeDotSegments(merged);
    }
    keepPathOffAuthority(t.hasAuthority_, t.path_);
    t.query_ = r->query_;
    return t;
}

} // namespace platform
