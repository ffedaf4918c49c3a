// A test server started from an argument list that prints one line when it is ready (its port,
// or "ready"); stopped by its PID (SIGTERM, then a wait) when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

class ServerProcess {
public:
    // Waits up to 20 s for the first line; quiet keeps the server's standard error off the test's.
    explicit ServerProcess(std::vector<std::string> arguments, bool quiet = true)
    {
        signal(SIGPIPE, SIG_IGN);
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(output[1], STDOUT_FILENO);
            if (quiet) {
                const int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDERR_FILENO);
            }
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        std::string line;
        pollfd readable{output[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&readable, 1, 20000) == 1) {
            char buffer[64];
            const auto count = read(output[0], buffer, sizeof buffer);
            if (count <= 0) break;
            line.append(buffer, static_cast<std::size_t>(count));
        }
        close(output[0]);
        if (const auto end = line.find('\n'); end != std::string::npos) firstLine_ = line.substr(0, end);
    }
    ~ServerProcess()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Empty when the server printed no whole line in time.
    const std::string& firstLine() const { return firstLine_; }
    // The first line as a port; 0 without one.
    int port() const
    {
        if (firstLine_.empty() || firstLine_.find_first_not_of("0123456789") != std::string::npos || firstLine_.size() > 5)
            return 0;
        return std::stoi(firstLine_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string firstLine_;
};

} // namespace testsupport
