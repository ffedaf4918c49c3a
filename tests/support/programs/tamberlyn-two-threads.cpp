// An idle peer for the code identity and command channel tests, signed by them as they need:
//   tamberlyn-two-threads idle [--non-dumpable] [--load <library>]
// starts a second thread, prints "idle <its thread id>" and runs until standard input closes;
// with --non-dumpable it first makes itself so, as the application does, and with --load it
// first loads the library (or ends with status 3).
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--non-dumpable") == 0) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc && !::dlopen(argv[++i], RTLD_NOW)) return 3;
    }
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
