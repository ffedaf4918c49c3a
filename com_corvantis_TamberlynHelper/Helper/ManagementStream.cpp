#include "com_corvantis_TamberlynHelper/Helper/ManagementStream.hpp"

#include <vector>

namespace tamberlyn::helper {

namespace {

const std::string whiteSpace = " \t\r\n\v\f";

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(whiteSpace);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

} // namespace

std::optional<ManagementStream::Line> ManagementStream::lineAsRead(const std::string& raw)
{
    std::string text = trim(raw);
    if (text.empty()) return std::nullopt;
    return Line{std::move(text), whiteSpace.find(raw[0]) != std::string::npos};
}

bool ManagementStream::asksForMultilineReply(const std::string& commandLine)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while ((at = commandLine.find_first_not_of(" \t", at)) != std::string::npos) {
        const auto end = commandLine.find_first_of(" \t", at);
        parts.push_back(commandLine.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    if (parts.empty()) return false;
    const std::string& command = parts[0];
    if (command == "help" || command == "status") return true;
    if (command == "version") return parts.size() == 1;
    if (command == "log" || command == "echo" || command == "state") {
        if (parts.size() != 2) return false;
        const std::string& argument = parts[1];
        return argument == "all" || argument.find_first_not_of("0123456789") == std::string::npos;
    }
    return false;
}

void ManagementStream::applicationWrote(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (asksForMultilineReply(trim(text.substr(start, end - start)))) ++expectedReplies_;
        start = end + 1;
    }
}

bool ManagementStream::mayBeRequest(const Line& line)
{
    return !insideApplicationReply(line.text) && !line.leadingBlank;
}

bool ManagementStream::insideApplicationReply(const std::string& line)
{
    if (insideReply_) {
        if (line == "END") {
            insideReply_ = false;
            if (expectedReplies_ > 0) --expectedReplies_;
        }
        return true;
    }
    // Real-time lines and one-line answers come between; the next other line opens the block.
    if (expectedReplies_ > 0 && line[0] != '>' && !startsWith(line, "SUCCESS:") && !startsWith(line, "ERROR:") &&
        !startsWith(line, "EXECUTE-ENV:")) {
        if (line == "END") {
            --expectedReplies_;
        } else {
            insideReply_ = true;
        }
        return true;
    }
    return false;
}

} // namespace tamberlyn::helper
