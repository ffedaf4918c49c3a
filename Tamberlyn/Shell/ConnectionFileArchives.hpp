// What the unpacking tools report about the connection archives that are opened with the
// application: the bundle folder of a "tmbz" (a gzip-compressed tar of a bundle folder, unpacked
// with bsdtar, whose verbose listing has one "x <member path>" line per member), and the ".ovpn"
// members of a "cxvpn" (a zip archive, unpacked with unzip, whose listing begins "Archive: " and
// names each file it writes after "inflating: ", or after "extracting: " when stored as is).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class ConnectionFileArchives {
public:
    ConnectionFileArchives() = delete;

    static constexpr const char* tarTool = "/usr/bin/bsdtar";
    static constexpr const char* unzipTool = "/usr/bin/unzip";

    // The first component of the first listed member; nothing when the listing does not begin
    // with "x " or names nothing.
    static std::optional<std::string> tarBundleFolder(const std::string& listing);
    // The written files whose names end in ".ovpn" (exactly, in that case), in listing order,
    // relative to the folder unzip ran in; none when the listing does not begin "Archive: ".
    static std::vector<std::string> unzipConfigurationFiles(const std::string& listing);
};

} // namespace tamberlyn
