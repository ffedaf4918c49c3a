// The files an imported configuration names, brought into its new connection folder under fixed
// names: the search for a named file, its copy, inline blocks written out as files, the text of a
// named file (for credentials), and the pieces of an imported text (its lines, its "<connection>"
// blocks).
//
// The configuration handed in has its fileURL set to the new folder's "config.conf"; every file
// written goes into that folder with mode 0700. Only files that come with the configuration are
// read: a name is taken when it is relative, has no ".." step and leads, after links, to a file
// inside a search folder. A file the user cannot read is read through the privileged reader.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis {
class OpenVPNConfiguration;
class VPNConfiguration;
} // namespace corvantis

namespace tamberlyn {

class ConnectionFiles {
public:
    ConnectionFiles() = delete;

    // Command (or meta command) -> the file's name in a connection folder.
    using NameTable = std::vector<std::pair<std::string, std::string>>;
    static const NameTable& referencedFileNames();
    static const NameTable& embeddedScriptFileNames();

    // How files are read: whether the user may read one (access(2) when not set), and the text
    // of one the user may not read (nothing when it cannot be had, or not set).
    struct FileAccess {
        std::function<bool(const std::filesystem::path&)> userCanRead;
        std::function<std::optional<std::string>(const std::filesystem::path&)> privilegedRead;
        bool canRead(const std::filesystem::path& url) const;
    };

    struct FoundFile {
        // The candidate as named in a search folder.
        std::filesystem::path url;
        // Where it leads with every link resolved, which is what is read; empty when outside.
        std::filesystem::path real;
        // The name leads out of every search folder (absolute, a ".." step, a link out): the
        // file is never read.
        bool outside = false;
        // No file of that name anywhere it was looked for; `url` is where it was first looked.
        bool missing = false;
    };
    // In each folder the name and its last component; the first that is an existing non-folder
    // inside that folder. When none is, the first existing one outside, marked so.
    static std::optional<FoundFile> findFile(const std::string& name, const std::vector<std::filesystem::path>& searchFolders,
                                             const corvantis::VPNConfiguration& configuration);

    // Copies the file the command names into the folder as `fileName` and points the command at
    // it; a command whose file cannot be had is removed. The file that could not be taken
    // (outside, unreadable, refused, not copied, or an option's file that is not there at all),
    // when there was one. A missing script and "crl-verify"'s folder form are only removed.
    static std::optional<FoundFile> copyReferencedFile(const std::string& command, const std::string& fileName,
                                                       const std::vector<std::filesystem::path>& searchFolders,
                                                       bool isMetaCommand, corvantis::OpenVPNConfiguration& configuration,
                                                       const FileAccess& access);
    // The text of the file the command names; nothing for a file outside. Changes nothing.
    static std::optional<std::string> readReferencedFile(const std::string& command,
                                                         const std::vector<std::filesystem::path>& searchFolders,
                                                         const corvantis::VPNConfiguration& configuration,
                                                         const FileAccess& access);
    // Writes every inline block of referencedFileNames() into the folder and points its command
    // at the file ("key-direction" folded into "tls-auth" and "secret").
    static void writeInlineFiles(corvantis::OpenVPNConfiguration& configuration);
    // The first of the inline "ca", "cert" and "key" blocks that holds no certificate, or no
    // private key, in PEM that OpenVPN could load; none when each is sound or absent. An
    // encrypted key counts when its armour is sound: its password is asked for at connecting.
    static std::optional<std::string> unsoundInlineBlock(const corvantis::OpenVPNConfiguration& configuration);

    // A file's bytes when they are UTF-8 text; nothing for a folder or an unreadable file.
    static std::optional<std::string> readTextFile(const std::filesystem::path& url);

    // The text split at every line-break character (U+000A..U+000D, U+0085, U+2028, U+2029), so
    // "\r\n" leaves an empty line between.
    static std::vector<std::string> lines(std::string_view text);

    // The "<connection>" ... "</connection>" blocks (shortest matches, across line ends) in
    // order, and the text with every such block taken out.
    struct ConnectionBlocks {
        std::string common;
        std::vector<std::string> blocks;
    };
    static ConnectionBlocks connectionBlocks(const std::string& text);
};

} // namespace tamberlyn
