// What the end-to-end tests with the real helper share: the helper's tools in a test root and
// the lines a child program prints (the private /etc is tests/support/core/PrivateEtc.hpp).
#pragma once

#include "tests/support/HelperRootSupport.hpp"
#include "tests/support/core/PrivateEtc.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The helper's tools in the root: the adapter under both names and the tools list in the
// system folder, the route and ifconfig shims beside the helper. Returns the adapter's path.
inline std::filesystem::path installHelperTools(const helperroot::HelperRoot& root,
                                                const std::filesystem::path& openvpn = TAMBERLYN_OPENVPN_PROGRAM)
{
    using platform::PropertyList;
    const std::filesystem::path adapter = root.copy(openvpn, root.root() / "system/tamberlyn_openvpn");
    root.copy(openvpn, root.root() / "system/tamberlyn_openvpn_aws");
    std::ofstream(root.root() / "system/TamberlynTools.plist")
        << platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{{"Version", PropertyList(std::int64_t{3})}}));
    std::filesystem::permissions(root.root() / "system/TamberlynTools.plist", std::filesystem::perms(0644));
    root.copy(TAMBERLYN_ROUTE_SHIM, root.root() / "tools/tamberlyn-route");
    root.copy(TAMBERLYN_IFCONFIG_SHIM, root.root() / "tools/tamberlyn-ifconfig");
    return adapter;
}

// The client's printed lines, read as they come.
class ClientLines {
public:
    explicit ClientLines(helperroot::Child& client) : client_(client) {}
    // Reads until a line satisfies `matches`; that line, or nothing after `limit`.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& matches,
                                       std::chrono::milliseconds limit)
    {
        for (std::size_t i = seen_; i < lines.size(); ++i) {
            if (matches(lines[i])) {
                seen_ = i + 1;
                return lines[i];
            }
        }
        seen_ = lines.size();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readMore(deadline)) {
            seen_ = lines.size();
            if (matches(lines.back())) return lines.back();
        }
        return std::nullopt;
    }
    // The reply to the n-th command written: the client answers its commands in order, so an
    // earlier command's reply is never taken for a later one's.
    std::optional<std::string> replyTo(std::size_t n, std::chrono::milliseconds limit)
    {
        auto nth = [&]() -> std::optional<std::string> {
            std::size_t count = 0;
            for (const auto& line : lines)
                if (line.starts_with("REPLY ") && ++count == n) return line;
            return std::nullopt;
        };
        if (auto found = nth()) return found;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readMore(deadline))
            if (auto found = nth()) return found;
        return std::nullopt;
    }
    std::optional<std::string> waitForOutput(const std::string& piece, std::chrono::milliseconds limit)
    {
        return waitFor([&](const std::string& l) { return l.starts_with("PUSH taskOutput ") && l.find(piece) != std::string::npos; },
                       limit);
    }
    std::string all() const
    {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    std::vector<std::string> lines;

private:
    // One more line from the client before `deadline`, kept in `lines`; false when none came.
    bool readMore(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = client_.readLine(left);
        if (!line) return false;
        lines.push_back(*line);
        return true;
    }

    helperroot::Child& client_;
    std::size_t seen_ = 0;
};

using helperroot::PrivateEtc;

} // namespace e2e
