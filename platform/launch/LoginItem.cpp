/*
 * Makes the running application start at login by keeping a desktop entry under its bundle
 * identifier in the user's autostart folder. The entry file is the sole record: status,
 * registering and unregistering each read it afresh, and nothing is cached. Ownership is decided
 * by the program the entry's Exec value starts, so the text written by desktopEntryExecValue must
 * come back unchanged through unescapeValue and firstExecWord. A file there that is unreadable,
 * malformed or starts another program counts as someone else's, and is neither overwritten nor
 * removed.
 */
#include "platform/launch/LoginItem.hpp"

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Bundle.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The string escapes of a value: \s \n \t \r \\; an unknown escape is kept as it is.
std::string unescapeValue(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\', out += next; break;
        }
    }
    return out;
}

// The first word of an Exec line: a quoted argument loses its quotes and the backslashes of
// its four escapable characters; "%%" stands for "%".
std::optional<std::string> firstExecWord(const std::string& exec)
{
    std::size_t i = 0;
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    // An Exec of blanks alone names no program.
    if (i == exec.size()) return std::nullopt;
    std::string word;
    if (exec[i] == '"') {
        ++i;
        bool closed = false;
        for (; i < exec.size(); ++i) {
            const char c = exec[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // A backslash before any other character is an ordinary character and stays in the
            // word.
            if (c == '\\' && i + 1 < exec.size()) {
                const char next = exec[i + 1];
                if (next == '"' || next == '`' || next == '$' || next == '\\') {
                    word += next;
                    ++i;
                    continue;
                }
            }
            word += c;
        }
        // An argument goes on to a blank after its closing quote.
        if (!closed || (i < exec.size() && exec[i] != ' ' && exec[i] != '\t')) return std::nullopt;
    } else {
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') word += exec[i++];
    }
    // Pairs are halved from the left, so "%%%" gives "%%"; a single "%" as in "%u" stays as it is.
    std::string out;
    for (std::size_t k = 0; k < word.size(); ++k) {
        out += word[k];
        if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
    }
    return out;
}

// True when the identifier can be one file name inside the autostart folder: a "/" or ".." would
// lead the path out of it.
bool nameable(const std::string& identifier)
{
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and pass
    // for control characters.
    for (char c : identifier)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// An entry is read line by line, so a newline inside a name or path would end its value early and
// turn the rest into a line of its own.
bool hasControlCharacters(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

} // namespace

// Gives nothing as soon as one line is malformed, so a damaged file is never half understood. A
// well-formed entry without a usable Exec is still returned, with no program set. When a key is
// repeated in the main group, the last one counts.
std::optional<AutostartEntry> parseAutostartEntry(std::string_view text)
{
    if (text.size() > LoginItem::maximumEntrySize) return std::nullopt;
    AutostartEntry entry;
    bool inMain = false, sawMain = false, inGroup = false;
    std::optional<std::string> exec;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // This also turns away a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']') return std::nullopt;
            const std::string_view group = line.substr(1, line.size() - 2);
            if (group.empty() || group.find_first_of("[]") != std::string_view::npos) return std::nullopt;
            inGroup = true;
            inMain = group == "Desktop Entry";
            // A second group of that name makes the file no desktop entry.
            if (inMain && sawMain) return std::nullopt;
            sawMain = sawMain || inMain;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inGroup || equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) return std::nullopt;
        // Lines of other groups must still be well formed, but their keys mean nothing here; an
        // Exec in an action's group must not replace the main one.
        if (!inMain) continue;
        // Trimming comes before unescaping, so that a blank written as \s at either end survives.
        const std::string value = unescapeValue(trim(line.substr(equals + 1)));
        if (key == "Exec") exec = value;
        if (key == "Hidden") entry.hidden = value == "true";
    }
    if (!sawMain) return std::nullopt;
    if (exec) entry.program = firstExecWord(*exec);
    return entry;
}

