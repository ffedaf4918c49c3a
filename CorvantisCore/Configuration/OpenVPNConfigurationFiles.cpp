/*
 * Connects commands that name files with the inline blocks that can hold the same content.
 * referencedFiles() collects the files' bytes and leaves the configuration alone, while
 * convertReferencedFilesToInline() moves them into blocks and removes the commands; both take
 * relative paths from the configuration's folder and accept a replacement reader. PKCS#12 data is
 * binary, so it is stored as Base64 and decoded again by getMultilineFile(). The remaining methods
 * read the system proxy setting and convert script commands between one command line and separate
 * words.
 */
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"
#include "platform/foundation/Base64.hpp"

namespace corvantis {

namespace text = unicode_text;
namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

// Inline PKCS#12 blocks come from hand-edited files: whatever is not Base64 (line breaks,
// blanks, anything else) is skipped, but the groups that remain must be whole and padded.
std::optional<Data> base64DecodeIgnoringUnknown(std::string_view text) {
    // Line breaks are skipped, so "QUJD\nRA==" decodes to "ABCD", but the same text without "=="
    // is refused because its last group is not padded.
    return platform::base64Decode(text, {platform::Base64Alphabet::standard, platform::Base64Padding::required,
                                         platform::Base64Skipping::outsideAlphabet});
}

} // namespace

const std::vector<std::string>& OpenVPNConfiguration::referencedFileCommands() {
    static const std::vector<std::string> names{"ca",          "cert",      "key",          "tls-auth", "secret", "pkcs12",
                                                "crl-verify",  "extra-certs", "tls-crypt", "tls-crypt-v2", "dh", "web-ca"};
    return names;
}

// An absolute path ignores the folder; a relative one without a folder is resolved against the
// process's working directory.
std::optional<VPNConfiguration::Bytes> OpenVPNConfiguration::defaultFileReader(const std::string& path, const std::optional<fs::path>& folder) {
    fs::path url = path;
    if (url.is_relative() && folder) url = *folder / url;
    // Only regular files: a device or a pipe named in an imported configuration would block the
    // reader or never end (/dev/zero).
    std::error_code error;
    // The overload with an error code is used so that a missing or unreachable path gives no value
    // instead of an exception.
    if (!fs::is_regular_file(url, error)) return std::nullopt;
    std::ifstream file(url, std::ios::binary);
    if (!file) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Without this check a read that broke off halfway would pass for the whole file.
    if (file.bad()) return std::nullopt;
    return bytes;
}

// Block 2 and "ca" give "connection2/ca". The slash keeps such keys apart from the top-level ones,
// since no name in referencedFileCommands() holds one.
std::string OpenVPNConfiguration::connectionBlockFileKey(std::size_t index, const std::string& command) {
    return "connection" + std::to_string(index) + "/" + command;
}

std::map<std::string, VPNConfiguration::Bytes> OpenVPNConfiguration::referencedFiles(const FileReader& fileReader) const {
    // When no reader is passed, the reference extends the life of the temporary default reader to
    // the end of the method.
    const FileReader& reader = fileReader ? fileReader : FileReader(&OpenVPNConfiguration::defaultFileReader);
    const auto folder = parentDirectoryURL();
    std::map<std::string, Bytes> result;
    const auto read = [&](const OpenVPNConfiguration& from, const std::function<std::string(const std::string&)>& key) {
        for (const auto& name : referencedFileCommands()) {
            const auto list = from.getCommand(name);
            if (!list || list->empty()) continue;
            // Only the first parameter is the path. A file the reader cannot supply is left out of
            // the result without an error.
            if (auto bytes = reader(list->front(), folder)) result.emplace(key(name), std::move(*bytes));
        }
    };
    read(*this, [](const std::string& name) { return name; });
    // A <connection> block names its files as the top level does, relative to the same folder;
    // the helper takes none of them from a path.
    const auto blocks = connectionBlocks();
    for (std::size_t index = 0; index < blocks.size(); ++index)
        read(*fromConnectionBlock(blocks[index]), [&](const std::string& name) { return connectionBlockFileKey(index + 1, name); });
    return result;
}

