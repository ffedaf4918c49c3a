// The import's surroundings for its tests: a scripted stand-in for an Access Server (the python
// server beside this file) over HTTPS with a certificate of its own or one of a test CA, or over
// plain HTTP; its two-factor enrolment page; a pane that records what it is handed; and a
// fixture with the sheet on a headless host, the trust panel installed and the login window
// handed to the import.
#pragma once

#include "Tamberlyn/Importers/AccessServerReplies.hpp"
#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/WebAuth/Login/ImportWebWindows.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"
#include "Tamberlyn/Windows/SystemPrompts.hpp"

#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "tests/support/ServerProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace importtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamberlyn;

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int repeat = 1;
    double delay = 0;
    bool drop = false; // the connection closes without an answer
};

struct SeenRequest {
    std::string method;
    std::string path; // with the query
    std::map<std::string, std::string> headers;
    // A form body's fields as the server's parse_qs reads them.
    std::map<std::string, std::vector<std::string>> form;
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// One server process, stopped by its PID.
class AccessServerFake {
public:
    // `launcher`: words put before the server's command ("ip netns exec <name>" serves on that
    // namespace's loopback).
    AccessServerFake(const fs::path& folder, const std::string& certificate = {}, const std::string& key = {},
                     const std::vector<std::string>& launcher = {})
        : folder_(folder), server_(arguments(folder, certificate, key, launcher)), port_(server_.port())
    {
    }
    AccessServerFake(const AccessServerFake&) = delete;
    AccessServerFake& operator=(const AccessServerFake&) = delete;

    bool started() const { return port_ > 0; }
    std::string address(const std::string& scheme = "https") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

