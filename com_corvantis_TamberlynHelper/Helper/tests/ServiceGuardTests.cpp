// The guard's wait for the end of its service, with forked processes standing in for the
// service and its guard: the guard wakes when the service ends, by the pipe closing or, where
// a copy of the pipe's writer lives on elsewhere, by the service's pidfd; never while the
// service runs; and refuses an input that is not a pipe.
#include "com_corvantis_TamberlynHelper/Helper/ServiceGuard.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tamberlyn::helper;

namespace {

struct Case {
    const char* name;
    bool inputIsPipe;
    // A copy of the pipe's writer stays with the test after the service has ended.
    bool writerLeaked;
    // What the guard reports: 1 woke for an end, 0 refused its input.
    char report;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Whether `fd` becomes readable within `limit`.
bool readable(int fd, int limit)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, limit)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

struct Report {
    char woke;
    pid_t guard;
};

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

class ServiceGuardWait : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceGuardWait, WakesWhenTheServiceEndsAndOnlyThen)
{
    const Case& c = GetParam();
    ::signal(SIGPIPE, SIG_IGN);
    int service[2], report[2], release[2];
    ASSERT_EQ(::pipe2(service, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // The guard comes back to us when its service ends, so that we can reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t serviceProcess = ::fork();
    if (serviceProcess == 0) {
        const pid_t self = ::getpid();
        ::close(report[0]);
        ::close(release[1]);
        if (::fork() == 0) {
            ::close(service[1]);
            ::close(release[0]);
            const int input = c.inputIsPipe ? service[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const Report result{waitForServiceEnd(input, self) ? char(1) : char(0), ::getpid()};
            (void)!::write(report[1], &result, sizeof result);
            ::_exit(0);
        }
        ::close(service[0]);
        ::close(report[1]);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ASSERT_GT(serviceProcess, 0);
    ::close(service[0]);
    ::close(report[1]);
    ::close(release[0]);
    if (!c.writerLeaked) ::close(service[1]);

    if (c.report == 1) EXPECT_FALSE(readable(report[0], 300)) << "woke while its service runs";
    ::close(release[1]);  // the service ends
    reap(serviceProcess);
    const bool reported = readable(report[0], 5000);
    Report result{-1, 0};
    if (reported) EXPECT_EQ(::read(report[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
    if (c.writerLeaked) ::close(service[1]);
    ::close(report[0]);
    // The guard, ours since its service ended.
    if (result.guard > 0) reap(result.guard);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(reported) << "still waiting after its service's end";
    EXPECT_EQ(result.woke, c.report);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceGuardWait,
                         ::testing::Values(Case{"pipeClosesWithTheService", true, false, 1},
                                           Case{"writerLivesOnElsewhere", true, true, 1},
                                           Case{"inputNotAPipe", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
