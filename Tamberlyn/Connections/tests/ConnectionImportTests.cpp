// Importing configurations into new connection folders: the files they name and hold inline,
// several connections in one file, names and identifiers, embedded scripts, credentials in a
// real gnome-keyring, files read through a fake helper, and the failures.

#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Connections/ConnectionFiles.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "tests/support/app/FakeHelper.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "tests/support/InlineBlockForms.hpp"
#include "tests/support/TestCertificates.hpp"

#include <set>
#include <thread>
#include <sys/stat.h>

namespace connectiontest {
namespace {

using tamberlyn::testing::FakeHelper;
using Button = ConnectionPrompts::AlertButton;
using corvantis::VPNConfiguration;

class ImportPrompts : public ConnectionPrompts {
public:
    std::vector<std::string> shown;
    std::map<std::string, Button> answers; // by title; the first button otherwise
    bool tickSuppression = false;
    std::function<void()> whenAsked;       // runs inside the administrator question

    void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>&, const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&) override
    {
    }
    void showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>&, const std::string&, const std::string&,
                                   bool) override
    {
    }
    void closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>&) override {}
    void closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>&) override {}
    Button showAlert(const std::string& title, const std::string& message, const std::optional<std::string>& first,
                     const std::optional<std::string>& second) override
    {
        shown.push_back(title + ": " + message + " [" + first.value_or("-") + "|" + second.value_or("-") + "]");
        if (title == "Administrator Rights Needed" && whenAsked) whenAsked();
        return answers.count(title) ? answers[title] : Button::first;
    }
    std::pair<Button, bool> showSuppressibleAlert(const std::string& title, const std::string& message,
                                                  const std::optional<std::string>& first,
                                                  const std::optional<std::string>& second,
                                                  const std::string& suppressionText) override
    {
        shown.push_back(title + " (" + suppressionText + ")");
        (void)message;
        (void)first;
        (void)second;
        return {answers.count(title) ? answers[title] : Button::first, tickSuppression};
    }
    std::vector<std::string> take() { return std::exchange(shown, {}); }
};

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned modeOf(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

corvantis::crypto::test::MadeCertificate leaf(const corvantis::crypto::test::MadeCertificate& ca)
{
    corvantis::crypto::test::CertificateOptions options;
    options.commonName = "client";
    options.serverAuth = false;
    options.clientAuth = true;
    return corvantis::crypto::test::makeCertificate(options, &ca);
}

// A key's PEM encrypted with "pass": PKCS#8, or the older form with its cipher in headers.
std::string encryptedKeyPEM(EVP_PKEY* key, bool pkcs8)
{
    BIO* bio = BIO_new(BIO_s_mem());
    static char pass[] = "pass";
    if (pkcs8)
        PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
    else
        PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

class ImportTest : public ManagerTest {
protected:
    ImportTest()
    {
        // An administrator request goes nowhere but into this root.
        root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
        root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
        fs::create_directories(source);
        auto withPrompts = makers();
        withPrompts.prompts = prompts;
        withPrompts.userCanRead = [this](const fs::path& url) { return !unreadable.count(url); };
        manager = VPNConnectionManager::create(withPrompts);
        buildTree();
    }
    fs::path write(const std::string& name, const std::string& text) const
    {
        const fs::path path = source / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::shared_ptr<corvantis::OpenVPNConfiguration> saved(const std::string& uid) const
    {
        return corvantis::OpenVPNConfiguration::fromReadURL(library() / uid / "config.conf");
    }
    std::optional<ImportedConnection> import(const fs::path& file, bool addToManager = true, bool showAlerts = true)
    {
        return manager->importConnection(file, showAlerts, std::nullopt, false, addToManager);
    }

    const fs::path source = root.path() / "source";
    std::shared_ptr<ImportPrompts> prompts = std::make_shared<ImportPrompts>();
    std::set<fs::path> unreadable;
};

TEST(ConnectionFiles, LinesSplitAtEveryLineBreakCharacter)
{
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {""}},
        {"user\npass", {"user", "pass"}},
        {"user\r\npass", {"user", "", "pass"}},
        {"a\rb\x0b" "c\x0c" "d", {"a", "b", "c", "d"}},
        {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d\n", {"a", "b", "c", "d", ""}},
        {"\xc3\xa9t\xc3\xa9\tx", {"\xc3\xa9t\xc3\xa9\tx"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionFiles::lines(c.text), c.lines) << c.text;
}

TEST(ConnectionFiles, ConnectionBlocksAreShortestMatchesAcrossLinesAndEveryCopyLeavesTheCommonPart)
{
    struct Case {
        const char* name;
        std::string text;
        std::string common;
        std::vector<std::string> blocks;
    };
    const Case cases[] = {
        {"none", "client\nremote a\n", "client\nremote a\n", {}},
        {"two, across lines", "client\n<connection>\nremote b\n</connection>\nx\n<connection>remote c</connection>\n",
         "client\n\nx\n\n", {"\nremote b\n", "remote c"}},
        {"a repeated block goes twice", "<connection>r</connection>-<connection>r</connection>", "-", {"r", "r"}},
        {"nested opening tag", "<connection>a<connection>b</connection>c</connection>", "c</connection>",
         {"a<connection>b"}},
        {"unclosed", "<connection>remote d\n", "<connection>remote d\n", {}},
        {"unicode line breaks inside", "<connection>a\xe2\x80\xa8" "b</connection>", "", {"a\xe2\x80\xa8" "b"}},
    };
    for (const auto& c : cases) {
        const auto pieces = ConnectionFiles::connectionBlocks(c.text);
        EXPECT_EQ(pieces.common, c.common) << c.name;
        EXPECT_EQ(pieces.blocks, c.blocks) << c.name;
    }
}

TEST_F(ImportTest, NewFolderNamesSkipTakenAndHiddenEntries)
{
    EXPECT_EQ(VPNConnectionManager::newConnectionFolderName(), "1") << "no folder yet";
    for (const char* entry : {"1", "2", "4", ".3", "01"}) fs::create_directories(library() / entry);
    EXPECT_EQ(VPNConnectionManager::newConnectionFolderName(), "3");
}

TEST_F(ImportTest, ReferencedFilesAreCopiedUnderTheirFixedNamesWithMode0700)
{
    write("ca.crt", "CA\n");
    write("cert.crt", "CERT\n");
    write("elsewhere/ta.key", "TA\n");
    write("crl.pem", "CRL\n");
    const fs::path file = write("office.ovpn", "client\nremote vpn.example.com 1194\nca ca.crt\n"
                                               "cert missing-folder/cert.crt\ntls-auth elsewhere/ta.key 1\n"
                                               "crl-verify crl.pem dir\n");
    auto imported = import(file);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, (ImportedConnection{"1", "office", "openvpn"}));
    const fs::path folder = library() / "1";
    EXPECT_EQ(entries(folder), (std::set<std::string>{"config.conf", "ca.crt", "cert.crt", "ta.key", "crlverify.pem"}));
    for (const char* copied : {"ca.crt", "cert.crt", "ta.key", "crlverify.pem"}) EXPECT_EQ(modeOf(folder / copied), 0700u) << copied;
    EXPECT_EQ(readAll(folder / "ta.key"), "TA\n");
    EXPECT_EQ(readAll(folder / "cert.crt"), "CERT\n") << "found by its last name next to the file";

    auto configuration = saved("1");
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->getCommand("ca"), (VPNConfiguration::ParameterList{"ca.crt"}));
    EXPECT_EQ(configuration->getCommand("cert"), (VPNConfiguration::ParameterList{"cert.crt"}));
    EXPECT_EQ(configuration->getCommand("tls-auth"), (VPNConfiguration::ParameterList{"ta.key", "1"}));
    EXPECT_EQ(configuration->getCommand("crl-verify"), (VPNConfiguration::ParameterList{"crlverify.pem", "dir"}));
    EXPECT_EQ(configuration->displayName(), std::optional<std::string>("office"));
    EXPECT_EQ(uids(), std::vector<std::string>{"1"});
    EXPECT_TRUE(prompts->take().empty()) << "nothing to ask or report";
}

// A profile takes only files that came with it: a name with a ".." step, an absolute name or a
// link leading out of its folder is never read, and the import, which cannot work without the
// file, is refused naming it. Inside the folder, subfolders and links work, and an absolute name
// still finds its file by its last name beside the profile.
TEST_F(ImportTest, FilesNamedOutsideTheProfilesFolderAreNotReadAndRefuseTheImport)
{
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside / "keys");
    std::ofstream(outside / "secret.pem") << "OUTSIDE\n";
    std::ofstream(outside / "keys/id.pem") << "OUTSIDE\n";
    fs::create_directories(source / "profile");
    fs::create_symlink(outside / "secret.pem", source / "profile/linked.pem");
    fs::create_symlink(outside / "keys", source / "profile/keys");
    struct Case {
        const char* name;
        std::string line;
        fs::path named; // as the refusal names it
    };
    const Case cases[] = {
        {"a .. step", "ca ../../outside/secret.pem", source / "profile/../../outside/secret.pem"},
        {"an absolute name", "cert " + (outside / "secret.pem").string(), outside / "secret.pem"},
        {"a link out", "key linked.pem", source / "profile/linked.pem"},
        {"a folder linked out", "tls-crypt keys/id.pem", source / "profile/keys/id.pem"},
        {"a kept script", "#tamberlyn preconnectscript ../../outside/secret.pem",
         source / "profile/../../outside/secret.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write("profile/office.ovpn", "client\nremote vpn.example.com 1194\n" + c.line + "\n");
        EXPECT_FALSE(manager->importConnection(file, true, std::nullopt, false, true, std::nullopt, std::nullopt,
                                               std::string("keep")));
        EXPECT_EQ(prompts->take(), std::vector<std::string>{
                                       "The Connection Could Not Be Imported: The configuration names these files from "
                                       "outside its own folder: \"" + c.named.string() + "\". Tamberlyn takes only the "
                                       "files that come with a configuration, so it was not imported. [-|-]"});
        EXPECT_TRUE(entries(library()).empty()) << "nothing copied, nothing kept";
        EXPECT_TRUE(uids().empty());
    }

    write("profile/sub/ca.crt", "CA\n");
    write("profile/cert.crt", "CERT\n");
    write("profile/key.key", "KEY\n");
    std::ofstream(outside / "key.key") << "OUTSIDE\n";
    fs::create_symlink("sub/ca.crt", source / "profile/ca-link.crt");
    const fs::path file = write("profile/inside.ovpn", "client\nca sub/ca.crt\ncert " +
                                                           (outside / "gone/cert.crt").string() + "\nkey " +
                                                           (outside / "key.key").string() + "\ntls-auth ca-link.crt 1\n");
    auto imported = import(file);
    ASSERT_TRUE(imported);
    EXPECT_TRUE(prompts->take().empty());
    const fs::path folder = library() / imported->uid;
    EXPECT_EQ(readAll(folder / "ca.crt"), "CA\n");
    EXPECT_EQ(readAll(folder / "cert.crt"), "CERT\n") << "an absolute name found by its last name beside the profile";
    EXPECT_EQ(readAll(folder / "key.key"), "KEY\n") << "the one beside the profile, not the one the name leads to";
    EXPECT_EQ(readAll(folder / "ta.key"), "CA\n") << "a link that stays inside";
    EXPECT_FALSE(fs::is_symlink(folder / "ta.key")) << "the file is copied, not the link";
    EXPECT_EQ(saved(imported->uid)->getCommand("tls-auth"), (VPNConfiguration::ParameterList{"ta.key", "1"}));
}

TEST_F(ImportTest, InlineBlocksBecomeFilesWithKeyDirectionFoldedIntoTlsAuth)
{
    const auto ca = corvantis::crypto::test::makeCA("Inline CA");
    const std::string caPEM = ca.certificatePEM(), certPEM = leaf(ca).certificatePEM(), keyPEM = ca.keyPEM();
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> files;               // name in the folder -> content
        std::map<std::string, VPNConfiguration::ParameterList> commands;
        bool keyDirectionStays;
    };
    const Case cases[] = {
        {"ca, cert, key and tls-auth",
         "client\nca [inline]\nkey-direction 1\n<ca>\n" + caPEM + "</ca>\n<cert>\n" + certPEM + "</cert>\n<key>\n" +
             keyPEM + "</key>\n<tls-auth>\nTA\n</tls-auth>\n",
         {{"ca.crt", caPEM}, {"cert.crt", certPEM}, {"key.key", keyPEM}, {"ta.key", "TA\n"}},
         {{"ca", {"ca.crt"}}, {"cert", {"cert.crt"}}, {"key", {"key.key"}}, {"tls-auth", {"ta.key", "1"}}},
         false},
        {"secret keeps its direction and key-direction",
         "client\nsecret [inline] 0\nkey-direction 1\n<secret>\nS\n</secret>\n",
         {{"secret.key", "S\n"}},
         {{"secret", {"secret.key", "0"}}},
         true},
        {"pkcs12 decoded from Base64", "client\n<pkcs12>\nUEtD\nUzEy\n</pkcs12>\n", {{"pkcs.p12", "PKCS12"}},
         {{"pkcs12", {"pkcs.p12"}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto imported = manager->importConnection(source / "inline.ovpn", false, std::nullopt, false, false, c.text);
        ASSERT_TRUE(imported);
        const fs::path folder = library() / imported->uid;
        for (const auto& [file, content] : c.files) {
            EXPECT_EQ(readAll(folder / file), content) << file;
            EXPECT_EQ(modeOf(folder / file), 0700u) << file;
        }
        auto configuration = saved(imported->uid);
        ASSERT_TRUE(configuration);
        for (const auto& [command, parameters] : c.commands) EXPECT_EQ(configuration->getCommand(command), parameters) << command;
        for (const auto& [command, parameters] : c.commands) EXPECT_FALSE(configuration->existsMultilineCommand(command));
        EXPECT_EQ(configuration->existsCommand("key-direction"), c.keyDirectionStays);
    }
}

// What cannot make a working connection is refused at the import, naming the file or block,
// and leaves nothing behind: a file an option names that is not there, a text with no option
// at all, a certificate or key block that cannot be loaded.
TEST_F(ImportTest, WhatCannotWorkIsRefusedNamingTheFileOrTheBlock)
{
    const auto ca = corvantis::crypto::test::makeCA("Import CA");
    const std::string notFound = "Tamberlyn could not find these files that the configuration names: ";
    const std::string cannotWork = ". Without them the connection cannot work, so it was not imported. [-|-]";
    const std::string noOption = " holds no OpenVPN option, so it is not an OpenVPN configuration and was not imported. [-|-]";
    const auto unsound = [](const std::string& block, const std::string& what) {
        return "The configuration's <" + block + "> block does not hold " + what +
               " that OpenVPN can load. Without it the connection cannot work, so it was not imported. [-|-]";
    };
    const std::string armour = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        std::string message; // after the title
    };
    const Case cases[] = {
        {"a ca file that is not there", "a.ovpn", "client\nremote a.example\nca gone.crt\n",
         notFound + "\"" + (source / "gone.crt").string() + "\"" + cannotWork},
        {"cert and key files that are not there", "b.ovpn", "client\nremote a.example\ncert keys/c.crt\nkey /nowhere/c.key\n",
         notFound + "\"" + (source / "keys/c.crt").string() + "\", \"/nowhere/c.key\"" + cannotWork},
        {"a tls-auth file that is not there", "c.ovpn", "client\nremote a.example\ntls-auth ta.key 1\n",
         notFound + "\"" + (source / "ta.key").string() + "\"" + cannotWork},
        {"a text file", "notes.txt", "Remember to renew the office certificate.\nAsk Bob.\n",
         "\"" + (source / "notes.txt").string() + "\"" + noOption},
        {"a password file", "passwords", "alice\nhunter2\n", "\"" + (source / "passwords").string() + "\"" + noOption},
        {"an empty file", "empty.ovpn", "", "\"" + (source / "empty.ovpn").string() + "\"" + noOption},
        {"a garbage ca block", "d.ovpn", "client\nremote a.example\n<ca>\nnot a certificate\n</ca>\n",
         unsound("ca", "a certificate")},
        {"a ca block with sound armour round garbage", "e.ovpn", "client\n<ca>\n" + armour + "</ca>\n",
         unsound("ca", "a certificate")},
        {"a good certificate, then a broken one", "f.ovpn",
         "client\n<ca>\n" + ca.certificatePEM() + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n</ca>\n",
         unsound("ca", "a certificate")},
        {"a garbage cert block", "g.ovpn", "client\n<ca>\n" + ca.certificatePEM() + "</ca>\n<cert>\nCERT\n</cert>\n",
         unsound("cert", "a certificate")},
        {"a certificate in the key block", "h.ovpn", "client\n<key>\n" + ca.certificatePEM() + "</key>\n",
         unsound("key", "a private key")},
        {"a garbage key block", "i.ovpn",
         "client\n<key>\n-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n</key>\n",
         unsound("key", "a private key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(import(write(c.file, c.text)));
        EXPECT_EQ(prompts->take(), std::vector<std::string>{"The Connection Could Not Be Imported: " + c.message});
        EXPECT_TRUE(entries(library()).empty()) << "nothing copied, nothing kept";
        EXPECT_TRUE(uids().empty());
        EXPECT_FALSE(import(write(c.file, c.text), true, false)) << "refused without alerts too";
        EXPECT_TRUE(prompts->take().empty());
    }

    // A root-only file the administrator let be read: its lines are no connection either.
    auto helper = FakeHelper::make();
    app.context()->tamberlynIPC = helper;
    helper->answer("readFile", FakeHelper::reply({{"status", PropertyList("OK")}, {"data", PropertyList("root\ns3cret\n")}}));
    const fs::path held = write("held.ovpn", "");
    unreadable = {held};
    EXPECT_FALSE(import(held));
    auto shown = prompts->take();
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_TRUE(shown[0].starts_with("Administrator Rights Needed: ")) << shown[0];
    EXPECT_EQ(shown[1], "The Connection Could Not Be Imported: \"" + held.string() + "\"" + noOption);
    EXPECT_EQ(helper->sent().size(), 1u);
    EXPECT_TRUE(entries(library()).empty());
    app.context()->tamberlynIPC.reset();
}

// The forms that stay importable: a folder of revocation lists, which is never copied; a named
// file an inline block of the same option stands in for; keys encrypted either way; a CA
// bundle with text between its certificates.
TEST_F(ImportTest, SoundFormsNextToTheRefusedOnesStillImport)
{
    const auto ca = corvantis::crypto::test::makeCA("Import CA");
    const auto other = corvantis::crypto::test::makeCA("Other CA", 101);
    const auto rsa = corvantis::crypto::test::makeRSAKey(1024);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> commands; // present once imported
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"crl-verify's folder form", "client\nremote a.example\ncrl-verify crls dir\n", {"remote"}, {"crl-verify"}},
        {"a missing file behind an inline block", "client\nca gone.crt\n<ca>\n" + ca.certificatePEM() + "</ca>\n", {"ca"}, {}},
        {"a bundle with text between", "client\n<ca>\nsubject=Import CA\n" + ca.certificatePEM() + "\nsubject=Other CA\n" +
                                           other.certificatePEM() + "</ca>\n",
         {"ca"}, {}},
        {"an EC key", "client\n<cert>\n" + leaf(ca).certificatePEM() + "</cert>\n<key>\n" + ca.keyPEM() + "</key>\n",
         {"cert", "key"}, {}},
        {"an encrypted PKCS#8 key", "client\n<key>\n" + encryptedKeyPEM(rsa.get(), true) + "</key>\n", {"key"}, {}},
        {"an encrypted older key", "client\n<key>\n" + encryptedKeyPEM(rsa.get(), false) + "</key>\n", {"key"}, {}},
        {"a missing script", "#tamberlyn connectedscript gone.sh\nclient\nremote a.example\n", {"remote"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto imported = manager->importConnection(source / "sound.ovpn", true, std::nullopt, false, false, c.text,
                                                  std::nullopt, std::string("keep"));
        ASSERT_TRUE(imported);
        EXPECT_TRUE(prompts->take().empty());
        auto configuration = saved(imported->uid);
        ASSERT_TRUE(configuration);
        for (const auto& command : c.commands) EXPECT_TRUE(configuration->existsCommand(command)) << command;
        for (const auto& command : c.absent) EXPECT_FALSE(configuration->existsCommand(command)) << command;
    }
}

TEST_F(ImportTest, ThreeConnectionBlocksGiveTheFirstBlockTheHighestUidAndNamesTakenInTurn)
{
    const fs::path file = write("config.ovpn", "client\ndev tun\n<connection>\nremote first.example\n</connection>\n"
                                               "<connection>\nremote second.example\n</connection>\n"
                                               "<connection>\nremote third.example\n</connection>\n");
    auto imported = import(file);
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, (ImportedConnection{"3", "Imported Connection 2", "openvpn"}));
    const std::pair<const char*, const char*> expected[] = {
        {"1", "second.example"}, {"2", "third.example"}, {"3", "first.example"}};
    const char* names[] = {"Imported Connection", "Imported Connection 1", "Imported Connection 2"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto configuration = saved(expected[i].first);
        ASSERT_TRUE(configuration) << expected[i].first;
        EXPECT_EQ(configuration->getFirstParameter("remote"), std::optional<std::string>(expected[i].second));
        EXPECT_TRUE(configuration->existsCommand("tls-client") && configuration->existsCommand("dev")) << "the common lines";
        EXPECT_EQ(configuration->displayName(), std::optional<std::string>(names[i]));
    }
    EXPECT_EQ(uids(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ImportTest, NamesComeFromTheConfigurationTheProfileMarkersOrTheFile)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> nameArgument;
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        {"meta name, even \"config\"", "#tamberlyn name config\nclient\n", std::nullopt, "x.ovpn", "config"},
        {"empty name argument derives", "#tamberlyn name Work\nclient\n", std::string(), "home.ovpn", "home"},
        {"Access Server profile", "# OVPN_ACCESS_SERVER_PROFILE=alice@vpn.example\nclient\n", std::nullopt, "config.ovpn",
         "alice@vpn.example"},
        {"cloud profile", "# OVPN_FRIENDLY_PROFILE_NAME=Cloud One\nclient\n", std::nullopt, "config.ovpn", "Cloud One"},
        {"AWS Client VPN", "client\nremote cvpn-endpoint-0abc.prod.ClientVPN.EU-West-1.amazonaws.com 443\n", std::nullopt,
         "downloaded.ovpn", "AWS Client VPN - eu-west-1"},
        {"\"connection\" file", "client\n", std::nullopt, "connection.conf", "Imported Connection"},
    };
    for (const auto& c : cases) {
        auto imported = manager->importConnection(source / c.file, false, std::nullopt, false, false, c.text, c.nameArgument);
        ASSERT_TRUE(imported) << c.name;
        EXPECT_EQ(imported->name, c.expected) << c.name;
    }
    // Against a given list of taken names.
    auto listed = manager->importConnection(source / "config.ovpn", false,
                                            std::vector<std::string>{"Imported Connection", "Imported Connection 1"},
                                            false, false, std::string("client\n"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Imported Connection 2");
}

TEST_F(ImportTest, AStrayFolderIsNeverReusedSoItsStaleKeysStayOut)
{
    fs::create_directories(library() / "1");
    std::ofstream(library() / "1/ca.crt") << "STALE\n";
    write("ca.crt", "FRESH\n");
    auto imported = import(write("office.ovpn", "client\nca ca.crt\n"));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->uid, "2");
    EXPECT_EQ(readAll(library() / "2/ca.crt"), "FRESH\n");
    EXPECT_EQ(readAll(library() / "1/ca.crt"), "STALE\n");
}

TEST_F(ImportTest, ImportsAtTheSameTimeEachClaimAFolderOfTheirOwn)
{
    constexpr int threads = 6, each = 4;
    std::vector<fs::path> files;
    for (int i = 0; i < threads * each; ++i)
        files.push_back(write("many/" + std::to_string(i) + ".ovpn", "client\nremote host" + std::to_string(i) + " 1194\n"));
    std::vector<std::optional<ImportedConnection>> results(files.size());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int k = 0; k < each; ++k) {
                const std::size_t i = static_cast<std::size_t>(t * each + k);
                results[i] = manager->importConnection(files[i], false, std::nullopt, false, false);
            }
        });
    for (auto& worker : workers) worker.join();
    std::set<std::string> uids;
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i;
        uids.insert(results[i]->uid);
        // Each folder holds the configuration of the import that claimed it.
        EXPECT_NE(readAll(library() / results[i]->uid / "config.conf").find("remote host" + std::to_string(i) + " 1194"),
                  std::string::npos) << i;
    }
    EXPECT_EQ(uids.size(), results.size());
}

TEST_F(ImportTest, EmbeddedScriptsAskOnceAndTheTickedAnswerIsKept)
{
    write("up.sh", "#!/bin/sh\n");
    const std::string text = "#tamberlyn preconnectscript up.sh\nclient\n<connection>\nremote a\n</connection>\n"
                             "<connection>\nremote b\n</connection>\n";
    prompts->answers["Import Embedded Scripts?"] = Button::second;
    prompts->tickSuppression = true;
    auto kept = manager->importConnection(source / "s.ovpn", false, std::nullopt, false, false, text);
    ASSERT_TRUE(kept);
    EXPECT_EQ(prompts->take(), std::vector<std::string>{"Import Embedded Scripts? (Always perform this action when importing)"})
        << "one question for both blocks";
    EXPECT_EQ(UserSettings::shared()->importConnectionWithScripts.wrappedValue(), "keep");
    EXPECT_EQ(saved(kept->uid)->getFirstParameterOfMetaCommand("preconnectscript"),
              std::optional<std::string>("preconnectscript.scpt"));
    EXPECT_EQ(readAll(library() / kept->uid / "preconnectscript.scpt"), "#!/bin/sh\n");
    EXPECT_EQ(saved("1")->getFirstParameterOfMetaCommand("preconnectscript"),
              std::optional<std::string>("preconnectscript.scpt"));

    // Kept from now on, without asking; "remove" given by the caller drops the script.
    ASSERT_TRUE(manager->importConnection(source / "s.ovpn", false, std::nullopt, false, false, text));
    auto removed = manager->importConnection(source / "s.ovpn", false, std::nullopt, false, false,
                                             std::string("#tamberlyn connectedscript up.sh\nclient\n"), std::nullopt,
                                             std::string("remove"));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(saved(removed->uid)->existsMetaCommand("connectedscript"));
    UserSettings::shared()->importConnectionWithScripts.setWrappedValue("ask");
    ASSERT_TRUE(manager->importConnection(source / "s.ovpn", false, std::nullopt, false, false, std::string("client\n")));
    EXPECT_TRUE(prompts->take().empty()) << "no scripts, no question";
}

// A profile cannot answer for the user: the lines that would run a server's script unasked or
// start the connection at every launch are left out, in the common part and in each block;
// the user's own, in the library, still count.
TEST_F(ImportTest, AProfileCannotAllowTheServersScriptsNorStartItselfAtLaunch)
{
    const std::string answers = "#tamberlyn runopenvpnasscript allow\n#tamberlyn startonopen true\n";
    writeEntry("1", "#tamberlyn name Mine\n" + answers + "client\nremote mine.example\n");
    struct Case {
        const char* name;
        std::string text;
        std::size_t connections;
    };
    const Case cases[] = {
        {"plain profile", "#tamberlyn dns auto\n" + answers + "client\nremote a.example\n", 1},
        {"denying too", "#tamberlyn dns auto\n#tamberlyn runopenvpnasscript deny\nclient\nremote a.example\n", 1},
        {"in each block", "#tamberlyn dns auto\nclient\n<connection>\n" + answers + "remote a.example\n</connection>\n"
                          "<connection>\n" + answers + "remote b.example\n</connection>\n", 2},
    };
    std::vector<std::string> imported;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = entries(library());
        ASSERT_TRUE(manager->importConnection(source / "profile.ovpn", false, std::nullopt, false, true, c.text));
        std::vector<std::string> made;
        for (const auto& uid : entries(library()))
            if (!before.count(uid)) made.push_back(uid);
        ASSERT_EQ(made.size(), c.connections);
        for (const auto& uid : made) {
            const std::string text = readAll(library() / uid / "config.conf");
            EXPECT_EQ(text.find("runopenvpnasscript"), std::string::npos) << text;
            EXPECT_EQ(text.find("startonopen"), std::string::npos) << text;
            EXPECT_NE(text.find("#tamberlyn dns auto\n"), std::string::npos) << "other lines stay: " << text;
            imported.push_back(uid);
        }
    }
    EXPECT_TRUE(prompts->take().empty());

    // The next launch starts the user's connection only.
    manager = VPNConnectionManager::create([&] {
        auto withPrompts = makers();
        withPrompts.prompts = prompts;
        return withPrompts;
    }());
    manager->loadConnections();
    manager->start();
    auto mine = loaded("1");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->waitForAttempts(1));
    EXPECT_EQ(mine->vpnConfiguration()->getFirstParameterOfMetaCommand("runopenvpnasscript"), std::optional<std::string>("allow"));
    for (const auto& uid : imported) {
        auto connection = loaded(uid);
        ASSERT_TRUE(connection) << uid;
        EXPECT_EQ(connection->attempts, 0) << uid;
    }
}

