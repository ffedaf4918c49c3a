// An idle peer for the code identity and command channel tests, signed by them as they need:
//   tamberlyn-two-threads idle [--non-dumpable]
// starts a second thread, prints "idle <its thread id>" and runs until standard input closes;
// with --non-dumpable it first makes itself so, as the application does.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[2], "--non-dumpable") == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::thread([] {
        const std::string line = "idle " + std::to_string(::gettid()) + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }).detach();
    for (;;) ::pause();
}
