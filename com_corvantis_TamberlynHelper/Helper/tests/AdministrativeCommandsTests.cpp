#include "AdministrativeTestSupport.hpp"

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/AdministrativeCommands.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperUpdate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettings.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <sys/stat.h>

using namespace helpertest;
using platform::PropertyList;
using platform::PropertyListSerialization;
using tamberlyn::helper::SecureSettings;

namespace {

IPCDictionary setRequest(const std::string& setting, std::int64_t value, const std::string& authorization)
{
    return {{"setting", setting}, {"value", PropertyList(value)}, {"authorization", authorization}};
}

PropertyList::Dictionary fileDictionary(const fs::path& path)
{
    auto plist = PropertyListSerialization::readFile(path);
    return plist.asDictionary() ? *plist.asDictionary() : PropertyList::Dictionary{};
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

using SecureGlobalSettings = AdministrativeTest;

TEST_F(SecureGlobalSettings, WithNoFileBothSwitchesAreOffAndTheFirstSetWritesOneKey)
{
    auto user = PeerConnection::make(501);
    for (const char* name : {"AllowUnsafeCommands", "AllowOpenVPNScripts"}) {
        auto reply = helper->processCommand("getSecureGlobalSetting", {{"setting", name}}, user);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (IPCDictionary{{"status", "OK"}, {"setting", PropertyList(0)}})) << name;
        EXPECT_TRUE(reply->at("setting").isInteger());
    }
    for (const char* name : {"Version", "allowUnsafeCommands", ""})
        EXPECT_EQ(statusOf(helper->processCommand("getSecureGlobalSetting", {{"setting", name}}, user)), "ERROR") << name;
    EXPECT_FALSE(fs::exists(settingsFile())) << "reading writes nothing";

    ::umask(077);  // the file is for everyone to read whatever the umask
    auto reply = helper->processCommand("setSecureGlobalSetting", setRequest("AllowOpenVPNScripts", 2, issuedForm()), user);
    ::umask(022);
    EXPECT_EQ(reply, (IPCDictionary{{"status", "OK"}}));
    struct stat st {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fileDictionary(settingsFile()), (PropertyList::Dictionary{{"AllowOpenVPNScripts", PropertyList(true)}}));

    reply = helper->processCommand("getSecureGlobalSetting", {{"setting", "AllowOpenVPNScripts"}}, user);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("setting"), PropertyList(1));
    EXPECT_TRUE(reply->at("setting").isInteger());

    // Zero turns it off again; the other switch is untouched.
    helper->processCommand("setSecureGlobalSetting", setRequest("AllowOpenVPNScripts", 0, issuedForm()), user);
    EXPECT_EQ(fileDictionary(settingsFile()), (PropertyList::Dictionary{{"AllowOpenVPNScripts", PropertyList(false)}}));
    EXPECT_FALSE(SecureSettings::shared().allowUnsafeCommands());
    EXPECT_EQ(SecureSettings::shared().version(), 1);
}

TEST_F(SecureGlobalSettings, ABadAuthorizationChangesNothing)
{
    auto user = PeerConnection::make(501);
    auto now = std::chrono::steady_clock::now();
    platform::AuthorizationTable::shared().setClockForTesting([&] { return now; });
    const std::string expired = issuedForm();
    now += platform::AuthorizationTable::defaultLifetime;
    const std::string good = issuedForm();
    const std::string issuedToAnother =
        issuedForm(platform::AuthorizationSubject{self->pid, self->uid, self->startTime + 1});

    struct Case {
        const char* name;
        std::string authorization;
        bool polkitGrants;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"not Base64", std::string(43, '*') + "=", true},
        {"31 bytes", base64(std::vector<std::uint8_t>(31, 7)), true},
        {"33 bytes", base64(std::vector<std::uint8_t>(33, 7)), true},
        {"with a line break", good.substr(0, 20) + "\n" + good.substr(20), true},
        {"32 bytes never issued", base64(std::vector<std::uint8_t>(32, 7)), true},
        {"expired", expired, true},
        {"issued to another process", issuedToAnother, true},
        {"refused by polkit", good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        authority->grant = c.polkitGrants;
        for (const char* setting : {"AllowUnsafeCommands", "NoSuchSetting"})
            EXPECT_EQ(helper->processCommand("setSecureGlobalSetting", setRequest(setting, 1, c.authorization), user),
                      (IPCDictionary{{"status", "AUTHFAIL"}}));
        EXPECT_EQ(helper->processCommand("readFile", {{"path", settingsFile().string()}, {"authorization", c.authorization}},
                                         user),
                  (IPCDictionary{{"status", "AUTHFAIL"}}));
        EXPECT_EQ(helper->processCommand("readTunnelblickConnections", {{"authorization", c.authorization}}, user),
                  (IPCDictionary{{"status", "AUTHFAIL"}}));
    }
    platform::AuthorizationTable::shared().setClockForTesting({});
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_TRUE(fs::is_empty(root() / "tmp"));
    EXPECT_TRUE(tamberlyn::helper::TamberlynAuthorization::rightsRegistered());

    authority->grant = true;
    EXPECT_EQ(statusOf(helper->processCommand("setSecureGlobalSetting", setRequest("NoSuchSetting", 1, issuedForm()), user)),
              "ERROR");
}