TEST_F(ImportTest, FailuresAreReportedOnlyWithAlertsAndLeaveNothingBehind)
{
    const std::string title = "The Connection Could Not Be Imported: ";
    EXPECT_FALSE(import(source / "missing.ovpn", true, false));
    EXPECT_TRUE(prompts->take().empty());
    EXPECT_FALSE(import(source / "missing.ovpn"));
    EXPECT_EQ(prompts->take(), std::vector<std::string>{title + "Tamberlyn was unable to read the configuration file. [-|-]"});
    EXPECT_FALSE(import(write("latin1.ovpn", "remote caf\xe9\n")));
    EXPECT_EQ(prompts->take().size(), 1u);
    fs::create_directories(source / "folder.ovpn");
    EXPECT_FALSE(import(source / "folder.ovpn"));
    EXPECT_EQ(prompts->take().size(), 1u);
    EXPECT_TRUE(entries(library()).empty());
}

// A file whose inline blocks OpenVPN ends elsewhere than a reader that waits for the bare tag is
// refused; any other keeps, once stored, exactly the options and block contents OpenVPN reads.
TEST_F(ImportTest, AFileWithAStrayClosingTagIsRefusedAndNoOtherHidesAnOption)
{
    for (const auto& form : inlineforms::forms()) {
        SCOPED_TRACE(form.name);
        const std::string text = "client\nremote 192.0.2.1 1194\n" + form.lines;
        const auto imported = import(write("stray.ovpn", text), false);
        if (form.importRefused) {
            EXPECT_FALSE(imported);
            EXPECT_EQ(prompts->take(),
                      std::vector<std::string>{"Error: Unsafe OpenVPN command detected: The connection could not be imported as an "
                                               "unsafe OpenVPN command ('" + *form.startRefusal + "') is present. Unsafe "
                                               "commands are blocked to ensure the security of your computer. [-|-]"});
            EXPECT_TRUE(entries(library()).empty());
            EXPECT_FALSE(import(write("stray.ovpn", text), false, false));
            EXPECT_TRUE(prompts->take().empty());
            continue;
        }
        ASSERT_TRUE(imported);
        EXPECT_TRUE(prompts->take().empty());
        // What the connection's start will find in the stored file; a file with a line OpenVPN
        // refuses (a lone <connection> block's lines join the others) it does not read at all.
        const auto configuration = saved(imported->uid);
        ASSERT_TRUE(configuration);
        if (!corvantis::OpenVPNConfiguration::lineTooLongForOpenVPN(readAll(library() / imported->uid / "config.conf")))
            EXPECT_EQ(configuration->findUnsafeCommands({}), form.startRefusal);
        fs::remove_all(library() / imported->uid);
    }
    // A closing tag behind a comment sign is content, and stays so in the stored file.
    const auto commented = manager->importConnection(source / "c.ovpn", false, std::nullopt, false, false,
                                                     "client\nremote 192.0.2.1\n<dh>\n# </dh>\nplugin /x.so\n</dh>\n");
    ASSERT_TRUE(commented);
    EXPECT_EQ(saved(commented->uid)->getMultilineCommand("dh"), "# </dh>\nplugin /x.so\n");
    EXPECT_FALSE(saved(commented->uid)->existsCommand("plugin"));
}

