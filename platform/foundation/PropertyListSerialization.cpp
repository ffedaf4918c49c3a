#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/UTF8.hpp"

#include "platform/foundation/Base64.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

constexpr int kMaxDepth = PropertyListSerialization::maximumDepth;

// --- writing -------------------------------------------------------------------------

void appendEscaped(std::string& out, std::string_view text)
{
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // A literal CR would become LF when read back, and XML 1.0 has no other control
            // characters at all: each goes as a character reference, which our reader (and any
            // XML 1.1 reader) takes back.
            if (c < 0x20 && c != '\t' && c != '\n') {
                out += "&#" + std::to_string(c) + ";";
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level), '\t'); }

std::string realText(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

void writeValue(std::string& out, const PropertyList& v, int level)
{
    if (level > kMaxDepth) throw PropertyListError("property list nested too deeply");
    appendIndent(out, level);
    switch (v.kind()) {
    case PropertyList::Kind::String:
        out += "<string>";
        appendEscaped(out, *v.asString());
        out += "</string>\n";
        break;
    case PropertyList::Kind::Integer:
        out += "<integer>";
        out += v.asInt64() ? std::to_string(*v.asInt64()) : std::to_string(*v.asUInt64());
        out += "</integer>\n";
        break;
    case PropertyList::Kind::Real:
        out += "<real>" + realText(*v.asReal()) + "</real>\n";
        break;
    case PropertyList::Kind::Boolean:
        out += *v.asBool() ? "<true/>\n" : "<false/>\n";
        break;
    case PropertyList::Kind::Data: {
        out += "<data>\n";
        // Lines of at most 76 columns counting a tab as 8, never shorter than 16.
        const int lineLength = std::max(16, 76 - 8 * level);
        const std::size_t chunk = static_cast<std::size_t>(lineLength / 4 * 3);
        const Data& bytes = *v.asData();
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - i);
            appendIndent(out, level);
            out += base64Encode(std::span(bytes).subspan(i, n));
            out += '\n';
        }
        appendIndent(out, level);
        out += "</data>\n";
        break;
    }
    case PropertyList::Kind::Date:
        out += "<date>" + PropertyListSerialization::iso8601String(*v.asDate()) + "</date>\n";
        break;
    case PropertyList::Kind::Array: {
        const auto& items = *v.asArray();
        if (items.empty()) {
            out += "<array/>\n";
            break;
        }
        out += "<array>\n";
        for (const auto& item : items) writeValue(out, item, level + 1);
        appendIndent(out, level);
        out += "</array>\n";
        break;
    }
    case PropertyList::Kind::Dictionary: {
        const auto& dict = *v.asDictionary();
        if (dict.empty()) {
            out += "<dict/>\n";
            break;
        }
        out += "<dict>\n";
        for (const auto& [key, item] : dict) {
            appendIndent(out, level + 1);
            out += "<key>";
            appendEscaped(out, key);
            out += "</key>\n";
            writeValue(out, item, level + 1);
        }
        appendIndent(out, level);
        out += "</dict>\n";
        break;
    }
    }
}

// --- XML reading ---------------------------------------------------------------------

// The references of text that pugixml left undecoded: its strings end at a NUL, so "&#0;" is
// decoded here to read back as the NUL it stands for.
void appendDecodingReferences(std::string& out, std::string_view raw)
{
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) return;
        const std::size_t semicolon = raw.find(';', amp);
        if (semicolon == std::string_view::npos) throw PropertyListError("malformed XML property list: unterminated reference");
        const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
        raw.remove_prefix(semicolon + 1);
        static constexpr std::pair<std::string_view, char> named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        if (const auto* entity = std::find_if(std::begin(named), std::end(named), [&](const auto& e) { return e.first == name; });
            entity != std::end(named)) {
            out += entity->second;
            continue;
        }
        if (name.empty() || name[0] != '#')
            throw PropertyListError("malformed XML property list: bad reference &" + std::string(name.substr(0, 16)) + ";");
        const bool hex = name.size() > 1 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t scalar = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            throw PropertyListError("malformed XML property list: bad reference &" + std::string(name.substr(0, 16)) + ";");
        appendUTF8(out, scalar);
    }
}

std::string textOf(const pugi::xml_node& node)
{
    std::string text;
    for (auto child : node.children()) {
        if (child.type() == pugi::node_pcdata) {
            appendDecodingReferences(text, child.value());
        } else if (child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() == pugi::node_element) {
            throw PropertyListError(std::string("unexpected element inside <") + node.name() + ">");
        }
    }
    return text;
}

std::string_view trimmedView(std::string_view s)
{
    while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
}

PropertyList parseInteger(std::string_view text)
{
    text = trimmedView(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        throw PropertyListError("invalid <integer> value");
    }
    if (!negative) return PropertyList(magnitude);
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) throw PropertyListError("<integer> value out of range");
    return PropertyList(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(magnitude));
}

