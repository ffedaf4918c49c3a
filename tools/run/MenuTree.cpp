/*
 * Reads the text of a view tree to find where a titled menu row lies and whether the menu accepts
 * clicks. The row search is one pass in line order: it keeps the latest menu line's height and
 * sight and the latest row's frame, so a title found deeper belongs to the row above it.
 */
#include "tools/run/MenuTree.hpp"

#include <cstdlib>
#include <sstream>

namespace tamberlynrun {

namespace {

// The numbers of the first "<opening>a, b, ...)" in the line, exactly `count` of them.
std::optional<std::vector<double>> numbersAfter(const std::string& line, const std::string& opening, std::size_t count)
{
    const auto open = line.find(opening);
    if (open == std::string::npos) return std::nullopt;
    const auto close = line.find(')', open);
    if (close == std::string::npos) return std::nullopt;
    std::vector<double> numbers;
    std::istringstream in(line.substr(open + opening.size(), close - open - opening.size()));
    for (std::string number; std::getline(in, number, ',');) {
        char* end = nullptr;
        numbers.push_back(std::strtod(number.c_str(), &end));
        // strtod leaves end at the start when a piece holds no number; an overlong list stops here
        // too, and a short one fails after the loop.
        if (end == number.c_str() || numbers.size() > count) return std::nullopt;
    }
    if (numbers.size() != count) return std::nullopt;
    return numbers;
}

std::optional<MenuSight> sightOf(const std::string& line)
{
    // Both groups are needed; with either missing or malformed the menu counts as one that doesn't
    // scroll.
    auto visible = numbersAfter(line, " visible=(", 2);
    auto shows = numbersAfter(line, " shows=(", 2);
    if (!visible || !shows) return std::nullopt;
    return MenuSight{(*visible)[0], (*visible)[1], (*shows)[0], (*shows)[1]};
}

std::optional<std::vector<double>> frameOf(const std::string& line)
{
    // The space before the parenthesis keeps this from matching "visible=(" or "shows=(".
    return numbersAfter(line, " (", 4);
}

} // namespace

std::optional<RowSpot> rowSpot(const std::vector<std::string>& tree, const std::string& title)
{
    RowSpot spot;
    std::optional<std::vector<double>> row;
    const std::string quoted = "\"" + title + "\"";
    for (const auto& line : tree) {
        const auto indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        const auto depth = indent / 2;
        if (depth == 0) {
            if (auto frame = frameOf(line)) spot.menuHeight = (*frame)[3];
            spot.sight = sightOf(line);
            // A title below this menu must not match a row of the previous one.
            row.reset();
        } else if (depth == 1) {
            // A hidden row clears the frame, so titles in its subtree are passed over.
            row = line.find(" hidden") == std::string::npos ? frameOf(line) : std::nullopt;
        }
        if (depth >= 1 && row && line.find(quoted) != std::string::npos) {
            // A row framed "(0, 44, 200, 22)" gives top 44 and height 22.
            spot.top = (*row)[1];
            spot.height = (*row)[3];
            return spot;
        }
    }
    return std::nullopt;
}

bool menuTakesClicks(const std::vector<std::string>& tree)
{
    // Only the first unindented line decides; a tree without one counts as taking clicks.
    for (const auto& line : tree)
        if (line.find_first_not_of(' ') == 0)
            return line.find(" fading") == std::string::npos && line.find(" ignoresMouse") == std::string::npos;
    return true;
}

} // namespace tamberlynrun