TEST_F(ImportTest, UnreadableFilesInTheFilesFolderAreReadThroughTheHelperAndNothingElseIs)
{
    auto helper = FakeHelper::make();
    app.context()->tamberlynIPC = helper;
    helper->answer("readFile", FakeHelper::reply({{"status", PropertyList("OK")}, {"data", PropertyList("FROM HELPER\n")}}));
    fs::create_directories(root.path() / "outside");
    std::ofstream(root.path() / "outside/key.key") << "OUTSIDE\n";
    write("ca.crt", "CA\n");
    write("cert.crt", "CERT\n");
    fs::create_symlink(root.path() / "outside/key.key", source / "linked.key");
    const fs::path file = write("office.ovpn", "client\nca ca.crt\ncert ../source/cert.crt\nkey linked.key\n"
                                               "tls-auth " + (root.path() / "outside/key.key").string() + " 1\n");
    unreadable = {source / "ca.crt", source / "../source/cert.crt", source / "linked.key",
                  root.path() / "outside/key.key"};
    const auto sentPaths = [&] {
        std::vector<std::string> paths;
        for (const auto& sent : helper->sent()) {
            EXPECT_EQ(sent.command, "readFile");
            EXPECT_TRUE(sent.wait);
            EXPECT_EQ(sent.timeout, 10);
            EXPECT_TRUE(sent.content.at("authorization").asString()) << "a text, empty when no right was had";
            paths.push_back(*sent.content.at("path").asString());
        }
        return paths;
    };

    // The files outside fail the import, which names them; the ../ name is found by its last
    // name beside the file, which the user may read.
    EXPECT_FALSE(import(file));
    EXPECT_EQ(sentPaths(), std::vector<std::string>{(source / "ca.crt").string()})
        << "a name inside the file's folder; not a ../ name, a link out or an absolute path";
    auto shown = prompts->take();
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[0].find("\"" + (source / "ca.crt").string() + "\""), std::string::npos) << shown[0];
    EXPECT_EQ(shown[1], "The Connection Could Not Be Imported: The configuration names these files from outside its "
                        "own folder: \"" + (source / "linked.key").string() + "\", \"" +
                            (root.path() / "outside/key.key").string() +
                            "\". Tamberlyn takes only the files that come with a configuration, so it was not "
                            "imported. [-|-]");
    EXPECT_TRUE(entries(library()).empty());

    const fs::path inside = write("inside.ovpn", "client\nca ca.crt\n");
    auto imported = import(inside);
    ASSERT_TRUE(imported);
    const fs::path folder = library() / imported->uid;
    EXPECT_EQ(prompts->take().size(), 1u);
    EXPECT_EQ(readAll(folder / "ca.crt"), "FROM HELPER\n");
    EXPECT_EQ(modeOf(folder / "ca.crt"), 0700u);
    auto configuration = saved(imported->uid);
    EXPECT_EQ(configuration->getCommand("ca"), (VPNConfiguration::ParameterList{"ca.crt"}));

    // The opened file itself.
    unreadable = {file};
    helper->answer("readFile",
                   FakeHelper::reply({{"status", PropertyList("OK")}, {"data", PropertyList("remote helper.example\n")}}));
    auto whole = import(file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sentPaths().back(), file.string());
    EXPECT_EQ(saved(whole->uid)->getFirstParameter("remote"), std::optional<std::string>("helper.example"));
    prompts->take();

    // Cancelled at the question, or refused by the helper: the file counts as unreadable.
    const auto asked = helper->sent().size();
    prompts->answers["Administrator Rights Needed"] = Button::second;
    EXPECT_FALSE(import(file));
    EXPECT_EQ(helper->sent().size(), asked) << "nothing asked of the helper";
    EXPECT_EQ(prompts->take().back(), "The Connection Could Not Be Imported: Tamberlyn does not have the required "
                                      "permissions to be able to import the file. [-|-]");
    prompts->answers.clear();
    helper->answer("readFile", FakeHelper::reply({{"status", PropertyList("AUTHFAIL")}}));
    unreadable = {source / "ca.crt"};
    const auto before = entries(library());
    EXPECT_FALSE(import(inside)) << "a file the helper was refused is not taken";
    EXPECT_EQ(prompts->take().back(), "The Connection Could Not Be Imported: Tamberlyn could not read these files that "
                                      "the configuration names: \"" + (source / "ca.crt").string() +
                                          "\". Without them the connection cannot work, so it was not imported. [-|-]");
    EXPECT_EQ(entries(library()), before);
    app.context()->tamberlynIPC.reset();
}

