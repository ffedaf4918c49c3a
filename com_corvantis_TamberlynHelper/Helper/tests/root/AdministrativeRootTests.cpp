/*
 * Checks, as root, two jobs of the helper: copying a folder of VPN configurations for the user who
 * asks, and making a daemon user and group. The first tests plant links and a pipe in a folder,
 * send the command to a helper object and inspect what was copied. The later ones run a separate
 * probe program against a private copy of the account files and read those files back. Without
 * root, both fixtures skip before they create anything.
 */
#include "../AdministrativeTestSupport.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "tests/support/core/PrivateEtc.hpp"

#include <sys/stat.h>

#include <regex>
#include <set>

using namespace helpertest;

namespace {

constexpr uid_t requester = 4242;

struct Item {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// Uses lstat, so a symbolic link is described by its own owner and mode and not by those of its
// target; a path that cannot be examined gives nullopt.
std::optional<Item> itemAt(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Item{st.st_uid, st.st_gid, st.st_mode};
}

class TunnelblickCopy : public AdministrativeTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        AdministrativeTest::SetUp();
        shared = root() / "Tunnelblick" / "Shared";
        fs::create_directories(shared / "Work.tblk/Contents/Resources");
        std::ofstream(shared / "Work.tblk/Contents/Resources/config.ovpn") << "client\nremote vpn.example.com\n";
        std::ofstream(shared / "Work.tblk/Contents/Resources/ca.crt") << "-----BEGIN CERTIFICATE-----\n";
        // Starts at 0600, so the 0700 that the first test finds in the copy cannot have been
        // carried over from the source.
        fs::permissions(shared / "Work.tblk/Contents/Resources/ca.crt", fs::perms(0600));
        // Things a user may have planted: links out of the folder, and a pipe.
        fs::create_directories(root() / "secrets");
        std::ofstream(root() / "secrets/shadow") << "root:secret\n";
        fs::permissions(root() / "secrets/shadow", fs::perms(0600));
        fs::create_symlink(root() / "secrets/shadow", shared / "escape");
        fs::create_directory_symlink(root() / "secrets", shared / "Work.tblk/secrets");
        ::mkfifo((shared / "pipe").c_str(), 0644);
    }
    std::shared_ptr<PeerConnection> requesterConnection() { return PeerConnection::make(requester); }
    fs::path shared;
};

TEST_F(TunnelblickCopy, TheCopyBelongsToTheRequesterAloneAndFollowsNoLink)
{
    auto reply = helper->processCommand("readTunnelblickConnections", {{"authorization", issuedForm()}},
                                        requesterConnection());
    ASSERT_EQ(statusOf(reply), "OK");
    const fs::path copy = *reply->at("directory").asString();
    EXPECT_EQ(copy.parent_path(), root() / "tmp");
    // The folder's name has the form of an uppercase random UUID: the third group starts with the
    // version digit 4, the fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(copy.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));

    std::set<std::string> names;
    // The iterator lists links to directories but does not enter them. Had the copy turned
    // Work.tblk/secrets into a real folder, the name Work.tblk/secrets/shadow would turn up here;
    // a copied pipe would add "pipe". Either breaks the comparison.
    for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(copy).string());
    EXPECT_EQ(names, (std::set<std::string>{"Work.tblk", "Work.tblk/Contents", "Work.tblk/Contents/Resources",
                                            "Work.tblk/Contents/Resources/config.ovpn",
                                            "Work.tblk/Contents/Resources/ca.crt", "Work.tblk/secrets", "escape"}));
    names.insert(".");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto item = itemAt(copy / name);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->uid, requester);
        EXPECT_EQ(item->gid, 0u);
        // Linux reports 0777 for a link's own permissions, so the 0700 rule is applied to folders
        // and files alone.
        if (!S_ISLNK(item->mode)) {
            EXPECT_EQ(item->mode & 07777, 0700u);
        }
    }
    EXPECT_EQ(readAll(copy / "Work.tblk/Contents/Resources/config.ovpn"), "client\nremote vpn.example.com\n");
    // Links stay links, pointing where they pointed; what they point at is untouched.
    EXPECT_TRUE(fs::is_symlink(copy / "escape"));
    EXPECT_EQ(fs::read_symlink(copy / "escape"), root() / "secrets/shadow");
    EXPECT_TRUE(fs::is_symlink(copy / "Work.tblk/secrets"));
    // A change of owner that followed a link would leave 4242 on these targets, and a change of
    // mode would turn the 0600 of shadow into 0700.
    for (const char* secret : {"secrets", "secrets/shadow"}) {
        auto item = itemAt(root() / secret);
        EXPECT_EQ(item->uid, 0u) << secret;
    }
    EXPECT_EQ(itemAt(root() / "secrets/shadow")->mode & 07777, 0600u);

    auto second = helper->processCommand("readTunnelblickConnections", {{"authorization", issuedForm()}},
                                         requesterConnection());
    ASSERT_EQ(statusOf(second), "OK");
    EXPECT_NE(*second->at("directory").asString(), copy.string());
}