PropertyList parseReal(std::string_view text)
{
    text = trimmedView(text);
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "nan") return PropertyList(std::nan(""));
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return PropertyList(HUGE_VAL);
    if (lower == "-inf" || lower == "-infinity") return PropertyList(-HUGE_VAL);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw PropertyListError("invalid <real> value");
    }
    return PropertyList(v);
}

PropertyList readElement(const pugi::xml_node& node, int depth)
{
    if (depth > kMaxDepth) throw PropertyListError("property list nested too deeply");
    const std::string_view name = node.name();
    if (name == "string") return PropertyList(textOf(node));
    if (name == "integer") return parseInteger(textOf(node));
    if (name == "real") return parseReal(textOf(node));
    if (name == "true" || name == "false") {
        if (!trimmedView(textOf(node)).empty()) throw PropertyListError("<" + std::string(name) + "> must be empty");
        return PropertyList(name == "true");
    }
    if (name == "data") {
        auto bytes = base64Decode(textOf(node));
        if (!bytes) throw PropertyListError("invalid base64 in <data>");
        return PropertyList(std::move(*bytes));
    }
    if (name == "date") {
        auto date = PropertyListSerialization::dateFromISO8601(trimmedView(textOf(node)));
        if (!date) throw PropertyListError("invalid <date> value");
        return PropertyList(*date);
    }
    if (name == "array") {
        PropertyList::Array items;
        for (auto child : node.children()) {
            if (child.type() == pugi::node_element) {
                items.push_back(readElement(child, depth + 1));
            } else if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
                       !trimmedView(child.value()).empty()) {
                throw PropertyListError("unexpected text inside <array>");
            }
        }
        return PropertyList(std::move(items));
    }
    if (name == "dict") {
        PropertyList::Dictionary dict;
        std::optional<std::string> key;
        for (auto child : node.children()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                if (!trimmedView(child.value()).empty()) throw PropertyListError("unexpected text inside <dict>");
                continue;
            }
            if (child.type() != pugi::node_element) continue;
            if (!key) {
                if (std::string_view(child.name()) != "key") throw PropertyListError("expected <key> inside <dict>");
                key = textOf(child);
            } else {
                if (std::string_view(child.name()) == "key") throw PropertyListError("<key> without a value");
                dict.insert_or_assign(std::move(*key), readElement(child, depth + 1));
                key.reset();
            }
        }
        if (key) throw PropertyListError("<key> without a value");
        return PropertyList(std::move(dict));
    }
    throw PropertyListError("unknown element <" + std::string(name) + ">");
}

PropertyList readXML(std::span<const std::uint8_t> bytes)
{
    pugi::xml_document doc;
    const auto result = doc.load_buffer(bytes.data(), bytes.size(),
                                        (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata_single | pugi::parse_doctype,
                                        pugi::encoding_auto);
    if (!result) throw PropertyListError(std::string("malformed XML property list: ") + result.description());
    pugi::xml_node root = doc.document_element();
    if (!root) throw PropertyListError("empty XML property list");
    if (std::string_view(root.name()) != "plist") return readElement(root, 0);
    pugi::xml_node value;
    for (auto child : root.children()) {
        if (child.type() == pugi::node_element) {
            if (value) throw PropertyListError("<plist> holds more than one value");
            value = child;
        } else if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
                   !trimmedView(child.value()).empty()) {
            throw PropertyListError("unexpected text inside <plist>");
        }
    }
    if (!value) throw PropertyListError("<plist> holds no value");
    // The value counts from 0 as the writer and the binary reader count, so that whatever the
    // writer writes reads back.
    return readElement(value, 0);
}

// --- binary reading ------------------------------------------------------------------

// Seconds between 1970-01-01 and the binary format's epoch, 2001-01-01.
constexpr double kAppleEpochOffset = 978307200.0;
// A binary plist can share one object many times; expanding it must not run away.
constexpr std::size_t kMaxBinaryNodes = 1u << 20;

class BinaryReader {
public:
    explicit BinaryReader(std::span<const std::uint8_t> b) : bytes_(b) {}

    PropertyList read()
    {
        if (bytes_.size() < 8 + 32) throw PropertyListError("binary property list too short");
        const auto trailer = bytes_.subspan(bytes_.size() - 32);
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objectCount_ = be(trailer.subspan(8, 8));
        const std::uint64_t top = be(trailer.subspan(16, 8));
        const std::uint64_t tableOffset = be(trailer.subspan(24, 8));
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
            throw PropertyListError("binary property list has bad integer sizes");
        }
        const std::uint64_t limit = bytes_.size() - 32;
        if (objectCount_ == 0 || top >= objectCount_ || tableOffset < 8 || tableOffset > limit ||
            objectCount_ > (limit - tableOffset) / offsetSize_) {
            throw PropertyListError("binary property list has a bad trailer");
        }
        tableOffset_ = tableOffset;
        cache_.resize(objectCount_);
        visiting_.assign(objectCount_, false);
        return object(top, 0);
    }

