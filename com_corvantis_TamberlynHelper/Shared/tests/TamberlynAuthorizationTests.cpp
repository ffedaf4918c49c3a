// Both halves of the administrator authorization: the application asks the helper's
// authorization service (polkit scripted here) and passes the Base64 of the form on; the
// helper rebuilds only strict Base64 of exactly the 32 bytes it issued.
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"

#include "platform/foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using tamberlyn::helper::TamberlynAuthorization;

namespace {

// Stands in for polkit: it answers with a preset verdict and records what was asked, so a test can
// check both the outcome and the request.
class GrantingAuthority : public platform::AuthorizationAuthority {
public:
    bool checkAuthorization(const platform::AuthorizationSubject&, const std::string& right, bool interaction) override
    {
        asked.push_back(right);
        interactive = interaction;
        return grant;
    }
    bool grant = true;
    bool interactive = false;
    std::vector<std::string> asked;
};

// Gives each test its own run directory and scripted authority, both installed process-wide and
// taken back in TearDown.
class TamberlynAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name into its argument, so the pattern must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/tamberlyn-auth.XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "run");
        ::setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        platform::setAuthorizationAuthority(authority);
    }
    void TearDown() override
    {
        // The authority is global; without this reset the next user in the process would still
        // reach this fixture's object.
        platform::setAuthorizationAuthority(nullptr);
        ::unsetenv("TAMBERLYN_RUN_DIR");
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ignored);
    }
    fs::path root;
    // Shared with the platform layer, so a test can still flip the verdict after SetUp has handed
    // the object over.
    std::shared_ptr<GrantingAuthority> authority = std::make_shared<GrantingAuthority>();
};

} // namespace

TEST_F(TamberlynAuthorizationTest, TheApplicationAsksForTheRightAndPassesItsFormOn)
{
    // The run directory is fresh and no server has been started yet, so the request has nobody to
    // answer it.
    EXPECT_EQ(TamberlynAuthorization::fromExternalForm(std::nullopt), nullptr) << "no authorization service";
    EXPECT_TRUE(TamberlynAuthorization::rightsRegistered()) << "the first object registers the rights";

    auto server = platform::AuthorizationServer::start();
    ASSERT_TRUE(server);
    auto granted = TamberlynAuthorization::fromExternalForm(std::nullopt);
    ASSERT_NE(granted, nullptr);
    // Exactly one entry also shows that the earlier attempt, made without a service, never reached
    // the authority.
    EXPECT_EQ(authority->asked, std::vector<std::string>{"com.corvantis.Tamberlyn.rights.admin"});
    EXPECT_TRUE(authority->interactive);
    const std::string text = granted->externalFormText();
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
    // 44.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // This process issued the form (its service runs here), so it rebuilds it.
    auto rebuilt = TamberlynAuthorization::fromExternalForm(text);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(rebuilt->checkRight(platform::AuthorizationSubject::ofProcess(::getpid(), ::geteuid())));

    // The server is still running, so the refusal below can only come from the changed verdict;
    // the checkRight above needed the grant and has to stay before this line.
    authority->grant = false;
    EXPECT_EQ(TamberlynAuthorization::fromExternalForm(std::nullopt), nullptr) << "polkit said no";
    server->stop();
}

TEST_F(TamberlynAuthorizationTest, OnlyStrictBase64OfAnIssuedThirtyTwoByteFormIsRebuilt)
{
    auto subject = platform::AuthorizationSubject::ofProcess(::getpid(), ::geteuid());
    ASSERT_TRUE(subject);
    // Issuing straight from the table needs neither a running server nor a polkit answer.
    auto form = platform::AuthorizationTable::shared().issue(*subject);
    ASSERT_TRUE(form);
    const std::string issued = platform::base64Encode(*form);
    std::vector<std::uint8_t> bytes(form->begin(), form->end());
    auto encoded = [](std::vector<std::uint8_t> b) { return platform::base64Encode(b); };

    struct Case {
        const char* name;
        std::string text;
        bool rebuilt;
    };
    // Inputs of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot
    // tell them apart and the decoded size must be checked. The URL-safe case expects success when
    // the issued text has no "+" or "/", because the replacement then changes nothing.
    const Case cases[] = {
        {"32 bytes issued here", issued, true},
        {"31 bytes", encoded({bytes.begin(), bytes.end() - 1}), false},
        {"33 bytes", encoded([&] { auto b = bytes; b.push_back(0); return b; }()), false},
        {"empty", "", false},
        {"with a line break", issued.substr(0, 20) + "\n" + issued.substr(20), false},
        {"with a trailing line break", issued + "\n", false},
        {"URL-safe alphabet", [&] { auto t = issued; for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c; return t; }(),
         issued.find_first_of("+/") == std::string::npos},
        {"32 bytes never issued", encoded(std::vector<std::uint8_t>(32, 7)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TamberlynAuthorization::fromExternalForm(c.text) != nullptr, c.rebuilt) << c.name;
    // The same text was accepted in the first case, so its refusal now is due to the revocation.
    platform::AuthorizationTable::shared().revoke(*form);
    EXPECT_EQ(TamberlynAuthorization::fromExternalForm(issued), nullptr) << "revoked";
}