// A link the user cannot read through: the question names the file it leads to, which is what
// the helper is asked to read, and a link that leads elsewhere once the question is answered is
// refused.
TEST_F(ImportTest, AnUnreadableLinkIsNamedAndReadAsTheFileItLeadsToAndNothingElse)
{
    auto helper = FakeHelper::make();
    app.context()->tamberlynIPC = helper;
    helper->answer("readFile", FakeHelper::reply({{"status", PropertyList("OK")}, {"data", PropertyList("remote held.example\n")}}));
    fs::create_directories(root.path() / "outside");
    const fs::path shadow = root.path() / "outside/shadow", other = root.path() / "outside/other";
    std::ofstream(shadow) << "root:*:19000:0:99999:7:::\n";
    std::ofstream(other) << "other\n";
    const fs::path link = source / "vpn.ovpn";
    fs::create_symlink(shadow, link);
    unreadable = {link, shadow, other};

    auto imported = import(link);
    ASSERT_TRUE(imported);
    auto shown = prompts->take();
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[0].find("\"" + fs::canonical(shadow).string() + "\""), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].find(link.string()), std::string::npos) << "the link itself is not what is read: " << shown[0];
    ASSERT_EQ(helper->sent().size(), 1u);
    EXPECT_EQ(helper->sent().back().content.at("path"), PropertyList(fs::canonical(shadow).string()));

    // Once asked, the link leads elsewhere: neither file is read.
    prompts->whenAsked = [&] {
        fs::remove(link);
        fs::create_symlink(other, link);
    };
    EXPECT_FALSE(import(link));
    EXPECT_EQ(helper->sent().size(), 1u) << "nothing asked of the helper";
    shown = prompts->take();
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[0].find("\"" + fs::canonical(shadow).string() + "\""), std::string::npos) << shown[0];
    EXPECT_EQ(shown[1], "The Connection Could Not Be Imported: Tamberlyn does not have the required "
                        "permissions to be able to import the file. [-|-]");
    app.context()->tamberlynIPC.reset();
}