private:
    struct Cached {
        PropertyList value;
        std::size_t nodes = 0;
    };

    static std::uint64_t be(std::span<const std::uint8_t> s)
    {
        std::uint64_t v = 0;
        for (auto b : s) v = (v << 8) | b;
        return v;
    }

    std::span<const std::uint8_t> range(std::uint64_t offset, std::uint64_t length) const
    {
        const std::uint64_t limit = tableOffset_;
        if (offset > limit || length > limit - offset) throw PropertyListError("binary property list object out of bounds");
        return bytes_.subspan(offset, length);
    }

    std::uint64_t offsetOf(std::uint64_t ref) const
    {
        if (ref >= objectCount_) throw PropertyListError("binary property list reference out of range");
        return be(bytes_.subspan(tableOffset_ + ref * offsetSize_, offsetSize_));
    }

    // Length of a container or string: the low nibble, or an integer object after the marker.
    std::uint64_t length(std::uint8_t marker, std::uint64_t& pos) const
    {
        const std::uint8_t low = marker & 0x0F;
        if (low != 0x0F) return low;
        const auto intMarker = range(pos, 1)[0];
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) throw PropertyListError("binary property list has a bad length");
        const std::uint64_t n = 1ull << (intMarker & 0x0F);
        const std::uint64_t v = be(range(pos + 1, n));
        pos += 1 + n;
        return v;
    }

    PropertyList object(std::uint64_t ref, int depth)
    {
        if (depth > kMaxDepth) throw PropertyListError("property list nested too deeply");
        if (ref >= objectCount_) throw PropertyListError("binary property list reference out of range");
        if (cache_[ref]) {
            count(cache_[ref]->nodes);
            return cache_[ref]->value;
        }
        if (visiting_[ref]) throw PropertyListError("binary property list refers to itself");
        visiting_[ref] = true;
        const std::size_t before = nodes_;
        PropertyList value = parse(offsetOf(ref), depth);
        visiting_[ref] = false;
        cache_[ref] = Cached{value, nodes_ - before};
        return value;
    }

    void count(std::size_t n)
    {
        nodes_ += n;
        if (nodes_ > kMaxBinaryNodes) throw PropertyListError("binary property list expands too far");
    }

    PropertyList parse(std::uint64_t pos, int depth)
    {
        count(1);
        const std::uint8_t marker = range(pos, 1)[0];
        ++pos;
        const std::uint8_t low = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return PropertyList(false);
            if (marker == 0x09) return PropertyList(true);
            throw PropertyListError("binary property list holds an unsupported null or fill object");
        case 0x1: {
            if (low > 4) throw PropertyListError("binary property list integer too wide");
            const std::uint64_t n = 1ull << low;
            const auto b = range(pos, n);
            if (n < 8) return PropertyList(be(b));
            if (n == 8) return PropertyList(static_cast<std::int64_t>(be(b)));
            // 128-bit: values above INT64_MAX are written this way.
            const std::uint64_t high = be(b.subspan(0, 8));
            const std::uint64_t lowBits = be(b.subspan(8, 8));
            if (high == 0) return PropertyList(lowBits);
            if (high == ~0ull && (lowBits >> 63)) return PropertyList(static_cast<std::int64_t>(lowBits));
            throw PropertyListError("binary property list integer out of range");
        }
        case 0x2: {
            if (low == 2) {
                const std::uint32_t bits = static_cast<std::uint32_t>(be(range(pos, 4)));
                float f;
                std::memcpy(&f, &bits, 4);
                return PropertyList(static_cast<double>(f));
            }
            if (low == 3) return PropertyList(readDouble(pos));
            throw PropertyListError("binary property list real has a bad size");
        }
        case 0x3: {
            if (marker != 0x33) throw PropertyListError("binary property list date has a bad size");
            const double seconds = readDouble(pos) + kAppleEpochOffset;
            // Checked before the conversion, which would overflow beyond the range.
            constexpr double earliest = -62135596800.0, end = 253402300800.0;  // 0001-01-01, 10000-01-01
            if (!std::isfinite(seconds) || seconds < earliest || seconds >= end)
                throw PropertyListError("binary property list date out of range");
            const Date date{std::chrono::microseconds(std::llround(seconds * 1e6))};
            if (!PropertyListSerialization::isRepresentable(date)) throw PropertyListError("binary property list date out of range");
            return PropertyList(date);
        }
        case 0x4: {
            const std::uint64_t n = length(marker, pos);
            const auto b = range(pos, n);
            return PropertyList(Data(b.begin(), b.end()));
        }
        case 0x5: {
            const std::uint64_t n = length(marker, pos);
            const auto b = range(pos, n);
            for (auto c : b) {
                if (c >= 0x80) throw PropertyListError("binary property list ASCII string holds non-ASCII bytes");
            }
            return PropertyList(std::string(b.begin(), b.end()));
        }
        case 0x6: {
            const std::uint64_t n = length(marker, pos);
            if (n > (1ull << 40)) throw PropertyListError("binary property list string too long");
            return PropertyList(utf16(range(pos, n * 2)));
        }
        case 0xA: {
            const std::uint64_t n = length(marker, pos);
            if (n > (1ull << 40)) throw PropertyListError("binary property list array too long");
            const auto refs = range(pos, n * refSize_);
            PropertyList::Array items;
            items.reserve(static_cast<std::size_t>(n));
            for (std::uint64_t i = 0; i < n; ++i) items.push_back(object(be(refs.subspan(i * refSize_, refSize_)), depth + 1));
            return PropertyList(std::move(items));
        }
        case 0xD: {
            const std::uint64_t n = length(marker, pos);
            if (n > (1ull << 39)) throw PropertyListError("binary property list dictionary too long");
            const auto refs = range(pos, 2 * n * refSize_);
            PropertyList::Dictionary dict;
            for (std::uint64_t i = 0; i < n; ++i) {
                PropertyList key = object(be(refs.subspan(i * refSize_, refSize_)), depth + 1);
                if (!key.isString()) throw PropertyListError("binary property list dictionary key is not a string");
                dict.insert_or_assign(*key.asString(), object(be(refs.subspan((n + i) * refSize_, refSize_)), depth + 1));
            }
            return PropertyList(std::move(dict));
        }
        default:
            throw PropertyListError("binary property list holds an unsupported object type");
        }
    }

    double readDouble(std::uint64_t pos) const
    {
        const std::uint64_t bits = be(range(pos, 8));
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }

    static std::string utf16(std::span<const std::uint8_t> b)
    {
        std::string out;
        for (std::size_t i = 0; i < b.size(); i += 2) {
            std::uint32_t cp = (b[i] << 8) | b[i + 1];
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 3 >= b.size()) throw PropertyListError("binary property list string has a broken surrogate pair");
                const std::uint32_t lowUnit = (b[i + 2] << 8) | b[i + 3];
                if (lowUnit < 0xDC00 || lowUnit > 0xDFFF) throw PropertyListError("binary property list string has a broken surrogate pair");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lowUnit - 0xDC00);
                i += 2;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                throw PropertyListError("binary property list string has a broken surrogate pair");
            }
            appendUTF8(out, cp);
        }
        return out;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint8_t offsetSize_ = 0;
    std::uint8_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::vector<std::optional<Cached>> cache_;
    std::vector<bool> visiting_;
    std::size_t nodes_ = 0;
};

} // namespace

