// Update feeds: an RSS channel whose items each announce one release, with its build version
// (compared with the bundle's CFBundleVersion), its display version and where to get it.
//
//   <rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
//     <item><title>3.2</title><link>https://example.org/3.2</link>
//       <sparkle:version>5100</sparkle:version>
//       <sparkle:shortVersionString>3.2</sparkle:shortVersionString>
//       <enclosure url="https://example.org/tamberlyn_3.2.deb" length="1" type="application/octet-stream"/>
//     </item>
//   </channel></rss>
//
// The versions may also be attributes of the enclosure. Feeds come from the network: any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Version strings as feeds and bundles write them ("3.2", "3.2b1", "5100"), compared part by
// part: runs of digits by value, runs of other characters as text, with ".", "-", "_", "+"
// and blanks only between parts. A number is newer than text in its place, so "1.0.1" is newer
// than "1.0b1"; a release is newer than a pre-release of it ("1.0" than "1.0b1"); trailing
// zero parts change nothing ("1.0" is "1.0.0"). Negative, zero or positive as `a` is older, the
// same or newer than `b`.
int compareVersions(std::string_view a, std::string_view b);

struct AppcastItem {
    std::string title;
    // The build version, compared with the bundle's.
    std::string version;
    // What people read; the build version when the feed names none.
    std::string displayVersion;
    // The release's page and its download, each only when it is an http or https address.
    std::optional<std::string> infoURL;
    std::optional<std::string> downloadURL;
};

struct Appcast {
    // Larger feeds are refused before they are parsed.
    static constexpr std::size_t maximumSize = 1 << 20;

    // The items that name a build version, in feed order. Nothing, with the reason in `error`,
    // when the bytes are not an RSS channel.
    static std::optional<Appcast> parse(std::string_view bytes, std::string* error = nullptr);

    // The newest item newer than `currentVersion`, if any.
    std::optional<AppcastItem> newestNewerThan(std::string_view currentVersion) const;

    std::vector<AppcastItem> items;
};

} // namespace platform