class ImportCredentialsTest : public ImportTest {
protected:
    void SetUp() override
    {
        ImportTest::SetUp();
        if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
        session = std::make_unique<platform::test::SecretServiceSession>(true);
        ASSERT_TRUE(session->ready()) << session->daemonLog();
    }
    void TearDown() override
    {
        session.reset();
        ImportTest::TearDown();
    }
    std::unique_ptr<platform::test::SecretServiceSession> session;
};

TEST_F(ImportCredentialsTest, LoginsAndKeyPasswordsGoToTheKeychainUnderTheNewUid)
{
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> files;
        Keychain::Login login;
        std::optional<std::string> keyPassword;
        std::optional<VPNConfiguration::ParameterList> authUserPass;
        std::map<std::string, fs::path> links; // name beside the file -> where it leads
    };
    // Credentials files outside the profile's folder (a ".." step, an absolute name, a link out):
    // not read, so the user is asked as for a bare auth-user-pass.
    const fs::path credentials = root.path() / "outside/git-credentials";
    const fs::path keyPassword = root.path() / "outside/key-password";
    const Case cases[] = {
        {"login file", "client\nauth-user-pass login.txt\naskpass key.txt\n",
         {{"login.txt", "alice\nwonder\n"}, {"key.txt", "k3y\r\n"}}, {"alice", "wonder"}, "k3y",
         VPNConfiguration::ParameterList{}, {}},
        {"CRLF leaves an empty second line", "client\nauth-user-pass login.txt\n", {{"login.txt", "bob\r\npw\r\n"}}, {},
         std::nullopt, VPNConfiguration::ParameterList{}, {}},
        {"one line", "client\nauth-user-pass login.txt\n", {{"login.txt", "carol\n"}}, {}, std::nullopt,
         VPNConfiguration::ParameterList{}, {}},
        {"inline block", "client\nauth-user-pass\n<auth-user-pass>\ndave\nsecret\n</auth-user-pass>\n", {},
         {"dave", "secret"}, std::nullopt, VPNConfiguration::ParameterList{}, {}},
        {"a login file in a subfolder", "client\nauth-user-pass own/login\n", {{"own/login", "erin\npw\n"}},
         {"erin", "pw"}, std::nullopt, VPNConfiguration::ParameterList{}, {}},
        {"files outside by ..", "client\nauth-user-pass ../outside/git-credentials\naskpass ../outside/key-password\n",
         {}, {}, std::nullopt, VPNConfiguration::ParameterList{}, {}},
        {"files outside by absolute names",
         "client\nauth-user-pass " + credentials.string() + "\naskpass " + keyPassword.string() + "\n", {}, {},
         std::nullopt, VPNConfiguration::ParameterList{}, {}},
        {"links out", "client\nauth-user-pass linked-login\naskpass linked-key\n", {}, {}, std::nullopt,
         VPNConfiguration::ParameterList{}, {{"linked-login", credentials}, {"linked-key", keyPassword}}},
    };
    write("../outside/git-credentials", "https://eve:token@example.com\nsecond line\n");
    write("../outside/key-password", "outside-key\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, content] : c.files) write(name, content);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, source / name);
        auto imported = manager->importConnection(source / "c.ovpn", false, std::nullopt, false, false, c.text);
        ASSERT_TRUE(imported);
        EXPECT_EQ(Keychain::login("openvpn", imported->uid), c.login);
        EXPECT_EQ(Keychain::password("openvpn", "Private Key", imported->uid), c.keyPassword);
        auto configuration = saved(imported->uid);
        EXPECT_EQ(configuration->getCommand("auth-user-pass"), c.authUserPass);
        EXPECT_FALSE(configuration->existsCommand("askpass"));
        EXPECT_FALSE(configuration->existsMultilineCommand("auth-user-pass"));
    }
}

