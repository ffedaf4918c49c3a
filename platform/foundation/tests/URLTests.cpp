#include "platform/foundation/URL.hpp"

#include <gtest/gtest.h>

using namespace platform;

TEST(URL, ParsesComponents)
{
    auto url = URL::parse("HTTPS://us%65r:p%40ss@Example.com:8443/a%20b/c.ovpn?x=1&y=%26&flag#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "p@ss");
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a b/c.ovpn");
    EXPECT_EQ(url->percentEncodedPath(), "/a%20b/c.ovpn");
    EXPECT_EQ(url->query(), "x=1&y=%26&flag");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->lastPathComponent(), "c.ovpn");
    EXPECT_EQ(url->queryItems(), (std::vector<URL::QueryItem>{{"x", "1"}, {"y", "&"}, {"flag", std::nullopt}}));
    EXPECT_EQ(url->string(), "https://us%65r:p%40ss@Example.com:8443/a%20b/c.ovpn?x=1&y=%26&flag#frag");

    struct Case {
        const char* text;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string path;
    };
    const Case cases[] = {
        {"http://[::1]:35001/saml", "::1", 35001, "/saml"},
        {"http://[fe80::1%25en0]/", "fe80::1%en0", std::nullopt, "/"},
        {"http://127.0.0.1", "127.0.0.1", std::nullopt, ""},
        {"http://host:/x", "host", std::nullopt, "/x"},
        {"file:///etc/hosts", "", std::nullopt, "/etc/hosts"},
        {"mailto:someone@example.com", std::nullopt, std::nullopt, "someone@example.com"},
        {"tamberlyn://connect/Office%20VPN", "connect", std::nullopt, "/Office VPN"},
        {"/relative/path?q", std::nullopt, std::nullopt, "/relative/path"},
    };
    for (const auto& c : cases) {
        auto u = URL::parse(c.text);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->host(), c.host) << c.text;
        EXPECT_EQ(u->port(), c.port) << c.text;
        EXPECT_EQ(u->path(), c.path) << c.text;
    }
}

TEST(URL, RejectsMalformedText)
{
    for (const char* bad : {"http://exa mple.com/", "http://example.com/a b", "http://host:65536/", "http://host:12a/",
                            "http://host:-1/", "http://[::1/", "http://[not-ipv6]/", "http://[::1]x/", "http://h/%zz",
                            "http://h/%4", "http://h%00ost/", "1http://x/", "ht tp://x/", "http://h/\n", "a:b/c:d e",
                            "http://h/?q=<script>", "http://h/#a#b"}) {
        EXPECT_FALSE(URL::parse(bad)) << bad;
    }
}

TEST(URL, ResolvesReferencesAsRFC3986Does)
{
    // The examples of RFC 3986 section 5.4.
    const auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},   {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},   {"./", "http://a/b/c/"},       {"..", "http://a/b/"},
        {"../g", "http://a/b/g"}, {"../..", "http://a/"},        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},    {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."}, {"..g", "http://a/b/c/..g"},  {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/../y", "http://a/b/c/y"},
    };
    for (const auto& [reference, expected] : cases) {
        auto r = base->resolved(reference);
        ASSERT_TRUE(r) << reference;
        EXPECT_EQ(r->string(), expected) << reference;
    }
    EXPECT_FALSE(base->resolved("http://bad host/"));

    // Long runs of dot segments, as a hostile server's redirect may send them.
    std::string ups, downs;
    for (int i = 0; i < 50000; ++i) ups += "../";
    for (int i = 0; i < 50000; ++i) downs += "d/";
    EXPECT_EQ(base->resolved(ups + "g")->string(), "http://a/g");
    EXPECT_EQ(base->resolved("/" + downs + ups + "g")->string(), "http://a/g");
    EXPECT_EQ(base->resolved("/" + downs + "./../" + "g")->string(), "http://a/" + downs.substr(0, downs.size() - 2) + "g");
}

TEST(URL, ResolvedPathNeverTurnsIntoAnAuthority)
{
    // Dot segments removed in front of "//" in a URL without a host; the text read back must
    // name no host either.
    const std::pair<const char*, const char*> cases[] = {
        {"https:/.//evil.example/x", "https:/.//evil.example/x"},
        {"https:/a/..//evil.example", "https:/.//evil.example"},
    };
    const auto base = URL::parse("http://a/b");
    const auto hostless = URL::parse("mailto:x");
    ASSERT_TRUE(base && hostless);
    for (const auto& [reference, expected] : cases) {
        auto r = base->resolved(reference);
        ASSERT_TRUE(r) << reference;
        EXPECT_EQ(r->string(), expected) << reference;
        auto again = URL::parse(r->string());
        ASSERT_TRUE(again) << reference;
        EXPECT_FALSE(again->host()) << reference;
        EXPECT_EQ(*again, *r) << reference;
    }
    auto merged = hostless->resolved("/..//evil.example");
    ASSERT_TRUE(merged);
    EXPECT_FALSE(URL::parse(merged->string())->host());
}

TEST(URL, BuildsFromComponentsWithEncoding)
{
    const auto url = URL::fromComponents("https", "vpn.example.com", 943, "/rest/Get User",
                                         {{"a b", "c&d=e+f#g"}, {"flag", std::nullopt}});
    EXPECT_EQ(url.string(), "https://vpn.example.com:943/rest/Get%20User?a%20b=c%26d%3De%2Bf%23g&flag");
    EXPECT_EQ(url.queryItems(), (std::vector<URL::QueryItem>{{"a b", "c&d=e+f#g"}, {"flag", std::nullopt}}));
    EXPECT_EQ(URL::parse(url.string()), url);
    EXPECT_EQ(URL::fromComponents("http", "::1", 80, "saml").string(), "http://[::1]:80/saml");

    EXPECT_EQ(percentEncode("\u00e9/ ~"), "%C3%A9%2F%20~");
    EXPECT_EQ(percentDecode("%C3%A9%2f"), "\u00e9/");
    EXPECT_EQ(percentDecode("100%"), std::nullopt);
}
