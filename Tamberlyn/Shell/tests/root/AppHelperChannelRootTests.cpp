// The application's side of the helper's peer check: a program signed as the application, run
// from a bundle, is served by the real helper; the same program unsigned is not.
#include "tests/support/HelperRootSupport.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

// The two cases run the same program against one running helper, so the signature is what decides
// whether a reply comes.
TEST(AppHelperChannel, HelperServesTheSignedApplicationOnly)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HelperRoot root;
    root.installHelper(root.helperPath());
    Child helper({root.helperPath().string()}, root.environment());
    ASSERT_TRUE(root.waitForSocket());

    const fs::path builtInfo = fs::path(TAMBERLYN_APP_BUNDLE) / "Contents/Info.plist";
    const auto info = platform::PropertyListSerialization::readFile(builtInfo);
    ASSERT_TRUE(info.isDictionary());
    const PropertyList pong(PropertyList::Dictionary{{"status", PropertyList("OK")}, {"output", PropertyList("pong")}});

    struct Case {
        const char* name;
        bool sign;
        std::optional<PropertyList> reply;
    };
    for (const auto& c : {Case{"signed as the application", true, pong}, Case{"unsigned", false, std::nullopt}}) {
        // Each case gets its own bundle directory, so the unsigned copy cannot pick up anything
        // left by the signed one.
        const fs::path contents = root.root() / "bin" / (std::string(c.sign ? "signed" : "unsigned") + "/Tamberlyn.app/Contents");
        // Both cases need the Info.plist, since the probe stops early when it finds no bundle
        // around it.
        root.copy(builtInfo, contents / "Info.plist", fs::perms(0644));
        const fs::path program = contents / "MacOS/Tamberlyn";
        if (c.sign)
            root.signedCopy(TAMBERLYN_APP_HELPER_PROBE, program, "com.tamberlynvpn.Tamberlyn", team, *info.asDictionary());
        else
            root.copy(TAMBERLYN_APP_HELPER_PROBE, program);
        Child app({program.string()}, root.environment());
        auto line = app.readLine(20s);
        ASSERT_TRUE(line) << c.name;
        // "NONE" maps to no value, matching the unsigned case. Other output is parsed before
        // comparing, so the order of the JSON keys does not matter.
        EXPECT_EQ(*line == "NONE" ? std::nullopt : std::optional(parseJSON(*line)), c.reply) << c.name << ": " << *line;
        // The refused program also ends with 0, because the probe returns 2 only when it is not in
        // a bundle.
        EXPECT_EQ(app.waitFor(10s), 0) << c.name;
    }
    // A zero wait just polls: no exit status means that refusing the unsigned caller did not end
    // the helper.
    EXPECT_EQ(helper.waitFor(0ms), std::nullopt) << "the helper keeps running";
}
