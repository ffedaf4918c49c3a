// A child program with its standard input and output on pipes, always stopped by its pid: killed
// and reaped when the object goes, also after a failed assertion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The user and group a child runs as; 0 keeps the caller's.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

class Child {
public:
    struct Options {
        Identity identity;
        // Out of the caller's process group, so that the terminal's Ctrl-C reaches only the
        // caller, which then ends its children in order.
        bool ownProcessGroup = false;
        // Our whole environment under `environment`, not PATH alone.
        bool ourEnvironment = false;
        // A descriptor of ours above 2 that the child keeps at its number (one it is told to
        // write to).
        int keptDescriptor = -1;
        // Standard error to /dev/null instead of ours.
        bool quietErrors = false;
        // The signal the child gets when the thread that started it ends, the test process
        // crashing included.
        std::optional<int> deathSignal;
        // When the object goes: SIGTERM and this long to end (and clean up) before SIGKILL.
        std::chrono::milliseconds stopGrace{0};
    };

    // The program (argv[0], looked up on the child's PATH when it has no slash) runs with only
    // PATH and `environment`, the default signal dispositions and an empty signal mask.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
          Identity identity = Identity(), bool ownProcessGroup = false);
    Child(const Options& options, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& environment = {});
    // Started as the service manager starts a service: `listening` is its descriptor 3, named
    // `socketName`.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, int listening,
          const std::string& socketName);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // False when the line could not be written whole (the child has gone).
    bool write(const std::string& line);
    // The bytes as they are, no line end added.
    bool writeBytes(const std::string& bytes);
    void closeInput();
    // The next line of standard output, or nothing after the timeout or at its end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Lines until the stream ends or goes quiet for `quiet`.
    std::vector<std::string> readAvailable(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
    // Standard output until it ends, or what came before the timeout.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status (-1 for a signal), waiting as long as it runs.
    int wait();
    // The exit status (-1 for a signal), or nothing while it still runs after `timeout`.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    int rawStatus() const { return status_; }

private:
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               const Options& options, int listening, const std::string& socketName);

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::chrono::milliseconds stopGrace_{0};
    std::string buffer_;
};

} // namespace testsupport
