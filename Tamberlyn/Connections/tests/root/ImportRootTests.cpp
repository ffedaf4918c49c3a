// An unprivileged user imports a configuration whose files only root may read: the real helper,
// built for tests in a temporary root with every right granted, reads the file itself and a file
// beside it, and nothing the configuration names outside that folder, which fails the import.
#include "tests/support/HelperRootSupport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

using namespace helperroot;
using namespace std::chrono_literals;

namespace {

// The helper with every right granted, a home anyone may write, and the signed import probe,
// which imports as nobody.
class ImportRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelper(root.helperPath());
        auto helperEnvironment = root.environment();
        helperEnvironment["TAMBERLYN_TEST_GRANT_RIGHTS"] = "1";
        helper = std::make_unique<Child>(std::vector<std::string>{root.helperPath().string()}, helperEnvironment);
        ASSERT_TRUE(root.waitForSocket());
        fs::create_directories(root.root() / "home");
        fs::permissions(root.root() / "home", fs::perms(0777));
        probe = root.signedCopy(TAMBERLYN_IMPORT_PROBE, root.root() / "bin/import-probe", "com.tamberlynvpn.Tamberlyn", team,
                                {{"CFBundleVersion", platform::PropertyList("1744")}});
    }

    static fs::path rootOnly(const fs::path& path, const std::string& text)
    {
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms(0600));
        return path;
    }

    // The probe's lines up to its END, run with `arguments` as nobody.
    std::vector<std::string> import(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{probe.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Child importer(argv, root.environment(), {nobody, nobody});
        std::vector<std::string> lines;
        while (auto line = importer.readLine(30s)) {
            if (*line == "END") break;
            lines.push_back(*line);
        }
        EXPECT_EQ(importer.waitFor(10s), 0);
        return lines;
    }

    HelperRoot root;
    std::unique_ptr<Child> helper;
    fs::path probe;
};

TEST_F(ImportRoot, RootOnlyFilesBesideTheImportedFileAreReadThroughTheHelperAndNothingElse)
{
    const fs::path conf = root.root() / "elsewhere/conf";
    const fs::path secret = root.root() / "elsewhere/secret";
    fs::create_directories(conf);
    fs::create_directories(secret);
    fs::permissions(conf, fs::perms(0755));
    fs::permissions(secret, fs::perms(0755));
    rootOnly(conf / "ca.crt", "CA FOR ROOT ONLY\n");
    rootOnly(secret / "cert.crt", "CERT OUTSIDE\n");
    rootOnly(secret / "key.key", "KEY OUTSIDE\n");
    const fs::path file = rootOnly(conf / "office.ovpn", "client\nremote vpn.example.com 1194\nca ca.crt\ncert " +
                                                             (secret / "cert.crt").string() + "\nkey ../secret/key.key\n");

    const auto run = [&](const fs::path& imported) { return import({imported.string(), "--ask"}); };
    // The files outside are not taken, which fails the import and names them.
    auto lines = run(file);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "NONE") << ::testing::PrintToString(lines);
    const std::string named = "alert The Connection Could Not Be Imported: The configuration names these files from "
                              "outside its own folder: \"" + (secret / "cert.crt").string() + "\", \"" +
                              (conf / "../secret/key.key").string() + "\".";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(named); }), 1)
        << ::testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_EQ(line.find("OUTSIDE"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(root.root() / "home/OpenVPN/1"));

    const fs::path inside = rootOnly(conf / "inside.ovpn", "client\nremote vpn.example.com 1194\nca ca.crt\n");
    lines = run(inside);
    const auto has = [&](const std::string& wanted) { return std::find(lines.begin(), lines.end(), wanted) != lines.end(); };
    EXPECT_TRUE(has("uid 1")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("file ca.crt 700 CA FOR ROOT ONLY")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("conf remote vpn.example.com 1194 udp")) << "the file itself came through the helper: "
                                                          << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("conf ca ca.crt"));
    struct stat st {};
    ASSERT_EQ(::stat((root.root() / "home/OpenVPN/1/ca.crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody) << "the copy belongs to the user who imported it";
}

// A profile that is itself a link to a root-only file: the question names that file, and what
// the helper reads is exactly it; a link turned to another file once the question is answered
// is read by nobody.
TEST_F(ImportRoot, ALinkedProfileIsReadAsTheFileTheQuestionNamesAndASwappedLinkNotAtAll)
{
    const fs::path secret = root.root() / "secret", user = root.root() / "user";
    fs::create_directories(secret);
    fs::create_directories(user);
    fs::permissions(secret, fs::perms(0755));
    fs::permissions(user, fs::perms(0777));
    const fs::path shadow = rootOnly(secret / "shadow", "remote shadow.example 1194\n");
    const fs::path other = rootOnly(secret / "other", "remote other.example 1194\n");
    const fs::path link = user / "vpn.ovpn";
    fs::create_symlink(shadow, link);

    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), link.string());
        return import(arguments);
    };
    const std::string question = "alert Administrator Rights Needed: Tamberlyn needs administrator rights to read \"" +
                                 shadow.string() + "\", which you do not have permission to read.";

    auto lines = run({"--ask"});
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], question);
    EXPECT_EQ(lines[1], "uid 1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "conf remote shadow.example 1194 udp"), lines.end())
        << ::testing::PrintToString(lines);

    lines = run({"--relink", link.string(), other.string()});
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], question);
    EXPECT_EQ(lines.back(), "NONE") << ::testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_EQ(line.find("other.example"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(root.root() / "home/OpenVPN/2"));
}

} // namespace