std::map<std::string, std::string> OpenVPNConfiguration::referencedFilesBase64() const {
    std::map<std::string, std::string> result;
    for (const auto& [name, bytes] : referencedFiles()) result.emplace(name, platform::base64Encode(bytes));
    return result;
}

// Each command with a parameter is removed at the end of its turn, whether or not a block was
// stored for it; a command without parameters is left alone.
void OpenVPNConfiguration::convertReferencedFilesToInline(const InlineFileReader& fileReader) {
    const InlineFileReader reader = fileReader ? fileReader : [](const std::string&, const std::string& path, const std::optional<fs::path>& folder) {
        return defaultFileReader(path, folder);
    };
    const auto folder = parentDirectoryURL();
    for (const auto& name : referencedFileCommands()) {
        const auto list = getCommand(name);
        if (!list || list->empty()) continue;
        if (const auto bytes = reader(name, list->front(), folder)) {
            std::string blockText;
            if (name == "pkcs12") {
                blockText = base64EncodedStringWithSeparateLines(*bytes, 64, "\n");
            } else {
                // If the bytes cannot be turned into text, the block is stored empty.
                blockText = utf8String(*bytes).value_or(std::string());
            }
            // Content that holds its own closing tag would end the block early when read back, so
            // no block is stored for it.
            if (blockText.find("</" + name + ">") == std::string::npos) {
                // A CR LF pair is one line break, as the parser reads it.
                std::string normalised;
                normalised.reserve(blockText.size());
                for (std::size_t i = 0; i < blockText.size(); ++i) {
                    // Drops only a "\r" that stands directly before "\n": "a\r\nb" becomes "a\nb",
                    // while a lone "\r" stays.
                    if (blockText[i] == '\r' && i + 1 < blockText.size() && blockText[i + 1] == '\n') continue;
                    normalised.push_back(blockText[i]);
                }
                setMultilineCommand(name, normalised);
            }
        }
        removeCommand(name);
    }
}

// For "pkcs12", no value can mean either a missing block or Base64 that does not decode.
std::optional<VPNConfiguration::Bytes> OpenVPNConfiguration::getMultilineFile(const std::string& name) const {
    const auto block = getMultilineCommand(name);
    if (!block) return std::nullopt;
    if (name == "pkcs12") return base64DecodeIgnoringUnknown(*block);
    return Bytes(block->begin(), block->end());
}

// The type must be exactly "HTTP" or "SOCKS", otherwise there is no proxy. A missing or unlisted
// authentication falls back to "none", so {"SOCKS", "other"} gives SOCKS with "none".
std::optional<OpenVPNConfiguration::SystemProxy> OpenVPNConfiguration::systemProxy() const {
    const auto list = getMetaCommand("systemproxy");
    if (!list || list->empty()) return std::nullopt;
    const std::string& type = list->front();
    if (type != "HTTP" && type != "SOCKS") return std::nullopt;
    static const std::vector<std::string> authentications{"none", "auto", "basic", "ntlm"};
    std::string authentication = list->size() >= 2 ? (*list)[1] : "none";
    if (!contains(authentications, authentication)) authentication = "none";
    return SystemProxy{type, authentication};
}

// Splits the first parameter of a script command into words; other commands return their
// parameters unchanged. No value means the command is missing or its line gives no words.
std::optional<std::vector<std::string>> OpenVPNConfiguration::getScript(const std::string& command) const {
    auto list = getCommand(command);
    if (!list) return std::nullopt;
    if (!contains(openvpnScriptCommands, command) || list->empty()) return list;
    auto tokens = parseLine(list->front(), true);
    if (!tokens || tokens->empty()) return std::nullopt;
    return tokens;
}

void OpenVPNConfiguration::setScript(const std::string& command, const std::vector<std::string>& parameters) {
    if (!contains(openvpnScriptCommands, command)) {
        setCommand(command, parameters);
        return;
    }
    // Joined into a single parameter, because getScript() splits only the first one.
    setCommand(command, ParameterList{generateString(parameters, false)});
}

} // namespace corvantis