TEST_F(TunnelblickCopy, AMissingOrLinkedSourceOrAnUnknownUserIsAnError)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::uint32_t> user;
    };
    // The order matters, because the cases share one tree: the folder is moved away and replaced
    // by a link, the link by a plain file, and the file is then removed. fs::remove takes away the
    // link itself, not the folder behind it.
    const Case cases[] = {
        {"unknown requester", [] {}, std::nullopt},
        {"source is a link to a folder",
         [&] {
             fs::rename(shared, root() / "elsewhere");
             fs::create_directory_symlink(root() / "elsewhere", shared);
         },
         requester},
        {"source is a file",
         [&] {
             fs::remove(shared);
             std::ofstream(shared) << "x";
         },
         requester},
        {"source missing", [&] { fs::remove(shared); }, requester},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The reply must equal this dictionary exactly, so an error that also carried a
        // "directory" entry would fail.
        EXPECT_EQ(helper->processCommand("readTunnelblickConnections", {{"authorization", issuedForm()}},
                                         PeerConnection::make(c.user)),
                  (IPCDictionary{{"status", "ERROR"}}));
        EXPECT_TRUE(fs::is_empty(root() / "tmp")) << "nothing is left behind";
    }
}

// The account is made under a private /etc in a mount namespace of its own; the machine's
// account files are compared before and after.
class DaemonUserNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        char pattern[] = "/tmp/tbetcXXXXXX";
        root = ::mkdtemp(pattern);
        for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
            before[file] = readAll(file);
        etc = root / "etc";
        ASSERT_TRUE(helperroot::copyEtc(etc));
        // The copies start without our account, whatever this machine has.
        for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
            // The file is read into memory before the same path is opened for writing, which
            // truncates it. The newline put after a kept line lets append() start on a fresh one.
            std::istringstream lines(readAll(etc / file));
            std::string kept;
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("_tamberlyn:", 0) != 0) kept += line + "\n";
            std::ofstream(etc / file) << kept;
        }
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after SetUp has skipped; the map and root are then empty,
        // so nothing is compared or removed.
        for (const auto& [file, text] : before) EXPECT_EQ(readAll(file), text) << file << " of the machine changed";
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
    void append(const char* file, const std::string& lines) { std::ofstream(etc / file, std::ios::app) << lines; }
    // Returns the lines the probe printed for the private etc. Status 2 becomes a marker line that
    // the tests turn into a skip; a run without output becomes another line, which fails their
    // comparisons.
    std::vector<std::string> probe()
    {
        auto result = corvantis::Platform::runProcess(TAMBERLYN_BINARY_DIR "/com_corvantis_TamberlynHelper/Helper/daemon-user-probe",
                                                      std::vector<std::string>{etc.string()}, std::nullopt, std::nullopt, 60);
        if (result.status == 2) return {"no private mount namespace"};
        return result.output.value_or(std::vector<std::string>{"probe did not run"});
    }

    fs::path root, etc;
    std::map<std::string, std::string> before;
};

TEST_F(DaemonUserNamespace, UserAndGroupGetTheHighestFreeIDsAndASecondRunFindsThem)
{
    // Groups 499 and 498 are taken, which leaves 497 as the highest free one; users 499 down to
    // 401 are taken, which leaves 400. The two IDs are chosen separately: user 497 exists, yet
    // group 497 is used.
    append("group", "taken499:x:499:\ntaken498:x:498:\n");
    std::string users;
    for (int id = 499; id >= 401; --id) users += "taken" + std::to_string(id) + ":x:" + std::to_string(id) + ":0::/:/bin/sh\n";
    append("passwd", users);

    auto lines = probe();
    if (lines == std::vector<std::string>{"no private mount namespace"}) GTEST_SKIP() << lines[0];
    EXPECT_EQ(lines, (std::vector<std::string>{"result ok", "group 497",
                                               "user 400 497 /usr/bin/false /nonexistent Tamberlyn Daemon"}));
    const std::string passwd = readAll(etc / "passwd");
    EXPECT_NE(passwd.find("_tamberlyn:x:400:497:Tamberlyn Daemon:/nonexistent:/usr/bin/false\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(etc / "nonexistent")) << "no home is made";

    // A second run must report the same IDs and leave passwd as it was, with no second entry.
    EXPECT_EQ(probe(), lines);
    EXPECT_EQ(readAll(etc / "passwd"), passwd);
}

TEST_F(DaemonUserNamespace, AnExistingGroupIsTheUsersPrimaryGroup)
{
    append("group", "_tamberlyn:x:321:\n");
    auto lines = probe();
    if (lines == std::vector<std::string>{"no private mount namespace"}) GTEST_SKIP() << lines[0];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "result ok");
    EXPECT_EQ(lines[1], "group 321");
    // The user ID is left open: no users were added here, so it depends on the accounts copied
    // from the machine. The group is fixed at 321.
    EXPECT_EQ(lines[2].substr(0, 5), "user ");
    EXPECT_NE(lines[2].find(" 321 /usr/bin/false"), std::string::npos);
}

} // namespace
