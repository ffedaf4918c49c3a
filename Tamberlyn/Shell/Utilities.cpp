/*
 * Runs closures and splits text at a separator regardless of letter case. The split searches
 * folded copies but cuts the original, so both parts keep their own case; this relies on folding
 * giving exactly one scalar for each scalar.
 */
#include "Tamberlyn/Shell/Utilities.hpp"

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"
#include "CorvantisCore/IP/UnicodeText.hpp"

namespace tamberlyn {

namespace text = corvantis::unicode_text;

namespace {

// Each scalar lower-cased on its own (simple mapping), so the result lines up with the input.
std::u32string folded(const std::u32string& scalars)
{
    std::u32string out;
    out.reserve(scalars.size());
    for (char32_t scalar : scalars) {
        auto lower = corvantis::unicode::lowercased(text::encode(std::u32string_view(&scalar, 1)));
        auto mapped = lower ? text::decode(*lower) : std::u32string();
        // A mapping that fails or yields several scalars is dropped for the original scalar, since
        // a changed length would shift every later cut.
        out.push_back(mapped.size() == 1 ? mapped[0] : scalar);
    }
    return out;
}

} // namespace

void Utilities::runBlock(const std::function<void()>& execute)
{
    if (execute) execute();
}

std::optional<std::vector<std::string>> Utilities::splitAtFirst(std::string_view separator, std::string_view in)
{
    const std::u32string scalars = text::decode(in);
    const std::u32string needle = folded(text::decode(separator));
    // An empty needle would be found at position 0, so it is refused first.
    if (needle.empty()) return std::nullopt;
    const auto at = folded(scalars).find(needle);
    if (at == std::u32string::npos) return std::nullopt;
    const std::u32string_view whole(scalars);
    return std::vector<std::string>{text::encode(whole.substr(0, at)), text::encode(whole.substr(at + needle.size()))};
}

} // namespace tamberlyn
