#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace platform {

class PropertyListError : public std::runtime_error {
public:
    explicit PropertyListError(const std::string& what) : std::runtime_error(what) {}
    std::string description() const { return what(); }
};

// Reading and writing property lists in Apple's formats.
//
// XML output matches what macOS and python3's plistlib write: the XML declaration and DOCTYPE,
// tab indentation, sorted dictionary keys, <dict/> and <array/> when empty, <true/>/<false/>,
// base64 <data> in lines at the element's indentation, <date> as ISO 8601 UTC to the second.
// Reals use the shortest text that reads back exactly ("1.5", "1", "1e+100").
class PropertyListSerialization {
public:
    enum class Format { XML, Binary };

    // Deeper nesting than this (the top value being at depth 0) is refused by every reader and
    // writer, JSON's included, rather than risking the stack on hostile input.
    static constexpr int maximumDepth = 512;

    static Data xmlData(const PropertyList& value);
    static std::string xmlString(const PropertyList& value);

    // Reads XML or binary ("bplist00") property lists; throws PropertyListError on anything
    // malformed, truncated or unsupported, never returning part of a document.
    static PropertyList propertyList(std::span<const std::uint8_t> bytes, Format* format = nullptr);
    static PropertyList propertyList(std::string_view text, Format* format = nullptr);

    // Reads a whole file; a missing or unreadable file is a PropertyListError too.
    static PropertyList readFile(const std::filesystem::path& path);

    // The dates every format here carries: from 0001-01-01T00:00:00Z to the end of 9999. The
    // readers refuse others, and the writers cannot write them.
    static bool isRepresentable(Date date);

    // ISO 8601 "yyyy-MM-ddTHH:mm:ssZ" in UTC, as <date> carries it (sub-seconds dropped); for a
    // date that is not representable, a PropertyListError.
    static std::string iso8601String(Date date);
    static std::optional<Date> dateFromISO8601(std::string_view text);
};

} // namespace platform