TEST_F(SecureGlobalSettings, RootClientsNeedNoAuthorization)
{
    authority->grant = false;
    EXPECT_EQ(statusOf(helper->processCommand("setSecureGlobalSetting", setRequest("AllowUnsafeCommands", 1, ""),
                                              PeerConnection::make(0))),
              "OK");
    EXPECT_TRUE(SecureSettings::shared().allowUnsafeCommands());
    EXPECT_EQ(authority->asked.load(), 0);
    // A client whose user is unknown is not root.
    EXPECT_EQ(statusOf(helper->processCommand("setSecureGlobalSetting", setRequest("AllowUnsafeCommands", 0, ""),
                                              PeerConnection::make(std::nullopt))),
              "AUTHFAIL");
    // Reading a file is never exempt.
    EXPECT_EQ(statusOf(helper->processCommand("readFile", {{"path", settingsFile().string()}, {"authorization", ""}},
                                              PeerConnection::make(0))),
              "AUTHFAIL");
    EXPECT_TRUE(SecureSettings::shared().allowUnsafeCommands());
}

TEST_F(SecureGlobalSettings, OtherKeysOfTheFileAreKeptAsRead)
{
    const PropertyList::Dictionary installed{
        {"Version", PropertyList(7)},
        {"AllowUnsafeCommands", PropertyList(true)},
        {"Tools", PropertyList(PropertyList::Array{PropertyList("tamberlyn_openvpn")})},
        {"Checksum", PropertyList(platform::Data{1, 2, 3})}};
    writeFile(settingsFile(), PropertyListSerialization::xmlString(PropertyList(installed)));
    EXPECT_EQ(SecureSettings::shared().version(), 7);
    EXPECT_TRUE(SecureSettings::shared().allowUnsafeCommands());

    auto root = PeerConnection::make(0);
    helper->processCommand("setSecureGlobalSetting", setRequest("AllowOpenVPNScripts", 1, ""), root);
    auto expected = installed;
    expected["AllowOpenVPNScripts"] = PropertyList(true);
    EXPECT_EQ(fileDictionary(settingsFile()), expected);
}

// The tools installation renames the shipped list over the file: what it holds counts from
// then on, and a later change is made to it, not to what was read before.
TEST_F(SecureGlobalSettings, AReplacedFileIsReadAgainBeforeTheNextChange)
{
    writeFile(settingsFile(), PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{
                                  {"Version", PropertyList(3)}, {"AllowUnsafeCommands", PropertyList(true)}})));
    EXPECT_TRUE(SecureSettings::shared().allowUnsafeCommands());

    const auto shipped = root() / "system" / "shipped.plist";
    const PropertyList::Dictionary list{{"Version", PropertyList(12)}, {"Tools", PropertyList("new")}};
    writeFile(shipped, PropertyListSerialization::xmlString(PropertyList(list)));
    fs::rename(shipped, settingsFile());

    EXPECT_FALSE(SecureSettings::shared().allowUnsafeCommands());
    helper->processCommand("setSecureGlobalSetting", setRequest("AllowOpenVPNScripts", 1, ""), PeerConnection::make(0));
    auto expected = list;
    expected["AllowOpenVPNScripts"] = PropertyList(true);
    EXPECT_EQ(fileDictionary(settingsFile()), expected);
    EXPECT_EQ(SecureSettings::shared().version(), 12);

    // An explicit reload serves the installation even when nothing about the file changed.
    SecureSettings::shared().reload();
    EXPECT_TRUE(SecureSettings::shared().allowOpenVPNScripts());
}