std::string desktopEntryExecValue(const fs::path& program)
{
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value's own escape comes last: every backslash of the quoting is doubled.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

LoginItem LoginItem::mainApp()
{
    const Bundle& bundle = Bundle::main();
    // A key that is absent or not a string gives the fallback.
    auto text = [&](const char* key, const char* fallback) {
        const PropertyList* value = bundle.objectForInfoDictionaryKey(key);
        const std::string* s = value ? value->asString() : nullptr;
        return s ? *s : std::string(fallback);
    };
    // Contents/Resources is the resource folder of a bundle; its program lies beside it.
    const fs::path contents = bundle.resourcePath().parent_path();
    return LoginItem(bundle.bundleIdentifier().value_or(""), text("CFBundleName", "Tamberlyn"),
                     contents / "MacOS" / text("CFBundleExecutable", "Tamberlyn"));
}

LoginItem::LoginItem(std::string identifier, std::string name, fs::path program)
    : identifier_(std::move(identifier)), name_(std::move(name)), program_(std::move(program))
{
}

// A variable that is unset, empty or relative is passed over, so the result is always absolute;
// without a usable HOME it is /.config/autostart.
fs::path LoginItem::autostartDirectory()
{
    auto absolute = [](const char* name) -> std::optional<fs::path> {
        const char* v = std::getenv(name);
        if (!v || !*v || v[0] != '/') return std::nullopt;
        return fs::path(v);
    };
    if (auto xdg = absolute("XDG_CONFIG_HOME")) return *xdg / "autostart";
    return absolute("HOME").value_or("/") / ".config" / "autostart";
}

// Empty when the identifier can't name a file; callers must test for that, since there is then no
// place for an entry.
fs::path LoginItem::entryPath() const
{
    if (!nameable(identifier_)) return {};
    return autostartDirectory() / (identifier_ + ".desktop");
}

// `exists` tells the two kinds of nothing apart: false means the place is free, true with no text
// means something is there that can't be taken as an entry.
std::optional<std::string> LoginItem::readEntry(bool* exists) const
{
    *exists = false;
    const fs::path path = entryPath();
    if (path.empty()) return std::nullopt;
    std::error_code error;
    // The link itself is examined, not its target, so a symbolic link counts as existing but is
    // not read.
    const fs::file_status st = fs::symlink_status(path, error);
    if (error || st.type() == fs::file_type::not_found) return std::nullopt;
    *exists = true;
    if (st.type() != fs::file_type::regular) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is asked for: getting it shows that the file is too large,
    // without reading the rest.
    std::string text(maximumEntrySize + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > maximumEntrySize) return std::nullopt;
    return text;
}

// Compares the path as text, so an entry left by a copy of the application at another place is not
// ours.
bool LoginItem::isOurs(const std::string& text) const
{
    auto entry = parseAutostartEntry(text);
    return entry && entry->program && *entry->program == program_.string();
}

SMAppServiceStatus LoginItem::status() const
{
    bool exists = false;
    auto text = readEntry(&exists);
    if (!text || !isOurs(*text)) return SMAppServiceStatus::notRegistered;
    // The entry can be dereferenced unchecked because isOurs has just parsed the same text. One
    // marked Hidden is ours but switched off.
    return parseAutostartEntry(*text)->hidden ? SMAppServiceStatus::notRegistered : SMAppServiceStatus::enabled;
}

// Registering again rewrites our own entry, which also drops a Hidden mark and so enables the item
// once more.
bool LoginItem::registerItem(std::string* error) const
{
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    const fs::path path = entryPath();
    if (path.empty()) return fail("the bundle has no identifier that names a file");
    if (!program_.is_absolute() || hasControlCharacters(program_.string()) || hasControlCharacters(name_))
        return fail("the program's path cannot stand in a desktop entry");
    bool exists = false;
    auto text = readEntry(&exists);
    // Must come before anything is written, because the write replaces whatever file is at the
    // path.
    if (exists && !(text && isOurs(*text))) return fail("another program's file holds " + path.string());
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << (name_.empty() ? std::string("Tamberlyn") : name_) << "\n"
          << "Exec=" << desktopEntryExecValue(program_) << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    const std::string bytes = entry.str();
    std::string why;
    if (!writeFileAtomically(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 0644, &why))
        return fail(why);
    return true;
}

// Succeeds when there is no entry, so it can be repeated.
bool LoginItem::unregisterItem(std::string* error) const
{
    const fs::path path = entryPath();
    bool exists = false;
    auto text = readEntry(&exists);
    if (!exists) return true;
    if (!(text && isOurs(*text))) {
        if (error) *error = "another program's file holds " + path.string();
        return false;
    }
    std::error_code failed;
    // A file that vanished since it was read sets no error here, and that counts as success too.
    fs::remove(path, failed);
    if (failed && error) *error = failed.message();
    return !failed;
}

} // namespace platform
