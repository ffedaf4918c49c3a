#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "helper-networking/Configuration/KRVPNConfiguration.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/OpenVPNConfigurationFilter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// The same configuration text, read by the application's model (which is the helper's gate),
// by the helper-networking reader and by the OpenVPN program's filter, must give the same
// command words; and nothing the filter acts on or hands to openvpn may be something the gate
// did not see.
namespace {

using Words = std::vector<std::string>;
using corvantis::OpenVPNConfiguration;

std::string shown(const std::optional<Words>& words) {
    if (!words) return "(nothing)";
    std::string out = "[";
    for (const auto& word : *words) out += "<" + word + ">";
    return out + "]";
}

[[noreturn]] void disagree(const char* what, const std::string& input, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "readers disagree: %s\n  input: %s\n  one:   %s\n  other: %s\n", what, input.c_str(), a.c_str(), b.c_str());
    std::abort();
}

// Only the blank and the tab separate inside a line for all three line readers: others end a
// line for the model (carriage return, vertical tab, form feed, the Unicode breaks) or vanish
// there (controls, format characters), which the whole-text comparison leaves out.
bool plainLines(const std::string& text, const corvantis::VPNConfiguration& model) {
    for (char32_t c : corvantis::unicode_text::decode(text)) {
        if (c == U'\n' || c == U'\t') continue;
        if (model.unsafeSet.contains(c) || model.newLineSet.contains(c)) return false;
    }
    return true;
}

// What the filter reads of a line, taken as the filter takes it.
std::optional<Words> filterWords(std::string_view line) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view body = line.substr(start);
    if (body.front() == '#' || body.front() == ';') return std::nullopt;
    auto words = platform::readConfigurationWords(body);
    if (!words || words->empty()) return std::nullopt;
    return words;
}

void compareLines(const std::string& text) {
    corvantis::VPNConfiguration model;
    kr::KRVPNConfiguration helperNetworking;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // OpenVPN refuses longer lines before it reads them; the helper does too.
        if (line.size() > OpenVPNConfiguration::maxOpenVPNLineLength) continue;
        const auto a = model.parseLine(line, false);
        const auto b = helperNetworking.parseLine(line);
        const auto c = filterWords(line);
        if (a != b) disagree("model and helper-networking on a line", line, shown(a), shown(b));
        if (a != c) disagree("model and the filter on a line", line, shown(a), shown(c));
    }
}

void compareGate(const std::string& text) {
    auto gate = OpenVPNConfiguration::fromString(text, std::nullopt);
    if (!plainLines(text, *gate)) return;
    gate->unwrapSetenvOptions();
    // The helper refuses blocks that openvpn would read otherwise than the gate.
    if (gate->findUnsafeInlineBlocks()) return;
    const auto filtered = platform::filterConfiguration(text);

    // The last line that names one (without one openvpn refuses the file).
    const auto last = [&](const std::string& name) -> std::optional<std::string> {
        std::optional<std::string> value;
        for (const auto& list : gate->getCommands(name).value_or(std::vector<Words>{}))
            if (!list.empty()) value = list.front();
        return value;
    };
    // The scripts the filter takes out run through the helper: the gate saw each of them.
    for (const auto& [name, command] : filtered.scripts) {
        const auto lists = gate->getCommands(name);
        bool seen = false;
        for (const auto& list : lists.value_or(std::vector<Words>{})) seen = seen || (!list.empty() && list.front() == command);
        if (!seen) disagree("a script the filter runs and the gate did not see", text, name + " " + command, "");
    }
    if (filtered.dev && last("dev") != filtered.dev) disagree("the device", text, *filtered.dev, last("dev").value_or("(none)"));
    if (filtered.devType && last("dev-type") != filtered.devType)
        disagree("the device type", text, *filtered.devType, last("dev-type").value_or("(none)"));

    // What openvpn reads after the filter holds no option the gate did not see.
    auto reread = OpenVPNConfiguration::fromString(filtered.text, std::nullopt);
    reread->unwrapSetenvOptions();
    for (const auto& [name, lists] : reread->commands) {
        const auto seen = gate->getCommands(name).value_or(std::vector<Words>{});
        for (const auto& list : lists) {
            bool found = false;
            for (const auto& other : seen) found = found || other == list;
            Words shownList{name};
            shownList.insert(shownList.end(), list.begin(), list.end());
            if (!found) disagree("an option openvpn reads after the filter that the gate did not see", text, shown(shownList), "");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every reader refuses text that is not UTF-8.
    if (!corvantis::unicode_text::isValidUTF8(text)) return 0;
    compareLines(text);
    compareGate(text);
    return 0;
}