using ReadFile = AdministrativeTest;

TEST_F(ReadFile, AnswersTheTextOfARegularFileAndFailOtherwise)
{
    const auto folder = root() / "tmp";
    writeFile(folder / "utf8.conf", "remote vpn.example.com 1194\n# caf\xC3\xA9\n");
    writeFile(folder / "bom.conf", "\xEF\xBB\xBFremote a\n");
    writeFile(folder / "utf16le.conf", std::string("\xFF\xFE" "r\0e\0m\0\xE9\0", 10));
    writeFile(folder / "utf16be.conf", std::string("\xFE\xFF\0r\0\xE9", 6));
    writeFile(folder / "latin1.conf", "caf\xE9\n");
    writeFile(folder / "broken16.conf", std::string("\xFF\xFE\x00\xD8", 4));
    // Bytes that are not UTF-8 (an overlong "/", a surrogate, a cut-short sequence) read as
    // Latin-1, unless a UTF-8 byte-order mark promised UTF-8.
    writeFile(folder / "overlong.conf", "a\xC0\xAF");
    writeFile(folder / "surrogate.conf", "\xED\xA0\x80");
    writeFile(folder / "cut.conf", "a\xE2\x82");
    writeFile(folder / "bom-surrogate.conf", "\xEF\xBB\xBF" "a\xED\xA0\x80");
    writeFile(folder / "bom-cut.conf", "\xEF\xBB\xBF" "a\xF0\x9F\x98");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // Only the file named is read, never one a link leads to: the application names the
    // resolved file in its question and hands that over.
    fs::create_symlink(folder / "utf8.conf", folder / "link.conf");
    fs::create_symlink(folder, root() / "linked-folder");

    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"utf8.conf", "remote vpn.example.com 1194\n# caf\xC3\xA9\n"},
        {"bom.conf", "remote a\n"},
        {"utf16le.conf", "rem\xC3\xA9"},
        {"utf16be.conf", "r\xC3\xA9"},
        {"latin1.conf", "caf\xC3\xA9\n"},
        {"broken16.conf", std::nullopt},
        {"overlong.conf", "a\xC3\x80\xC2\xAF"},
        {"surrogate.conf", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"cut.conf", "a\xC3\xA2\xC2\x82"},
        {"bom-surrogate.conf", std::nullopt},
        {"bom-cut.conf", std::nullopt},
        {"missing.conf", std::nullopt},
        {"pipe", std::nullopt},  // answered at once, not waited on
        {".", std::nullopt},
        {"link.conf", std::nullopt},
        {"../linked-folder/utf8.conf", std::nullopt},
        {"../tmp/utf8.conf", std::nullopt},  // named otherwise than it is
    };
    auto user = PeerConnection::make(501);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = helper->processCommand("readFile", {{"path", (folder / c.name).string()}, {"authorization", issuedForm()}},
                                            user);
        if (c.text)
            EXPECT_EQ(reply, (IPCDictionary{{"status", "OK"}, {"data", *c.text}}));
        else
            EXPECT_EQ(reply, (IPCDictionary{{"status", "FAIL"}}));
    }
}

using CrashReports = AdministrativeTest;

TEST_F(CrashReports, AReportIsOfferedOnceAndADamagedOneNever)
{
    EXPECT_EQ(helper->processCommand("checkForCrashReport", {}, PeerConnection::make(501)),
              (IPCDictionary{{"status", "OK"}, {"reportAvailable", false}}))
        << "no reporter enabled";

    TamberlynHelper::enableCrashCapture();
    auto folder = TamberlynHelper::reportsFolderURL();
    ASSERT_TRUE(folder);
    writeFile(*folder / "1.crashreport",
              "TamberlynCrashReport 1\nprocess TamberlynHelper\npid 12\nsignal 11\nbacktrace\n0x1\n");

    auto first = helper->processCommand("checkForCrashReport", {}, PeerConnection::make(501));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("reportAvailable"), PropertyList(true));
    ASSERT_TRUE(first->at("report").asString());
    EXPECT_NE(first->at("report").asString()->find("TamberlynHelper"), std::string::npos);
    EXPECT_EQ(helper->processCommand("checkForCrashReport", {}, PeerConnection::make(501)),
              (IPCDictionary{{"status", "OK"}, {"reportAvailable", false}}));

    writeFile(*folder / "2.crashreport", "TamberlynCrashReport 1\nprocess x\n");
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(helper->processCommand("checkForCrashReport", {}, PeerConnection::make(501)),
                  (IPCDictionary{{"status", "OK"}, {"reportAvailable", false}}));
    EXPECT_EQ(std::count(logLines->begin(), logLines->end(), "Could not parse crash report"), 1);
}