    // The answers to the requests from now on, in order; the log starts again.
    void script(const std::vector<Reply>& replies)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : replies) {
            nlohmann::json headers = nlohmann::json::array();
            for (const auto& [n, v] : r.headers) headers.push_back({n, v});
            list.push_back({{"status", r.status}, {"headers", headers}, {"body64", base64(r.body)}, {"repeat", r.repeat},
                            {"delay", r.delay}, {"drop", r.drop}});
        }
        std::ofstream(folder_ / "script.json.new") << list.dump();
        fs::rename(folder_ / "script.json.new", folder_ / "script.json");
        fs::remove(folder_ / "requests.jsonl");
        fs::remove(folder_ / "answers.log");
    }
    // How many of the logged requests have had their answer (or their dropped connection).
    std::size_t answered() const
    {
        std::ifstream log(folder_ / "answers.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);) ++lines;
        return lines;
    }
    std::vector<SeenRequest> requests() const
    {
        std::vector<SeenRequest> seen;
        std::ifstream log(folder_ / "requests.jsonl");
        for (std::string line; std::getline(log, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            SeenRequest r{j["method"], j["path"], {}};
            for (const auto& h : j["headers"]) r.headers[h[0].get<std::string>()] = h[1].get<std::string>();
            if (j.contains("form"))
                for (const auto& [name, values] : j["form"].items()) r.form[name] = values.get<std::vector<std::string>>();
            seen.push_back(std::move(r));
        }
        return seen;
    }

private:
    static std::vector<std::string> arguments(const fs::path& folder, const std::string& certificate, const std::string& key,
                                              const std::vector<std::string>& launcher)
    {
        fs::create_directories(folder);
        std::vector<std::string> list = launcher;
        list.insert(list.end(), {"python3", std::string(TAMBERLYN_SOURCE_DIR) + "/Tamberlyn/Importers/tests/access_server.py",
                                 folder.string()});
        if (!certificate.empty()) list.insert(list.end(), {certificate, key});
        return list;
    }

    fs::path folder_;
    testsupport::ServerProcess server_;
    int port_ = 0;
};

class RecordingPane : public ImportFromServerDelegate {
public:
    struct Import {
        std::string profile;
        bool asText;
    };
    std::vector<Import> imports;
    int finished = 0;
    void importConnection(const platform::Data& profile, bool asText) override
    {
        imports.push_back({std::string(profile.begin(), profile.end()), asText});
    }
    void importFromServerFinished(ImportFromServer&) override { ++finished; }
};

// What the import handed the login window's start.
struct WebWindowStart {
    std::string url;
    bool hideWebView = true;
    WebAuthenticationMode mode = WebAuthenticationMode::aws;
    std::size_t trusted = 0;
    bool expectedHost = true;
};

// The certificates of the suite: a self-signed one for 127.0.0.1, and a CA with a leaf for it.
// Removed when the test program ends.
struct ScratchFolder {
    fs::path path;
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

inline const fs::path& certificateFolder()
{
    static ScratchFolder folder{[] {
        char pattern[] = "/tmp/import-tests-XXXXXX";
        fs::path made = mkdtemp(pattern) ? fs::path(pattern) : fs::path();
        const std::string commands =
            "cd '" + made.string() + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' "
            "-addext subjectAltName=IP:127.0.0.1 2>/dev/null && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Import Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
            "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && "
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
            "-out leaf.pem 2>/dev/null && cat leaf.pem ca.pem > leafchain.pem";
        if (made.empty() || std::system(commands.c_str()) != 0) return fs::path();
        return made;
    }()};
    return folder.path;
}

inline platform::ModalAnswer answer(long response)
{
    platform::ModalAnswer a;
    a.response = response;
    return a;
}

class ImportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The login window's rules, not the engine: no display, so it makes no web view.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }

    void SetUp() override
    {
        ASSERT_FALSE(certificateFolder().empty()) << "openssl could not make the certificates";
        platform::Application::shared().setHost(host);
        corvantis::crypto::setServerTrustPrompt(presentServerTrustPanel);
        installRecordingWebWindows();
        sheet = ImportFromServerSheet::make();
        sheet.parentWindow = std::make_shared<platform::Window>(platform::Rect(100, 100, 600, 500),
                                                                platform::WindowStyleMask::titled);
        sheet.window->setFrame({200, 300, 460, ImportFromServerSheet::credentialsHeight});
        importer = ImportFromServer::create(sheet, pane);
        sheet.connect(importer);
    }
    void TearDown() override
    {
        if (importer) importer->cancelImportConnectionFromServer();
        platform::RunLoop::main().runUntil([] { return false; }, 50ms);
        importer.reset();
        setImportWebWindows({});
        corvantis::crypto::setServerTrustPrompt({});
        platform::Application::shared().setHost(nullptr);
    }

    // The real login window, with what each start was given noted down.
    void installRecordingWebWindows()
    {
        installImportWebWindows();
        auto real = importWebWindows();
        auto noted = starts;
        auto made = windows;
        ImportWebWindows recording = real;
        recording.create = [real, made] {
            auto window = real.create();
            made->push_back(window);
            return window;
        };
        recording.start = [real, noted](WebAuthenticationWindowController& window, const platform::URL& url,
                                        std::shared_ptr<WebAuthenticationDelegate> delegate, bool hide,
                                        WebAuthenticationMode mode, TrustedCertificateList trusted,
                                        std::optional<std::string> expectedHost) {
            noted->push_back({url.string(), hide, mode, trusted.size(), expectedHost.has_value()});
            real.start(window, url, std::move(delegate), hide, mode, std::move(trusted), std::move(expectedHost));
        };
        setImportWebWindows(recording);
    }

    static AccessServerFake& selfSigned()
    {
        static AccessServerFake server(certificateFolder() / "self-signed", (certificateFolder() / "self.pem").string(),
                                       (certificateFolder() / "self.key").string());
        return server;
    }
    static AccessServerFake& caSigned()
    {
        static AccessServerFake server(certificateFolder() / "ca-signed",
                                       (certificateFolder() / "leafchain.pem").string(),
                                       (certificateFolder() / "leaf.key").string());
        return server;
    }
    static AccessServerFake& plain()
    {
        static AccessServerFake server(certificateFolder() / "plain");
        return server;
    }

    // The message of the trust panel for the fake's host.
    static std::string trustQuestion()
    {
        return corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "127.0.0.1");
    }
    void acceptCertificates() { host->scriptModal(trustQuestion(), answer(1)); }

    void open(const std::string& address)
    {
        importer->importConnectionFromServer();
        sheet.addressField->setStringValue(address);
    }
    void clickImport() { sheet.importButton->performClick(); }
    void clickCancel() { sheet.cancelButton->performClick(); }
    bool idle() const
    {
        return !importer->processing && sheet.importButton->isEnabled() && !sheet.progress->isAnimating();
    }
    // Runs the main queue until the import rests (or the limit passes), then lets what it queued run.
    // Generous: each trust evaluation reads the system's CA bundle, which is slow under ASan.
    bool waitUntilIdle(std::chrono::milliseconds limit = 60s)
    {
        const bool rested = platform::RunLoop::main().runUntil([&] { return idle(); }, limit);
        platform::RunLoop::main().runUntil([] { return false; }, 30ms);
        return rested && idle();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        return platform::RunLoop::main().runUntil(done, limit);
    }

    // "title|text" of every alert so far.
    std::vector<std::string> alerts() const
    {
        std::vector<std::string> shown;
        for (const auto& r : host->modalRequests())
            if (r.kind == platform::ModalRequest::Kind::alert) shown.push_back(r.title + "|" + r.message);
        return shown;
    }
    int trustQuestions() const
    {
        int count = 0;
        for (const auto& r : host->modalRequests()) count += r.kind == platform::ModalRequest::Kind::trustPanel;
        return count;
    }
    // The credentials stage grows with an animation: given time to end.
    bool credentialsStage() const
    {
        platform::RunLoop::main().runUntil(
            [&] { return sheet.window->frame().size.height == ImportFromServerSheet::credentialsHeight; }, 2s);
        return !sheet.nameField->isHidden() && sheet.nameField->isEnabled() && !sheet.addressField->isEnabled() &&
               sheet.window->frame().size.height == ImportFromServerSheet::credentialsHeight;
    }
    bool addressStage() const
    {
        return sheet.nameField->isHidden() && !sheet.nameField->isEnabled() && sheet.addressField->isEnabled() &&
               sheet.window->frame().size.height == ImportFromServerSheet::addressHeight;
    }

    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    ImportFromServerSheet sheet;
    std::shared_ptr<RecordingPane> pane = std::make_shared<RecordingPane>();
    std::shared_ptr<ImportFromServer> importer;
    std::shared_ptr<std::vector<WebWindowStart>> starts = std::make_shared<std::vector<WebWindowStart>>();
    std::shared_ptr<std::vector<std::shared_ptr<WebAuthenticationWindowController>>> windows =
        std::make_shared<std::vector<std::shared_ptr<WebAuthenticationWindowController>>>();
};

