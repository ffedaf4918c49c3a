#pragma once

// Reads and writes OpenVPN configuration text: commands and the "#tamberlyn" meta-commands
// with their occurrences and parameters, in words as OpenVPN reads them (the tokenizer of
// platform/foundation/ConfigurationWords.hpp). Text is UTF-8 at the interface and handled in
// UTF-16 code units inside, so the line limit and the character sets (which split lines, trim
// them and decide what the writer quotes) count units. One thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRVPNConfiguration {
public:
    using Parameters = std::vector<std::string>;
    using Occurrences = std::vector<Parameters>;
    using CommandMap = std::map<std::string, Occurrences>;

    KRVPNConfiguration() = default;
    virtual ~KRVPNConfiguration() = default;
    static KRVPNConfiguration configuration() { return {}; }
    static KRVPNConfiguration configurationWithFile(const std::string& path, bool andParse = true);
    static KRVPNConfiguration configurationWithData(const std::string& text, const std::optional<std::string>& savePath);

    // False (and nothing changed) for a file that cannot be read or is not UTF-8.
    bool parse();
    // Adds the text's commands to those held. False, changing nothing, for text that is not UTF-8.
    bool parseRawData(const std::string& text);
    std::optional<Parameters> parseLine(const std::string& line) const;
    virtual std::string parseCommand(const std::string& name) const { return name; }

    std::optional<Parameters> getCommand(const std::string& name) const { return last(commands, name); }
    std::optional<std::string> getFirstParameterForCommand(const std::string& name) const;
    std::string getFirstParameterForCommandAsString(const std::string& name) const
    {
        return getFirstParameterForCommand(name).value_or("");
    }
    std::optional<Occurrences> getCommands(const std::string& name) const { return all(commands, name); }
    bool commandExists(const std::string& name) const { return commands.count(name) != 0; }

    std::optional<Parameters> getMetaCommand(const std::string& name) const { return last(metaCommands, name); }
    std::optional<std::string> getFirstParameterForMetaCommand(const std::string& name) const;
    std::string getFirstParameterForMetaCommandAsString(const std::string& name) const
    {
        return getFirstParameterForMetaCommand(name).value_or("");
    }
    std::optional<Occurrences> getMetaCommands(const std::string& name) const { return all(metaCommands, name); }
    bool metaCommandExists(const std::string& name) const { return metaCommands.count(name) != 0; }

    void setCommand(const std::string& name, const std::optional<Parameters>& parameters, bool appendIfExists,
                    bool isMetaCommand);
    void setCommand(const std::string& name) { setCommand(name, std::nullopt, false, false); }
    void setCommand(const std::string& name, const Parameters& p) { setCommand(name, p, false, false); }
    void addCommand(const std::string& name, const Parameters& p) { setCommand(name, p, true, false); }
    void setMetaCommand(const std::string& name) { setCommand(name, std::nullopt, false, true); }
    void setMetaCommand(const std::string& name, const Parameters& p) { setCommand(name, p, false, true); }
    void addMetaCommand(const std::string& name, const Parameters& p) { setCommand(name, p, true, true); }
    void removeCommand(const std::string& name) { commands.erase(name); }
    void removeMetaCommand(const std::string& name) { metaCommands.erase(name); }

    bool save();
    std::string generateRawConfigurationData() const;
    std::optional<std::string> generateString(const Parameters& parameters) const;
    const std::optional<std::string>& getFilePath() const { return filePath; }
    void setFilePath(const std::optional<std::string>& path) { filePath = path; }
    std::optional<std::string> getSavePathParentDirectory() const;
    std::optional<std::string> getConnectionID() const;

    // Inline-block hooks; this class recognises no blocks.
    virtual bool isMultilineCommandStart(const std::string&) const { return false; }
    virtual bool isMultilineCommandEnd(const std::string&, const std::string&) const { return false; }
    virtual std::optional<std::string> multilineCommandNameForLine(const std::string&) const { return std::nullopt; }
    virtual std::optional<std::string> multilineCommandStartForName(const std::string&) const { return std::nullopt; }
    virtual std::optional<std::string> multilineCommandEndForName(const std::string&) const { return std::nullopt; }
    virtual std::string multilineCommandProcessLine(const std::string& line) const { return line; }
    std::optional<std::string> getMultilineCommand(const std::string& name) const;
    const std::optional<std::map<std::string, std::string>>& getMultilineCommands() const { return multilineCommands; }
    void setMultilineCommand(const std::string& name, const std::string& text);
    void removeMultilineCommand(const std::string& name);
    void removeAllMultilineCommands() { multilineCommands.reset(); }
    bool multilineCommandExists(const std::string& name) const;

    std::optional<CommandMap> getUnknownCommands() const { return unknown(commands, knownCommands); }
    std::optional<CommandMap> getUnknownMetaCommands() const { return unknown(metaCommands, knownMetaCommands); }
    std::string getUnknownCommandsAsString() const;
    std::string getUnknownMetaCommandsAsString() const;
    void removeUnknownCommands();
    void removeUnknownMetaCommands();

    std::optional<std::string> displayName() const;
    const std::optional<std::string>& getProtocol() const { return protocol; }
    virtual void sanitize() {}
    virtual std::optional<std::string> readReferencedFileData() const { return std::nullopt; }
    virtual std::optional<std::string> readReferencedBase64EncodedFileData() const { return std::nullopt; }

    std::optional<std::string> filePath;
    std::optional<std::string> protocol;
    std::vector<std::string> knownCommands{"remote"};
    std::vector<std::string> knownMetaCommands{"name", "protocol", "startonopen"};
    CommandMap commands;
    CommandMap metaCommands;
    std::string metaCommandPrefix = "#tamberlyn";
    std::optional<std::map<std::string, std::string>> multilineCommands;
    char16_t primaryQuoteCharacter = u'"';
    std::int32_t maxLineLength = 1024;
    bool allowUnknownCommands = true;
    bool parseMultilineCommands = false;

private:
    static std::optional<Parameters> last(const CommandMap& map, const std::string& name);
    static std::optional<Occurrences> all(const CommandMap& map, const std::string& name);
    static std::optional<CommandMap> unknown(const CommandMap& map, const std::vector<std::string>& known);
    std::optional<Parameters> parseLine16(const std::u16string& line) const;
};

// The character sets of the format, over UTF-16 code units: whitespace is general category Zs
// and TAB; newlines are LF, VT, FF, CR, NEL, LS and PS.
bool isKRNewline(char16_t unit);
bool isKRSeparator(char16_t unit);
bool isKRWhitespace(char16_t unit);

} // namespace kr
