#pragma once

// How the OpenVPN task reads the OpenVPN program's management stream: which lines may be
// control requests. A request is a whole line that begins with its form (leading blanks make it
// text), and none lies inside a multi-line reply (lines up to "END") to a command the
// application wrote, whose text could look like one.

#include <atomic>
#include <optional>
#include <string>

namespace tamberlyn::helper {

class ManagementStream {
public:
    struct Line {
        std::string text;  // trimmed
        bool leadingBlank = false;
    };

    // One line as the socket gave it, line end included; none for a blank line.
    static std::optional<Line> lineAsRead(const std::string& raw);
    // Whether openvpn answers an application's command line with a block of lines ended by "END".
    static bool asksForMultilineReply(const std::string& commandLine);

    // The application's text, one command a line; from any thread.
    void applicationWrote(const std::string& text);
    // Each line read, in order, on one thread: whether it may be a control request.
    bool mayBeRequest(const Line& line);
    int expectedReplies() const { return expectedReplies_.load(); }

private:
    bool insideApplicationReply(const std::string& line);

    std::atomic<int> expectedReplies_{0};  // multi-line replies the application asked for
    bool insideReply_ = false;             // on the reading thread
};

} // namespace tamberlyn::helper
