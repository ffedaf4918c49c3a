// The build's application bundle is what the helper's tools installation takes: every tool at
// its place, signed by the build, and the signed tools list beside them.
#include "tests/support/helper/HelperToolsRootSupport.hpp"

using namespace toolsroot;
using tamberlyn::helper::TamberlynHelperTools;

namespace {
class BuiltBundle : public ToolsRoot {};
} // namespace

TEST_F(BuiltBundle, TheHelperInstallsItsToolsAndServesItsVersion)
{
    const fs::path bundle = TAMBERLYN_APP_BUNDLE;
    // The build signs with its own key; the test root trusts it as well as the test's.
    fs::copy_file(TAMBERLYN_BUILD_ANCHOR, root / "system/anchors/build.pem");
    auto result = TamberlynHelperTools::installTools(bundle, helperInfo);
    ASSERT_TRUE(result.success) << result.message.value_or("");
    for (const auto& tool : TamberlynHelperTools::tools())
        EXPECT_EQ(readText(tools() / tool.name), readText(bundle / tool.bundlePath)) << tool.name;
    EXPECT_TRUE(TamberlynHelperTools::installedToolsValid());

    const auto info = platform::PropertyListSerialization::readFile(bundle / "Contents/Info.plist");
    const auto* version = info.find("CFBundleVersion");
    ASSERT_TRUE(version && version->isString());
    const auto* allowed = helperInfo.at("KRAllowedClients").asArray();
    ASSERT_TRUE(allowed && !allowed->empty());
    const auto* least = (*allowed)[0].find("KRAllowedClientBundleVersion");
    ASSERT_TRUE(least && least->isString());
    EXPECT_GE(std::stoi(*version->asString()), std::stoi(*least->asString()))
        << "the application must be new enough for the helper's full access";
}
