// Connection configurations as users import them and the helper receives them: the tokeniser,
// the parser, then every check the helper makes, with referenced files read from memory.

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/OpenVPNReading.hpp"
#include "platform/foundation/ConfigurationWords.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

using namespace corvantis;

namespace {

void check(bool ok, const char* what, const std::string& text)
{
    if (ok) return;
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

std::optional<Data> memoryFile(const std::string& path, const std::optional<std::filesystem::path>&)
{
    if (path.empty() || path.size() % 5 == 0) return std::nullopt; // some files are missing
    return Data(path.begin(), path.end());
}

namespace detail = corvantis::configuration_detail;

// The inline blocks of a written configuration as OpenVPN reads them, <connection> blocks joined
// as the model joins them. `tags` counts the lines OpenVPN reads as a tag of a block the model
// does not hold.
VPNConfiguration::MultilineTable blocksAsOpenVPNReads(const std::string& text, const VPNConfiguration& model, int& tags)
{
    VPNConfiguration::MultilineTable blocks;
    std::optional<std::string> open;
    std::string content;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (open) {
            const std::string tag = "</" + *open + ">";
            bool closed = false;
            for (const auto& piece : detail::linePieces(line.size(), detail::LinePieces::file)) {
                if (!platform::startsWithTag(line.substr(piece.begin, piece.end - piece.begin), tag)) continue;
                check(piece.begin == 0 && line == tag, "a block ends inside a line the writer wrote", text);
                closed = true;
                break;
            }
            if (!closed) {
                content.append(line);
                content += '\n';
                continue;
            }
            const bool again = blocks.count(*open) != 0;
            auto& block = blocks[*open];
            if (*open != "connection") {
                block = content;
            } else {
                if (again) block += "</connection>\n<connection>\n";
                block += content;
            }
            open.reset();
            continue;
        }
        const auto words = platform::readConfigurationWords(line);
        const auto tagged = words ? platform::inlineBlockName(*words) : std::nullopt;
        if (!tagged) continue;
        const std::string name = *tagged;
        if (!model.multilineCommands.count(name)) {
            ++tags;
            continue;
        }
        open = name;
        content.clear();
    }
    check(!open, "a written block is never closed", text);
    return blocks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto configuration = OpenVPNConfiguration::fromData(Data(data, data + size), std::nullopt);

    // The tokeniser on each line on its own, as the OpenVPN task reads a request line.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        (void)configuration->parseLine(line, true);
        (void)configuration->parseLine(line, false);
        start = end + 1;
    }

    (void)OpenVPNConfiguration::lineTooLongForOpenVPN(text);
    (void)configuration->findUnsafeInlineBlocks();
    for (const auto& block : configuration->connectionBlocks()) (void)OpenVPNConfiguration::fromConnectionBlock(block)->findUnsafeInlineBlocks();
    (void)configuration->findUnsafeCommands({});
    (void)configuration->findUnsafeCommands({"up", "down", "route-up", "route-pre-down"});
    // A remote is an option; a text without a command or block holds none.
    const bool holdsOption = configuration->holdsOpenVPNOption();
    if (configuration->existsCommand("remote")) check(holdsOption, "a remote counts as no option", text);
    if (configuration->commands.empty() && configuration->multilineCommands.empty())
        check(!holdsOption, "an option found in nothing", text);
    (void)configuration->networkInterfaceType();
    (void)configuration->dnsServers();
    (void)configuration->dnsDomains();
    (void)configuration->dnsMode();
    (void)configuration->winsServers();
    (void)configuration->proxyServers();
    (void)configuration->systemProxy();
    (void)configuration->allTraffic();
    (void)configuration->unknownCommandsString();
    (void)configuration->advancedCommandsString();
    for (const auto& name : configuration->knownMultilineCommands) (void)configuration->getMultilineFile(name);
    for (const auto& name : configuration->openvpnScriptCommands) (void)configuration->getScript(name);
    // Every file is the top level's or a block's, under that block's key.
    {
        std::set<std::string> keys;
        const auto blockCount = configuration->connectionBlocks().size();
        for (const auto& name : OpenVPNConfiguration::referencedFileCommands()) {
            keys.insert(name);
            for (std::size_t index = 1; index <= blockCount; ++index) keys.insert(OpenVPNConfiguration::connectionBlockFileKey(index, name));
        }
        for (const auto& [key, bytes] : configuration->referencedFiles(memoryFile))
            check(keys.count(key) != 0, "a referenced file under a key of no block", text);
    }

    // The servers as the editor shows them, read back by the editor.
    if (auto shown = configuration->serversAsString()) {
        auto edited = OpenVPNConfiguration::fromCopy(*configuration);
        edited->setServers(shown->string, shown->defaultProtocol, shown->defaultPort);
        (void)edited->servers();
    }

    // Written and parsed again, a configuration writes the same text.
    const std::string written = configuration->generateRawConfigurationData();
    auto reread = OpenVPNConfiguration::fromString(written, std::nullopt);
    const std::string rewritten = reread->generateRawConfigurationData();
    check(rewritten == written, "written configuration reads back differently", written + "\n---- then writes:\n" + rewritten);
    // OpenVPN reads in the written text exactly the blocks it reads back as, and a tag it would
    // read as a block the model does not hold never passes the checks.
    int tags = 0;
    check(blocksAsOpenVPNReads(written, *reread, tags) == reread->multilineCommands, "OpenVPN reads other blocks in the written text", written);
    check(tags == 0 || reread->findUnsafeInlineBlocks().has_value(), "a tag OpenVPN reads as a block passes the checks", written);

    // Sanitising twice changes nothing the first time did not.
    auto imported = OpenVPNConfiguration::fromCopy(*configuration);
    imported->convertReferencedFilesToInline(
        [](const std::string&, const std::string& path, const std::optional<std::filesystem::path>& folder) {
            return memoryFile(path, folder);
        });
    imported->sanitize();
    const std::string once = imported->generateRawConfigurationData();
    imported->sanitize();
    check(imported->generateRawConfigurationData() == once, "sanitising again changes the configuration", once);
    return 0;
}
