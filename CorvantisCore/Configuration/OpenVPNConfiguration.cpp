/*
 * Supplies the base configuration model with OpenVPN's syntax: which lines open and close inline
 * blocks, how a block's lines are stored, and how commented profile lines become meta commands.
 * Several <connection> blocks share one stored text, joined by their closing and opening tags;
 * storeParsedMultilineCommand() builds that text and connectionBlocks() takes it apart, so both
 * must use the same separator. Irregular block ends are noted in strayClosingTags_ as blocks
 * close, and findUnsafeInlineBlocks() reads them afterwards, so it has to run on the object that
 * did the parsing. Line lengths are checked on plain text, without a parsed configuration.
 */
#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

#include "CorvantisCore/Configuration/internal/OpenVPNReading.hpp"
#include "platform/foundation/ConfigurationWords.hpp"

#include <algorithm>

namespace corvantis {

namespace text = unicode_text;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

// The two lists in the initializer are const members and can be filled nowhere else. The base
// class's tables are assigned in the body instead. "dns" stands in both tables below, since it
// exists as a plain command and as a meta command.
OpenVPNConfiguration::OpenVPNConfiguration()
    : VPNConfiguration(),
      knownMultilineCommands{"ca",     "cert",        "key",       "tls-auth",      "secret",         "pkcs12",
                             "crl-verify", "extra-certs", "tls-crypt", "tls-crypt-v2", "dh",             "auth-user-pass",
                             "http-proxy-user-pass", "web-ca"},
      openvpnScriptCommands{"ipchange",      "up",            "down",         "route-up",   "route-pre-down",     "auth-user-pass-verify",
                            "client-connect", "client-disconnect", "learn-address", "tls-verify", "tls-crypt-v2-verify"} {
    vpnProtocol = "openvpn";
    knownCommands = {"route-gateway",
                     "remote",
                     "max-routes",
                     "http-proxy",
                     "socks-proxy",
                     "nobind",
                     "dev",
                     "redirect-gateway",
                     "tun-mtu",
                     "fragment",
                     "shaper",
                     "inactive",
                     "ping",
                     "ping-restart",
                     "persist-tun",
                     "persist-key",
                     "persist-local-ip",
                     "persist-remote-ip",
                     "compress",
                     "pull",
                     "auth-user-pass",
                     "secret",
                     "tls-client",
                     "ca",
                     "cert",
                     "key",
                     "pkcs12",
                     "pkcs11-id",
                     "pkcs11-id-management",
                     "pkcs11-providers",
                     "remote-cert-tls",
                     "route",
                     "route-ipv6",
                     "tls-auth",
                     "tls-crypt",
                     "tls-crypt-v2",
                     "dhcp-option",
                     "socks-proxy-timeout",
                     "compat-mode",
                     "dns"};
    knownMetaCommands = {"name",        "protocol",   "startonopen", "usepeerdns",       "dns",        "ipv6",
                         "dnsserver",   "dnsdomain",  "autoreconnect", "dhcp",           "preconnectscript", "connectedscript",
                         "disconnectedscript", "systemproxy", "obfuscation", "obfuscationkey", "system-identity", "system-identity-cached"};
    parseMultilineCommands = true;
}

const std::vector<std::string>& OpenVPNConfiguration::preservedBlockCommands() {
    static const std::vector<std::string> names{"connection", "peer-fingerprint", "verify-hash"};
    return names;
}

// Nearly the same names as knownMultilineCommands, but with "auth-gen-token-secret" and without
// "web-ca", which is not an option whose file is given inline. Code that asks whether a tag opens
// a file therefore has to look in both lists.
const std::vector<std::string>& OpenVPNConfiguration::inlineFileCommands() {
    static const std::vector<std::string> names{"ca",          "cert",      "key",          "tls-auth", "secret",
                                                "pkcs12",      "crl-verify", "extra-certs", "tls-crypt", "tls-crypt-v2",
                                                "dh",          "auth-user-pass", "http-proxy-user-pass", "auth-gen-token-secret"};
    return names;
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromConnectionBlock(const std::string& text) {
    auto configuration = std::make_shared<OpenVPNConfiguration>();
    // Must be set before parse(), because lineBuffer() picks the rule for cutting long lines from
    // this flag.
    configuration->readsConnectionBlock_ = true;
    configuration->VPNConfiguration::parse(text);
    return configuration;
}

// Walks the joined text line by line and cuts wherever the separator begins at a line start.
// "remote a\n</connection>\n<connection>\nremote b\n" gives "remote a\n" and "remote b\n". Without
// a stored command the result is empty, while an empty stored text gives one empty block, as the
// last piece is added unconditionally.
std::vector<std::string> OpenVPNConfiguration::connectionBlocks() const {
    std::vector<std::string> blocks;
    const auto joined = getMultilineCommand("connection");
    if (!joined) return blocks;
    // Further blocks follow their predecessor's closing tag and their own opening tag.
    const std::string separator = multilineCommandEndLine("connection") + "\n" + multilineCommandStartLine("connection") + "\n";
    std::string current;
    std::size_t start = 0;
    while (start < joined->size()) {
        std::size_t end = joined->find('\n', start);
        end = end == std::string::npos ? joined->size() : end + 1;
        // The test is made only at line starts, so the same characters in the middle of a line
        // stay part of the block.
        if (joined->compare(start, separator.size(), separator) == 0) {
            blocks.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next block
            // is collected.
            current.clear();
            start += separator.size();
            continue;
        }
        current.append(*joined, start, end - start);
        start = end;
    }
    blocks.push_back(std::move(current));
    return blocks;
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromReadURL(const std::filesystem::path& url) {
    return makeReadURL<OpenVPNConfiguration>(url);
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromString(const std::string& string, std::optional<std::filesystem::path> saveURL) {
    return makeString<OpenVPNConfiguration>(string, std::move(saveURL));
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromSaveURL(const std::filesystem::path& saveURL) {
    return makeSaveURL<OpenVPNConfiguration>(saveURL);
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromData(const Bytes& data, std::optional<std::filesystem::path> saveURL) {
    return makeData<OpenVPNConfiguration>(data, std::move(saveURL));
}

std::shared_ptr<OpenVPNConfiguration> OpenVPNConfiguration::fromCopy(const VPNConfiguration& other) {
    return makeCopy<OpenVPNConfiguration>(other);
}

// Compares the leading run of letters as a whole, after lowering case and skipping blanks: "TAP0"
// gives "tap", while "tapestry" gives "tun". A missing or empty "dev", or one with some other
// name, counts as "tun".
std::string OpenVPNConfiguration::networkInterfaceType() const {
    const auto dev = getCommand("dev");
    if (!dev || dev->empty()) return "tun";
    const std::u32string lowered = text::decode(text::lowercased(dev->front()));
    std::size_t i = 0;
    while (i < lowered.size() && whitespaceSet.contains(lowered[i])) ++i;
    std::string letters;
    while (i < lowered.size() && lowered[i] >= U'a' && lowered[i] <= U'z') letters.push_back(static_cast<char>(lowered[i++]));
    return letters == "tap" ? "tap" : "tun";
}

// Removes one leading "--": "--remote" becomes "remote" and "---x" becomes "-x". A bare "--" is
// kept because nothing would remain of it, and so is a name that starts with four dashes.
std::string OpenVPNConfiguration::normalizedCommandName(const std::string& name) const {
    const std::u32string scalars = text::decode(name);
    if (scalars.size() >= 3 && startsWith(name, "--") && !startsWith(name, "----")) return name.substr(2);
    return name;
}

// Turns a commented profile line into a name and a value: "# OVPN_ACCESS_SERVER_PROFILE=me" gives
// "openvpnas-profile" and "me". The markers around the web CA bundle share this prefix but hold no
// "=", so they yield nothing here and stay free to act as block limits.
std::optional<std::vector<std::string>> OpenVPNConfiguration::parseMetaCommand(const std::string& line) const {
    static constexpr std::string_view accessServerPrefix = "# OVPN_ACCESS_SERVER_";
    static constexpr std::string_view cloudPrefix = "# OVPN_";
    std::string_view namePrefix;
    std::string rest;
    // The longer prefix has to be tried first, because the shorter one matches the same lines and
    // would file them under "openvpncloud-".
    if (startsWith(line, accessServerPrefix)) {
        namePrefix = "openvpnas-";
        rest = line.substr(accessServerPrefix.size());
    } else if (startsWith(line, cloudPrefix)) {
        namePrefix = "openvpncloud-";
        rest = line.substr(cloudPrefix.size());
    } else {
        return std::nullopt;
    }
    // Leading "=" signs are skipped, and the first "=" after the key divides the line, so a rest
    // of "==A=b=c" gives key "A" and value "b=c".
    const std::size_t keyStart = rest.find_first_not_of('=');
    if (keyStart == std::string::npos) return std::nullopt;
    const std::size_t separator = rest.find('=', keyStart);
    if (separator == std::string::npos || separator + 1 >= rest.size()) return std::nullopt;
    const std::string key = text::trimmed(std::string_view(rest).substr(keyStart, separator - keyStart), whitespaceSet);
    const std::string value = text::trimmed(std::string_view(rest).substr(separator + 1), whitespaceSet);
    // Catches a key or value made of blanks alone, which passes the position checks above and is
    // empty only after trimming.
    if (key.empty() || value.empty()) return std::nullopt;
    return std::vector<std::string>{std::string(namePrefix) + text::lowercased(key), value};
}

namespace {

// The block a line opens to OpenVPN: the line is one word "<" name ">" (its tag) as OpenVPN splits
// words, whatever comment follows.
std::optional<std::string> taggedName(const std::string& line) {
    const auto words = platform::readConfigurationWords(line);
    if (!words) return std::nullopt;
    return platform::inlineBlockName(*words);
}

} // namespace

// A tag opens a block only when its name is in one of the three lists. Any other tag is not taken
// as a block start, which is why findUnsafeInlineBlocks() also searches the command names for
// tags.
bool OpenVPNConfiguration::isMultilineCommandStart(const std::string& line) const {
    if (const auto name = taggedName(line)) {
        return contains(knownMultilineCommands, *name) || contains(preservedBlockCommands(), *name) || contains(inlineFileCommands(), *name);
    }
    return text::trimmed(line, whitespaceSet) == webCABundleStart;
}

bool OpenVPNConfiguration::isMultilineCommandEnd(const std::string& line, const std::string& name) const {
    // OpenVPN ends a block at the first line, or piece of a line, that starts with its tag.
    return platform::endsInlineBlock(line, name) || text::trimmed(line, whitespaceSet) == webCABundleStop;
}

// Takes the single word of the line when there is one, so that "<ca> # note" gives "ca" without
// the comment. The bundle's marker has no tag and is given the name "web-ca". A line of nothing
// but angle brackets gives an empty name.
std::string OpenVPNConfiguration::multilineCommandName(const std::string& line) const {
    std::string trimmed = text::trimmed(line, whitespaceSet);
    if (trimmed == webCABundleStart) return "web-ca";
    if (const auto words = platform::readConfigurationWords(line); words && words->size() == 1) trimmed = words->front();
    const std::size_t begin = trimmed.find_first_not_of("<>");
    if (begin == std::string::npos) return {};
    const std::size_t end = trimmed.find_last_not_of("<>");
    return trimmed.substr(begin, end - begin + 1);
}

std::string OpenVPNConfiguration::multilineCommandStartLine(const std::string& name) const { return "<" + name + ">"; }

std::string OpenVPNConfiguration::multilineCommandEndLine(const std::string& name) const { return "</" + name + ">"; }

// Strips exactly one "# ", so "# abc" becomes "abc"; a lone "#" without the blank is kept as it
// is.
std::string OpenVPNConfiguration::multilineCommandContentLine(const std::string& line) const {
    return startsWith(line, "# ") ? line.substr(2) : line;
}

std::string OpenVPNConfiguration::multilineCommandContentLine(const std::string& line, const std::string&, const std::string& openingLine) const {
    // Only the Access Server's bundle is written as comments; in any other block, the bundle
    // written back between tags among them, a line is the file's own and kept as it is.
    if (text::trimmed(openingLine, whitespaceSet) != webCABundleStart) return line;
    return multilineCommandContentLine(line);
}

bool OpenVPNConfiguration::multilineCommandTakesLine(const std::string& openingLine, const std::string& line) const {
    // The bundle's lines are comments to OpenVPN; any other line there is an option to it.
    if (text::trimmed(openingLine, whitespaceSet) != webCABundleStart) return true;
    const std::string trimmed = text::trimmed(line, whitespaceSet);
    // Blank lines are taken too, so an empty line does not break the bundle off.
    return trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';';
}

// Remembers blocks that did not end with their bare tag at the start of a line. Blanks around the
// tag are accepted, but "</ca> extra" puts "ca" on the list. Each name is kept once, in the order
// found, so the first entry is the earliest irregular end.
void OpenVPNConfiguration::multilineCommandClosed(const std::string& name, const std::string& closingLine, bool atLineStart) {
    const std::string trimmed = text::trimmed(closingLine, whitespaceSet);
    if (atLineStart && (trimmed == multilineCommandEndLine(name) || trimmed == webCABundleStop)) return;
    if (!contains(strayClosingTags_, name)) strayClosingTags_.push_back(name);
}

bool OpenVPNConfiguration::multilineCommandWritable(const std::string& name, const std::string& text) const {
    // No line of the text may end the block early when it is read again; the <connection>
    // blocks are written one after the other, each ended in turn.
    const auto ends = [&](std::string_view piece) { return isMultilineCommandEnd(std::string(piece), name); };
    // The joined text holds closing tags of its own between the blocks, so testing it whole would
    // reject two or more blocks every time.
    if (name != "connection") return !holdsLine(text, ends);
    const auto blocks = connectionBlocks();
    return std::none_of(blocks.begin(), blocks.end(), [&](const std::string& block) { return holdsLine(block, ends); });
}

// Each line is tested without its line break, the last one even if no break follows. It is cut
// into the pieces of the file reader because a tag at the start of a later piece counts as a line
// start there, though it stands mid-line in the text. An empty text matches nothing.
bool OpenVPNConfiguration::holdsLine(const std::string& text, const std::function<bool(std::string_view)>& matches) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(start, end - start);
        for (const auto& piece : configuration_detail::linePieces(line.size(), configuration_detail::LinePieces::file))
            if (matches(line.substr(piece.begin, piece.end - piece.begin))) return true;
        start = end + 1;
    }
    return false;
}

// Returns at the first finding, in a fixed order: irregular ends noted while parsing, then the
// stored block texts, then command names that look like tags.
std::optional<std::string> OpenVPNConfiguration::findUnsafeInlineBlocks() const {
    const auto strayTag = [](const std::string& name) { return "<" + name + "> (inline block with a stray closing tag)"; };
    if (!strayClosingTags_.empty()) return strayTag(strayClosingTags_.front());
    const auto closingTag = [](std::string_view piece) { return platform::startsWithTag(piece, "</"); };
    for (const auto& [name, text] : multilineCommands) {
        // The text of "connection" legitimately holds closing tags, its own separators and those
        // of files inside it, so it is taken apart below instead of being searched.
        if (name != "connection") {
            if (holdsLine(text, closingTag)) return strayTag(name);
            continue;
        }
        for (const auto& block : connectionBlocks()) {
            // Parsing the block again fills the inner object's own strayClosingTags_, so the
            // recursive call also finds irregular ends inside the block.
            const auto inner = fromConnectionBlock(block);
            if (auto finding = inner->findUnsafeInlineBlocks()) return finding;
            for (const auto& [innerName, innerText] : inner->multilineCommands) {
                // "web-ca" needs its own exception because it is missing from
                // inlineFileCommands(). Blocks such as "verify-hash" or a nested "connection" are
                // reported here.
                if (innerName != "web-ca" && !contains(inlineFileCommands(), innerName)) return "<" + innerName + "> (inline block inside <connection>)";
            }
        }
    }
    // A tag this code does not read as a block is one to OpenVPN all the same.
    for (const auto& [name, lists] : commands) {
        if (name.size() >= 2 && name.front() == '<' && name.back() == '>') return name + " (inline block tag)";
    }
    return std::nullopt;
}

// A second <connection> block is appended to the first, with the tags between them that
// connectionBlocks() searches for. Since it searches at line starts only, the text stored so far
// must be empty or end with a line break. Blocks of other names go to the base class.
void OpenVPNConfiguration::storeParsedMultilineCommand(const std::string& name, std::string text) {
    if (name == "connection") {
        const auto it = multilineCommands.find(name);
        if (it != multilineCommands.end()) {
            it->second += multilineCommandEndLine(name) + "\n" + multilineCommandStartLine(name) + "\n" + text;
            return;
        }
    }
    VPNConfiguration::storeParsedMultilineCommand(name, std::move(text));
}

// Scans the raw text with a small state machine: openFile holds the name of the file block being
// skipped, and is empty while lines are measured. The scan stops at the first line that is too
// long.
std::optional<std::string> OpenVPNConfiguration::lineTooLongForOpenVPN(const std::string& configurationText) {
    // Only lines that OpenVPN reads as options or comments count; inline files are read whole.
    OpenVPNConfiguration dialect;
    std::optional<std::string> openFile;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < configurationText.size()) {
        std::size_t end = configurationText.find('\n', start);
        if (end == std::string::npos) end = configurationText.size();
        const std::string line = configurationText.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (openFile) {
            if (dialect.isMultilineCommandEnd(line, *openFile)) openFile.reset();
            continue;
        }
        if (dialect.isMultilineCommandStart(line)) {
            const std::string name = dialect.multilineCommandName(line);
            // Blocks such as <connection> are left out on purpose: their lines are options, so
            // they go on being measured, as does the opening tag itself. The tags of a skipped
            // file block are not measured.
            if (contains(dialect.knownMultilineCommands, name) || contains(inlineFileCommands(), name)) {
                openFile = name;
                continue;
            }
        }
        // The length is in bytes and leaves out the "\n", but a "\r" before it counts. A line of
        // 254 bytes passes and one of 255 is reported.
        if (line.size() > maxOpenVPNLineLength) {
            // Cut after 40 code points and not 40 bytes, so that a multi-byte character is never
            // split in the message.
            std::string excerpt = text::encode(std::u32string_view(text::decode(line)).substr(0, 40));
            return "Error: Line " + std::to_string(lineNumber) + " of the configuration is " + std::to_string(line.size()) +
                   " bytes long, but OpenVPN accepts at most " + std::to_string(maxOpenVPNLineLength) + " bytes per line. The line begins with \"" +
                   excerpt + "\".";
        }
    }
    return std::nullopt;
}

// Compares the option's type exactly, in upper case as listed, so "dns" in lower case is unknown,
// and so is an empty list.
bool OpenVPNConfiguration::isKnownDhcpOption(const ParameterList& parameters) {
    static const std::vector<std::string> known{"DNS", "DNS6", "DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX"};
    return !parameters.empty() && contains(known, parameters[0]);
}

bool OpenVPNConfiguration::isKnownDns(const ParameterList& parameters) {
    if (parameters.empty()) return false;
    if (parameters[0] == "search-domains") return true;
    static const std::vector<std::string> serverForms{"address", "resolve-domains", "exclude-domains"};
    return parameters[0] == "server" && parameters.size() >= 3 && contains(serverForms, parameters[2]);
}

// Starts from the base class's result and adds the unrecognised lists of the two commands that are
// only partly known. When every list of such a command is recognised, this step adds nothing for
// it.
VPNConfiguration::CommandTable OpenVPNConfiguration::unknownCommands() const {
    CommandTable result = VPNConfiguration::unknownCommands();
    const auto addUnknownLists = [&](const std::string& name, bool (*isKnown)(const ParameterList&)) {
        const auto lists = getCommands(name);
        if (!lists) return;
        std::vector<ParameterList> unknown;
        for (const auto& list : *lists) {
            if (!isKnown(list)) unknown.push_back(list);
        }
        if (!unknown.empty()) result[name] = std::move(unknown);
    };
    addUnknownLists("dhcp-option", &isKnownDhcpOption);
    addUnknownLists("dns", &isKnownDns);
    return result;
}

// Works in two passes: first whole commands are dropped by name, then "dhcp-option" and "dns" are
// filtered list by list. The rules match those of unknownCommands(), and the two must change
// together.
void OpenVPNConfiguration::removeUnknownCommands() {
    for (auto it = commands.begin(); it != commands.end();) {
        if (it->first != "dhcp-option" && it->first != "dns" && !contains(knownCommands, it->first)) {
            // Erasing invalidates the iterator, so the loop goes on from the one that erase()
            // returns.
            it = commands.erase(it);
        } else {
            ++it;
        }
    }
    const auto keepKnownLists = [&](const std::string& name, bool (*isKnown)(const ParameterList&)) {
        const auto lists = getCommands(name);
        if (!lists) return;
        // The lists are fetched before the command is removed, then the known ones are added back
        // in their old order. If none is known, the command is gone altogether.
        removeCommand(name);
        for (const auto& list : *lists) {
            if (isKnown(list)) addCommand(name, list);
        }
    };
    keepKnownLists("dhcp-option", &isKnownDhcpOption);
    keepKnownLists("dns", &isKnownDns);
}

} // namespace corvantis
