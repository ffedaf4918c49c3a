// The built application bundle holds every resource the application's code asks for by name:
// the names are read from the sources, so a resource that a new lookup needs and the bundle's
// build does not copy fails here rather than showing an empty box on a user's desktop.
#include "platform/foundation/Bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Lookup {
    std::string name;
    std::string extension; // "png" for images, which may come at 1x or 2x
    std::string source;
    bool image = false;
    bool folderEntry = false; // resourcePath() / "<entry>": a file or a folder
};

// Every lookup by a literal name in the application's own code (tests and fuzz targets left out).
std::vector<Lookup> lookupsInSources()
{
    const std::regex image(R"re(Image::named\(\s*"([^"]+)"\s*\))re");
    const std::regex resource(R"re(pathForResource\(\s*"([^"]+)"\s*,\s*"([^"]*)")re");
    const std::regex entry(R"re(resourcePath\(\)\s*/\s*"([^"]+)")re");
    std::vector<Lookup> found;
    for (const auto& file : fs::recursive_directory_iterator(fs::path(TAMBERLYN_SOURCE_DIR) / "Tamberlyn")) {
        const std::string path = file.path().generic_string();
        if (!file.is_regular_file() || path.find("/tests/") != std::string::npos || path.find("/fuzz/") != std::string::npos)
            continue;
        if (file.path().extension() != ".cpp" && file.path().extension() != ".hpp") continue;
        std::ifstream in(file.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string code = text.str();
        // The expressions are slow; most files name no resource at all.
        if (code.find("Image::named") == std::string::npos && code.find("pathForResource") == std::string::npos &&
            code.find("resourcePath()") == std::string::npos)
            continue;
        const std::string where = fs::relative(file.path(), TAMBERLYN_SOURCE_DIR).string();
        for (std::sregex_iterator it(code.begin(), code.end(), image), end; it != end; ++it)
            found.push_back({(*it)[1], "png", where, true});
        for (std::sregex_iterator it(code.begin(), code.end(), resource), end; it != end; ++it)
            found.push_back({(*it)[1], (*it)[2], where});
        for (std::sregex_iterator it(code.begin(), code.end(), entry), end; it != end; ++it)
            found.push_back({(*it)[1], "", where, false, true});
    }
    return found;
}

TEST(BundleResources, EveryResourceTheCodeLooksUpIsInTheBuiltBundle)
{
    // Images the code draws itself when the bundle ships none.
    const std::set<std::string> drawnWhenMissing = {"CertLargePersonal"};
    const fs::path resources = fs::path(TAMBERLYN_APP_BUNDLE) / "Contents" / "Resources";
    ASSERT_TRUE(fs::is_directory(resources)) << resources;
    const platform::Bundle bundle(resources, fs::path(TAMBERLYN_APP_BUNDLE) / "Contents" / "Info.plist");

    const auto lookups = lookupsInSources();
    // The scan finds the lookups at all (a changed call form would otherwise pass unseen).
    std::set<std::string> names;
    for (const auto& l : lookups) names.insert(l.name);
    for (const char* known : {"abouttext", "menu_folder", "menu_connected", "Menu Icons"})
        EXPECT_TRUE(names.count(known)) << known << " is no longer found among the lookups";

    for (const auto& l : lookups) {
        SCOPED_TRACE(l.source + ": " + l.name);
        if (drawnWhenMissing.count(l.name)) continue;
        if (l.folderEntry) {
            EXPECT_TRUE(fs::exists(resources / l.name));
        } else if (l.image) {
            EXPECT_TRUE(bundle.pathForResource(l.name, "png") || bundle.pathForResource(l.name + "@2x", "png"));
        } else {
            EXPECT_TRUE(bundle.pathForResource(l.name, l.extension));
        }
    }
}

} // namespace
