/*
 * Turns the bytes of an RSS feed into a list of releases and puts version strings in order, so
 * that the newest release can be picked. Appcast::parse turns away oversized, malformed and
 * non-RSS input first, then settles the namespace prefixes once from the root element and reads
 * the items with them. compareVersions cuts both strings with parts() and walks the two lists side
 * by side; parse uses the same cutting to drop items whose version has no part to compare.
 * newestNewerThan needs just that order and the items kept. No state outlives a call.
 */
#include "platform/update/Appcast.hpp"

#include "platform/foundation/URL.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <set>

namespace platform {

namespace {

constexpr std::string_view feedNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// The text is a view into the string given to parts(), so a Part must not outlive that string.
struct Part {
    bool number;
    std::string_view text; // digits without their leading zeros, or the characters
};

bool separator(char c) { return c == '.' || c == '-' || c == '_' || c == '+' || c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// "1.0b12" gives 1, 0, "b", 12: a part ends at a separator and also where digits meet other
// characters. An empty string, or one of separators alone, gives no parts.
std::vector<Part> parts(std::string_view version)
{
    std::vector<Part> out;
    for (std::size_t at = 0; at < version.size();) {
        if (separator(version[at])) {
            ++at;
            continue;
        }
        const bool number = digit(version[at]);
        std::size_t end = at;
        while (end < version.size() && !separator(version[end]) && digit(version[end]) == number) ++end;
        std::string_view text = version.substr(at, end - at);
        // "007" becomes "7", but "000" keeps its last digit and becomes "0", the form isZero looks
        // for.
        if (number) {
            while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
        }
        out.push_back({number, text});
        at = end;
    }
    return out;
}

// string_view::compare promises no more than the sign of its result. Reduced to -1, 0 or 1,
// swapping the arguments of a comparison gives the exact negative.
int sign(int value) { return (value > 0) - (value < 0); }

// Numbers of any length compare by value: fewer digits (no leading zeros) is smaller.
int compareNumbers(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equally many digits, the order of the characters is the order of the values.
    return sign(a.compare(b));
}

bool isZero(const Part& part) { return part.number && part.text == "0"; }

// Prefixes the document binds to the feed's namespace, "sparkle" among them when nothing does.
std::set<std::string> feedPrefixes(const pugi::xml_node& root)
{
    // Declarations on the root element alone are collected; a prefix bound deeper in the document
    // is not seen.
    std::set<std::string> prefixes;
    for (auto attribute : root.attributes()) {
        const std::string_view name = attribute.name();
        if (name.starts_with("xmlns:") && attribute.value() == feedNamespace) prefixes.emplace(name.substr(6));
    }
    if (prefixes.empty()) prefixes.emplace("sparkle");
    return prefixes;
}

// The prefix must be one of the feed's and the rest must match exactly, so a name without a colon
// does not match.
bool isFeedName(std::string_view qualified, std::string_view local, const std::set<std::string>& prefixes)
{
    const auto colon = qualified.find(':');
    if (colon == std::string_view::npos || qualified.substr(colon + 1) != local) return false;
    return prefixes.count(std::string(qualified.substr(0, colon))) > 0;
}

std::string trimmed(std::string_view text)
{
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Gives back the trimmed text itself, not a form rebuilt from the parsed URL. Other schemes, such
// as javascript: or file:, and addresses without a host give nothing, so they can't reach the user
// as a link.
std::optional<std::string> webAddress(std::string_view text)
{
    const std::string address = trimmed(text);
    auto url = URL::parse(address);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->host() || url->host()->empty())
        return std::nullopt;
    return address;
}

// The feed's value named `local`: a child element's text, else an attribute of the enclosure.
std::string feedValue(const pugi::xml_node& item, const pugi::xml_node& enclosure, std::string_view local,
                      const std::set<std::string>& prefixes)
{
    // The first matching child decides even when it is empty: an empty version element hides a
    // version attribute on the enclosure.
    for (auto child : item.children())
        if (child.type() == pugi::node_element && isFeedName(child.name(), local, prefixes))
            return trimmed(child.text().get());
    for (auto attribute : enclosure.attributes())
        if (isFeedName(attribute.name(), local, prefixes)) return trimmed(attribute.value());
    return {};
}

bool fail(std::string* error, std::string reason)
{
    if (error) *error = std::move(reason);
    return false;
}

} // namespace

int compareVersions(std::string_view a, std::string_view b)
{
    const auto left = parts(a), right = parts(b);
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const Part &x = left[i], &y = right[i];
        // At the first place where a number meets text the number wins: in "1.0.1" against "1.0b1"
        // the third parts are 1 and "b".
        if (x.number != y.number) return x.number ? 1 : -1;
        const int order = x.number ? compareNumbers(x.text, y.text) : sign(x.text.compare(y.text));
        if (order != 0) return order;
    }
    // The longer one goes on: with text it is a pre-release (older), with a number other than
    // zero a later release (newer).
    const auto& longer = left.size() > right.size() ? left : right;
    const int longerSign = left.size() > right.size() ? 1 : -1;
    // For "1.0.0b1" against "1.0" the extra 0 is passed over, then "b" makes the longer one older.
    // When only zeros are left over, the versions are equal.
    for (std::size_t i = common; i < longer.size(); ++i) {
        if (!longer[i].number) return -longerSign;
        if (!isZero(longer[i])) return longerSign;
    }
    return 0;
}

std::optional<Appcast> Appcast::parse(std::string_view bytes, std::string* error)
{
    if (bytes.size() > maximumSize) {
        fail(error, "the feed is larger than " + std::to_string(maximumSize) + " bytes");
        return std::nullopt;
    }
    pugi::xml_document document;
    // The encoding is fixed, so pugixml does not work it out from the bytes. load_buffer parses a
    // copy of its own and leaves the caller's bytes alone.
    const auto result = document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        fail(error, std::string("the feed is not XML: ") + result.description());
        return std::nullopt;
    }
    const auto root = document.document_element();
    // Looking up a child of an absent pugixml node gives another empty node, so root and channel
    // can be tested together below.
    const auto channel = root.child("channel");
    if (std::string_view(root.name()) != "rss" || !channel) {
        fail(error, "the feed is not an RSS channel");
        return std::nullopt;
    }
    const auto prefixes = feedPrefixes(root);
    Appcast appcast;
    for (auto item : channel.children("item")) {
        // May be an empty node; feedValue then finds no attributes on it and the child elements
        // alone count.
        const auto enclosure = item.child("enclosure");
        AppcastItem entry;
        entry.version = feedValue(item, enclosure, "version", prefixes);
        // A version like ". -" is not empty but has no parts, so it would say nothing about which
        // release is newer.
        if (entry.version.empty() || parts(entry.version).empty()) continue;
        entry.displayVersion = feedValue(item, enclosure, "shortVersionString", prefixes);
        if (entry.displayVersion.empty()) entry.displayVersion = entry.version;
        entry.title = trimmed(item.child("title").text().get());
        entry.infoURL = webAddress(item.child("link").text().get());
        if (enclosure) entry.downloadURL = webAddress(enclosure.attribute("url").value());
        appcast.items.push_back(std::move(entry));
    }
    return appcast;
}

std::optional<AppcastItem> Appcast::newestNewerThan(std::string_view currentVersion) const
{
    // Points into items and is copied on return. Since a later item must be strictly newer to
    // replace it, the first of several equal versions in feed order stays.
    const AppcastItem* newest = nullptr;
    for (const auto& item : items)
        if (compareVersions(item.version, currentVersion) > 0 && (!newest || compareVersions(item.version, newest->version) > 0))
            newest = &item;
    if (!newest) return std::nullopt;
    return *newest;
}

} // namespace platform