inline const std::string connectionFailed =
    "Connection Failed|The remote server could not be contacted. Please make sure you have entered a valid server "
    "address and try again.";
inline const std::string authenticationFailed =
    "Authentication Failed|The username and/or password entered were not accepted by the server. Please make sure "
    "your username and password are correct and try again.";
inline const std::string enrollmentOffer =
    "Two-Factor Enrollment Required|You must set up two-factor authentication for your account before a VPN "
    "connection can be imported from this server. Would you like to complete the two-factor enrollment process now?";

// The "user:password" of a Basic field.
inline std::string basicCredentials(const std::string& field)
{
    if (field.rfind("Basic ", 0) != 0) return "<not basic>";
    auto bytes = fromBase64(field.substr(6));
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

// The Access Server's enrolment page: once loaded it polls each of `polls` in turn with
// XMLHttpRequest, as the real page polls "check_ga" until the user is enrolled; with `oneRequest`
// every poll opens the same request object again.
inline std::string enrolmentPage(const std::vector<std::string>& polls, bool oneRequest = false)
{
    std::string list;
    for (const auto& p : polls) list += (list.empty() ? "'" : ", '") + p + "'";
    return "<html><body>enrol<script>var polls = [" + list + "], next = 0, shared = null;\n"
           "function poll() {\n"
           "  if (next >= polls.length) return;\n"
           "  var request = " + std::string(oneRequest ? "shared = shared || new XMLHttpRequest()" : "new XMLHttpRequest()") + ";\n"
           "  request.open('GET', polls[next++]);\n"
           "  request.onloadend = function () { setTimeout(poll, 20); };\n"
           "  request.send();\n"
           "}\n"
           "window.addEventListener('load', function () { setTimeout(poll, 20); });</script></body></html>";
}

// A reply that sets each of `cookies` ("name=value") as the Access Server does.
inline Reply settingCookies(int status, const std::vector<std::string>& cookies,
                            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {})
{
    Reply reply{status, std::move(headers), std::move(body)};
    for (const auto& c : cookies) reply.headers.emplace_back("Set-Cookie", c + "; Path=/; Secure; HttpOnly");
    return reply;
}

} // namespace importtest