using TimeMachine = AdministrativeTest;

TEST_F(TimeMachine, OnlyTheFullDiskAccessMessageIsAnError)
{
    const auto tool = root() / "tmp" / "tmutil";
    const auto record = root() / "tmp" / "arguments";
    struct Case {
        const char* script;  // nothing: the tool is missing, as on every Linux system
        IPCDictionary reply;
    };
    const IPCDictionary ok{{"status", "OK"}};
    const Case cases[] = {
        {nullptr, ok},
        {"echo 'tmutil: disable requires Full Disk Access privileges.' >&2; exit 80",
         {{"status", "ERROR"}, {"output", "Error: Full Disk Access privileges required."}}},
        {"echo 'Something else went wrong'; exit 1", ok},
        {"exit 0", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "missing");
        fs::remove(tool);
        if (c.script) {
            writeFile(tool, std::string("#!/bin/sh\necho \"$@\" >> ") + record.string() + "\n" + c.script + "\n");
            fs::permissions(tool, fs::perms(0755));
        }
        corvantis::ToolPaths::set("/usr/bin/tmutil", tool);
        for (const char* command : {"killTimeMachine", "startTimeMachine"})
            EXPECT_EQ(helper->processCommand(command, {}, PeerConnection::make(501)), c.reply) << command;
    }
    corvantis::ToolPaths::set("/usr/bin/tmutil", std::nullopt);
    EXPECT_EQ(readAll(record), std::string("disable\nenable\n").append("disable\nenable\n").append("disable\nenable\n"));
}

// Any team-signed client may send "uninstallHelper", limited ones too: only an administrator's
// form, one this helper issued to the sender and polkit grants, or a root client removes the
// helper; every other request leaves it installed.
TEST_F(AdministrativeTest, UninstallNeedsTheAdministratorsAuthorization)
{
    struct Case {
        const char* name;
        std::uint32_t user;
        bool withForm;
        bool polkitGrants;
        bool uninstalled;
    };
    const Case cases[] = {
        {"another user without a form", 1000, false, true, false},
        {"another user whose form polkit refuses", 1000, true, false, false},
        {"another user with the administrator's form", 1000, true, true, true},
        {"root without a form", 0, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> unloaded;
        auto services = std::make_shared<tamberlyn::helper::HelperUpdateServices>();
        services->bundleIdentifier = [] { return std::optional<std::string>("com.corvantis.TamberlynHelper"); };
        services->installation = [](const std::string&) {
            platform::HelperInstallation installation;
            installation.executable = root() / "tmp/helper";
            return installation;
        };
        services->unloadJob = [&](const platform::HelperInstallation& installation) { unloaded.push_back(installation.executable.string()); };
        auto environment = quietEnvironment(nullptr, logLines);
        environment.update = services;
        auto installed = TamberlynHelper::create(environment);
        std::ofstream(root() / "tmp/helper") << "installed helper";

        authority->grant = c.polkitGrants;
        const auto sender = PeerConnection::make(c.user);
        ASSERT_TRUE(sender);
        const auto reply =
            installed->processCommand("uninstallHelper", {{"authorization", c.withForm ? issuedForm() : std::string()}}, sender);
        EXPECT_EQ(statusOf(reply), c.uninstalled ? "OK" : "AUTHFAIL");
        EXPECT_EQ(unloaded.size(), c.uninstalled ? 1u : 0u);
        EXPECT_EQ(fs::exists(root() / "tmp/helper"), !c.uninstalled);
        EXPECT_EQ(installed->uninstalling(), c.uninstalled);
    }
}