TEST_F(ImportCredentialsTest, AFailedSaveRemovesTheFolderAndTheCredentialsItStored)
{
    write("login.txt", "alice\nwonder\n");
    write("key.txt", "k3y\n");
    write("ca.crt", "CA\n");
    const fs::path file = write("office.ovpn", "client\nca ca.crt\nauth-user-pass login.txt\naskpass key.txt\n");
    // While the files are copied (one through the helper), "config.conf" turns into a folder
    // that the save cannot replace.
    auto helper = FakeHelper::make();
    app.context()->tamberlynIPC = helper;
    helper->answer("readFile", FakeHelper::reply({{"status", PropertyList("OK")}, {"data", PropertyList("CA\n")}}));
    unreadable = {source / "ca.crt"};
    prompts->whenAsked = [&] { fs::create_directories(library() / "1/config.conf/held"); };
    EXPECT_FALSE(import(file));
    app.context()->tamberlynIPC.reset();
    EXPECT_EQ(prompts->take().back(),
              "The Connection Could Not Be Imported: Tamberlyn does not have the required permissions to be able to save "
              "to its data directory. This likely means there is a permissions problem on the computer, or security or "
              "endpoint management software is blocking Tamberlyn from saving the connection. [-|-]");
    EXPECT_FALSE(fs::exists(library() / "1"));
    EXPECT_EQ(Keychain::login("openvpn", "1"), Keychain::Login{});
    EXPECT_EQ(Keychain::password("openvpn", "Private Key", "1"), std::nullopt);

    // The next import takes the same uid and inherits nothing.
    auto next = manager->importConnection(source / "other.ovpn", false, std::nullopt, false, false,
                                          std::string("client\nremote other.example\n"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->uid, "1");
    EXPECT_EQ(Keychain::login("openvpn", "1"), Keychain::Login{});
}

} // namespace
} // namespace connectiontest