std::string PropertyListSerialization::xmlString(const PropertyList& value)
{
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    writeValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

Data PropertyListSerialization::xmlData(const PropertyList& value)
{
    const std::string s = xmlString(value);
    return Data(s.begin(), s.end());
}

PropertyList PropertyListSerialization::propertyList(std::span<const std::uint8_t> bytes, Format* format)
{
    static constexpr char kMagic[] = "bplist00";
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 8) == 0) {
        if (format) *format = Format::Binary;
        return BinaryReader(bytes).read();
    }
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
        throw PropertyListError("unsupported binary property list version");
    }
    if (format) *format = Format::XML;
    return readXML(bytes);
}

PropertyList PropertyListSerialization::propertyList(std::string_view text, Format* format)
{
    return propertyList(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), format);
}

PropertyList PropertyListSerialization::readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PropertyListError("cannot open " + path.string());
    Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PropertyListError("cannot read " + path.string());
    return propertyList(std::span<const std::uint8_t>(bytes));
}

bool PropertyListSerialization::isRepresentable(Date date)
{
    using namespace std::chrono;
    return date >= sys_days(year(1) / January / 1) && date < sys_days(year(10000) / January / 1);
}

std::string PropertyListSerialization::iso8601String(Date date)
{
    using namespace std::chrono;
    if (!isRepresentable(date)) throw PropertyListError("a date outside the years 1 to 9999 has no property-list form");
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day ymd{days};
    const hh_mm_ss time{seconds - days};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::optional<Date> PropertyListSerialization::dateFromISO8601(std::string_view text)
{
    // Exactly yyyy-MM-ddTHH:mm:ssZ.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                             std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const Date t{sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second)};
    if (!isRepresentable(t)) return std::nullopt;
    return t;
}

} // namespace platform
