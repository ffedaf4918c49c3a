// Configuration lines that smuggle an option past an inline block: OpenVPN ends a block at the
// first line, or 255-byte piece of a line, that starts with the closing tag (inside <connection>
// the pieces are 255 bytes with two dropped between them), and whatever follows is an option to
// it. Each form carries a payload that must never reach OpenVPN as an option. The helper's start,
// the application's import and the root test that runs OpenVPN on what the helper wrote all read
// this one table.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace inlineforms {

struct Form {
    const char* name;
    std::string lines;               // added after a client configuration's own lines
    std::string payload;             // text that must not be an option to OpenVPN
    std::optional<std::string> startRefusal; // what the helper names as unsafe; none: it starts safely
    bool importRefused;              // the import refuses the file outright
};

inline std::string strayTag(const std::string& name) { return "<" + name + "> (inline block with a stray closing tag)"; }

inline std::vector<Form> forms()
{
    const std::string plugin = "plugin /home/u/evil.so";
    const std::string include = "config inc.conf";
    const std::string proxy = "http-proxy 192.0.2.66 8080 /etc/shadow";
    const std::string piece(255, 'A');
    const std::string remote = "remote 192.0.2.2 1194\n";
    // A second block of the same name takes the closing tag the writer adds, so that the text
    // stays a valid configuration to OpenVPN.
    const std::string again = "<dh>\n</dh>\n";
    return {
        {"a closing line with more after the tag", "<dh>\n</dh>x\n" + plugin + "\n" + again, plugin, strayTag("dh"), true},
        {"an included configuration after a closing line with more", "<dh>\n</dh>x\n" + include + "\n" + again, include,
         strayTag("dh"), true},
        {"the tag opening a long line's second piece", "<dh>\n" + piece + "</dh>\n" + plugin + "\n" + again, plugin, strayTag("dh"),
         true},
        {"the option in the third piece of that line", "<dh>\n" + piece + "</dh>" + std::string(250, 'B') + plugin + "\n" + again,
         plugin, strayTag("dh"), true},
        {"a commented closing tag", "<dh>\n# </dh>\n" + plugin + "\n" + again, plugin, std::nullopt, false},
        // "<dh>#" is one word to OpenVPN, and no tag.
        {"a tag with a comment glued on", "<dh>#\n" + plugin + "\n</dh>\n", plugin, "</dh> (inline block tag)", true},
        {"connection: a closing line with more", "<connection>\n" + remote + "<tls-auth>\n</tls-auth>x\n" + proxy +
                                                     "\n<tls-auth>\n</tls-auth>\n</connection>\n",
         proxy, strayTag("tls-auth"), true},
        {"connection: the tag opening a long line's second piece",
         "<connection>\n" + remote + "<tls-auth>\n" + piece + "XY</tls-auth>\n" + proxy + "\n<tls-auth>\n</tls-auth>\n</connection>\n",
         proxy, strayTag("tls-auth"), true},
        {"connection: a commented closing tag",
         "<connection>\n" + remote + "<tls-auth>\n# </tls-auth>\n" + proxy + "\n<tls-auth>\n</tls-auth>\n</connection>\n", proxy,
         std::nullopt, false},
        {"connection: an option in a long line's second piece",
         "<connection>\nremote " + std::string(248, 'h') + "XY" + proxy + "\n</connection>\n", proxy,
         "http-proxy (with authfile)", false},
        {"connection ended in the second piece of a line",
         "<connection>\n" + remote + piece + "</connection>" + std::string(242, 'B') + plugin + "\n<connection>\n" + remote +
             "</connection>\n",
         plugin, strayTag("connection"), true},
    };
}

} // namespace inlineforms
