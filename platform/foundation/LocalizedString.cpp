#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/UTF8.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// UTF-16 with a byte-order mark to UTF-8; nothing on broken surrogates.
std::optional<std::string> fromUTF16(std::string_view bytes, bool bigEndian)
{
    std::string out;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    if (bytes.size() % 2) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        appendUTF8(out, cp);
    }
    return out;
}

class StringsParser {
public:
    explicit StringsParser(std::string_view s) : s_(s) {}

    std::optional<std::map<std::string, std::string>> parse()
    {
        std::map<std::string, std::string> table;
        while (true) {
            if (!skipSpace()) return std::nullopt;
            if (pos_ >= s_.size()) return table;
            auto key = token();
            if (!key || !skipSpace()) return std::nullopt;
            if (peek() == ';') {
                ++pos_;
                table.insert_or_assign(*key, *key);
                continue;
            }
            if (peek() != '=') return std::nullopt;
            ++pos_;
            if (!skipSpace()) return std::nullopt;
            auto value = token();
            if (!value || !skipSpace() || peek() != ';') return std::nullopt;
            ++pos_;
            table.insert_or_assign(std::move(*key), std::move(*value));
        }
    }

private:
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    // Skips white space and comments; false on an unterminated comment.
    bool skipSpace()
    {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (s_.substr(pos_, 2) == "/*") {
                const auto end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return false;
                pos_ = end + 2;
            } else if (s_.substr(pos_, 2) == "//") {
                const auto end = s_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    std::optional<std::string> token()
    {
        if (peek() == '"') return quoted();
        const std::size_t start = pos_;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '$' || c == ':' || c == '/' || c == '-') {
                ++pos_;
            } else {
                break;
            }
        }
        if (pos_ == start) return std::nullopt;
        return std::string(s_.substr(start, pos_ - start));
    }

    std::optional<std::string> quoted()
    {
        ++pos_;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            const char e = s_[pos_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            case 'U':
            case 'u': {
                if (pos_ + 4 > s_.size()) return std::nullopt;
                std::uint32_t cp = 0;
                auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
                if (ec != std::errc() || p != s_.data() + pos_ + 4) return std::nullopt;
                pos_ += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\U") {
                    std::uint32_t low = 0;
                    auto [q, ec2] = std::from_chars(s_.data() + pos_ + 2, s_.data() + std::min(s_.size(), pos_ + 6), low, 16);
                    if (ec2 == std::errc() && q == s_.data() + pos_ + 6 && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        pos_ += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
                appendUTF8(out, cp);
                break;
            }
            default: out += e; // \" \\ \' and anything else stand for themselves
            }
        }
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

struct TableCache {
    std::mutex mutex;
    // Keyed by the table file's path; a missing or malformed table is cached as empty.
    std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>> tables;
};

TableCache& cache()
{
    static TableCache* c = new TableCache;
    return *c;
}

std::shared_ptr<const std::map<std::string, std::string>> loadTable(const std::filesystem::path& path)
{
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.tables.find(path.string()); it != c.tables.end()) return it->second;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = in ? parseStringsTable(bytes) : std::nullopt;
    auto table = std::make_shared<const std::map<std::string, std::string>>(parsed.value_or(std::map<std::string, std::string>{}));
    std::lock_guard lock(c.mutex);
    return c.tables.try_emplace(path.string(), table).first->second;
}

std::string argumentText(const FormatArgument& a)
{
    if (auto s = std::get_if<std::string>(&a)) return *s;
    if (auto i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
    const double d = std::get<double>(a);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, end);
}

std::optional<std::string> integerText(const FormatArgument& a, bool isUnsigned)
{
    if (auto i = std::get_if<std::int64_t>(&a)) {
        return isUnsigned ? std::to_string(static_cast<std::uint64_t>(*i)) : std::to_string(*i);
    }
    if (auto d = std::get_if<double>(&a); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18) {
        return std::to_string(static_cast<std::int64_t>(*d));
    }
    return std::nullopt;
}

std::optional<std::string> realText(const FormatArgument& a, char conversion)
{
    double d;
    if (auto p = std::get_if<double>(&a)) d = *p;
    else if (auto i = std::get_if<std::int64_t>(&a)) d = static_cast<double>(*i);
    else return std::nullopt;
    char buf[512];
    // The format here is ours, never the caller's.
    std::snprintf(buf, sizeof buf, conversion == 'f' ? "%f" : "%g", d);
    return std::string(buf);
}

} // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes)
{
    std::optional<std::string> converted;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        converted = fromUTF16(bytes.substr(2), false);
        if (!converted) return std::nullopt;
        bytes = *converted;
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        converted = fromUTF16(bytes.substr(2), true);
        if (!converted) return std::nullopt;
        bytes = *converted;
    } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    return StringsParser(bytes).parse();
}

std::string localizedString(std::string_view key, std::string_view table, const Bundle& bundle)
{
    // The table of the last look-up on this thread, as loaded tables are kept for good: a menu of
    // many rows asks for the same few strings, and the path to a table costs more than the look-up.
    struct Last {
        std::string resources, table;
        std::shared_ptr<const std::map<std::string, std::string>> entries;
    };
    thread_local Last last;
    const std::string& resources = bundle.resourcePath().native();
    if (!last.entries || last.resources != resources || last.table != table) {
        const auto path = bundle.resourcePath() / "en.lproj" / (std::string(table) + ".strings");
        last = {resources, std::string(table), loadTable(path)};
    }
    if (auto it = last.entries->find(std::string(key)); it != last.entries->end()) return it->second;
    return std::string(key);
}

std::string localizedString(std::string_view key, std::string_view table)
{
    return localizedString(key, table, Bundle::main());
}

std::string formatString(std::string_view format, const std::vector<FormatArgument>& arguments)
{
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Optional position "n$".
        std::optional<std::size_t> position;
        std::size_t j = i;
        std::size_t n = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && n < 1000) n = n * 10 + (format[j++] - '0');
        if (j > i && j < format.size() && format[j] == '$' && n >= 1) {
            position = n - 1;
            i = j + 1;
        }
        // Length modifiers carry no meaning here: every integer is 64-bit already.
        while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'q' || format[i] == 'z' ||
                                     format[i] == 't' || format[i] == 'j')) {
            ++i;
        }
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        const char conversion = format[i++];
        const std::size_t index = position.value_or(next);
        std::optional<std::string> text;
        if (index < arguments.size()) {
            const auto& arg = arguments[index];
            switch (conversion) {
            case '@': text = argumentText(arg); break;
            case 'd':
            case 'i': text = integerText(arg, false); break;
            case 'u': text = integerText(arg, true); break;
            case 'f':
            case 'g': text = realText(arg, conversion); break;
            default: break;
            }
        }
        if (!text) {
            out.append(format.substr(start, i - start));
            continue;
        }
        out += *text;
        if (!position) ++next;
    }
    return out;
}

} // namespace platform
