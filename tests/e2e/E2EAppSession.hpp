// An application's stand-in on the helper's command channel, for the end-to-end tests with the
// real helper in the lab: the helper and the signed client installed in a test root, and one
// session that starts the lab's client configuration and drives it to the connected state.
#pragma once

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PropertyList;

inline std::string json(const PropertyList& value)
{
    auto bytes = platform::jsonData(value);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string base64OfFile(const fs::path& path)
{
    const std::string text = netns::readFile(path);
    return platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The helper's tools in a test root, as the installation puts them, and the application's
// stand-in.
struct HelperTools {
    fs::path helper, adapter, app;
};

inline HelperTools installHelperAndApp(const helperroot::HelperRoot& root, const fs::path& openvpn = TAMBERLYN_OPENVPN_PROGRAM)
{
    HelperTools tools;
    tools.helper = root.installHelper(root.helperPath());
    tools.adapter = installHelperTools(root, openvpn);
    tools.app = root.signedCopy(TAMBERLYN_E2E_APP_CLIENT, root.root() / "bin/Tamberlyn", "com.tamberlynvpn.Tamberlyn",
                                helperroot::team, {{"CFBundleVersion", PropertyList("1744")}});
    return tools;
}

// One application on the command channel: its commands, their replies and the helper's pushes.
class AppSession {
public:
    AppSession(const helperroot::HelperRoot& root, const fs::path& app)
        : client({app.string(), "com.corvantis.TamberlynHelper"}, root.environment()), lines(client)
    {
    }
    std::size_t command(const std::string& text)
    {
        client.write(text);
        return ++commands_;
    }
    void sendToTask(const std::string& line)
    {
        command("sendManagementStringToTask " + json(PropertyList(PropertyList::Dictionary{{"data", PropertyList(line)}})));
    }
    // Starts the lab's client configuration (with `more` lines after it) and drives it to the
    // connected state; what went wrong, or nothing.
    std::optional<std::string> connect(const e2e::Lab& lab, const std::string& more = "")
    {
        const PropertyList start(PropertyList::Dictionary{
            {"configuration", PropertyList(netns::readFile(lab.folder() / "client.conf") + more)},
            {"configDir", PropertyList(lab.folder().string())},
            {"fileData", PropertyList(PropertyList::Dictionary{{"ca", PropertyList(base64OfFile(lab.folder() / "ca.crt"))},
                                                               {"cert", PropertyList(base64OfFile(lab.folder() / "client.crt"))},
                                                               {"key", PropertyList(base64OfFile(lab.folder() / "client.key"))}})},
            {"version", PropertyList("2.6")},
            {"guiVersion", PropertyList("1.0")}});
        auto reply = lines.replyTo(command("startOpenVPN " + json(start)), 20s);
        const std::string started = "REPLY " + json(PropertyList(PropertyList::Dictionary{
                                                   {"output", PropertyList(PropertyList::Array{})}, {"status", PropertyList("OK")}}));
        if (!reply || *reply != started) return "not started: " + lines.all();
        if (!lines.waitForOutput("Connected to management interface.", 20s)) return "no management: " + lines.all();
        for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) sendToTask(line);
        if (!lines.waitForOutput("m:>REMOTE:", 20s)) return "no remote: " + lines.all();
        sendToTask("remote ACCEPT\n");
        if (!lines.waitFor([](const std::string& l) {
                return l.starts_with("PUSH taskOutput ") && l.find("m:>STATE:") != std::string::npos &&
                       l.find(",CONNECTED,SUCCESS") != std::string::npos;
            }, 30s))
            return "not connected: " + lines.all();
        return std::nullopt;
    }
    bool waitForTermination(std::chrono::milliseconds limit)
    {
        return lines.waitFor([](const std::string& l) { return l.starts_with("PUSH taskTerminated"); }, limit).has_value();
    }

    helperroot::Child client;
    ClientLines lines;

private:
    std::size_t commands_ = 0;
};

} // namespace e2e
