// Creates the daemon user in a private mount namespace whose /etc is the folder given, and
// prints what the account databases then say. The machine's own /etc is never written.
//
//   daemon-user-probe <etc copy>   exit 0 after printing, 2 when no private /etc can be had

#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(argv[1], "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        std::perror("private /etc");
        return 2;
    }
    auto result = tamberlyn::helper::createDaemonUserAndGroup();
    std::printf("result %s\n", result.success ? "ok" : result.error.c_str());
    if (const group* g = ::getgrnam("_tamberlyn")) std::printf("group %u\n", unsigned(g->gr_gid));
    if (const passwd* p = ::getpwnam("_tamberlyn"))
        std::printf("user %u %u %s %s %s\n", unsigned(p->pw_uid), unsigned(p->pw_gid), p->pw_shell, p->pw_dir, p->pw_gecos);
    return 0;
}
