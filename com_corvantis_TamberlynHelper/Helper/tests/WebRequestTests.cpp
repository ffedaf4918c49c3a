// Tunnelled web requests: the host rule, the child's reading of its environment and its output,
// and the launcher against stand-in children (shell scripts).

#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tamberlyn::helper;
using namespace std::chrono_literals;
using platform::PropertyList;
namespace fs = std::filesystem;

namespace {

const std::string domain = "example.test";

TEST(WebRequestHosts, OnlyNamesBelowTheDomain)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"www.example.test", true},
        {"a.b-c.example.test", true},
        {"example.test", false},
        {".example.test", false},
        {"a..example.test", false},
        {"wwwexample.test", false},
        {"www.example.test.", false},
        {"www.EXAMPLE.TEST", false},
        {"www.example.testx", false},
        {"www.example.test.other.org", false},
        {std::string("a\0.example.test", 15), false},
        {"a/b.example.test", false},
        {"", false},
    };
    for (const auto& [host, inside] : cases) EXPECT_EQ(hostInDomain(host, domain), inside) << host;
    EXPECT_FALSE(hostInDomain("www.example.test", ""));
}

TEST(WebRequestHosts, BuildsDomainIsAPlainHostName)
{
    const std::string built = makerDomain();
    EXPECT_FALSE(built.empty());
    EXPECT_TRUE(hostInDomain("www." + built, built));
    EXPECT_FALSE(hostInDomain(built, built));
}

TEST(WebRequestInput, Int32IsASignAndDigitsWithoutOverflow)
{
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases{
        {"7", 7},         {"+7", 7},          {"-7", -7},          {"0007", 7},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt},
        {"7x", std::nullopt}, {"0x10", std::nullopt}, {"seven", std::nullopt}, {"+-7", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parseInt32(text), value) << text;
}

// --- the child's steps ---------------------------------------------------------------------

struct FakeChild {
    std::map<std::string, std::string> environment{{"WR_FD", "7"},
                                                   {"WR_INT", "utun5"},
                                                   {"WR_MSS", "1300"},
                                                   {"WR_URL", "https://www.example.test/page?x=1"}};
    bool dropSucceeds = true;
    std::vector<std::string> calls;
    std::optional<WebRequestInput> fetched;
    std::optional<IPCDictionary> response = IPCDictionary{{"url", "https://www.example.test/page?x=1"},
                                                          {"statusCode", 200},
                                                          {"headers", PropertyList::Dictionary{{"Server", "t"}}},
                                                          {"data", "hello"}};
    std::string printed;

    int run()
    {
        WebRequestChildSteps steps;
        steps.domain = domain;
        steps.dropPermissions = [this] {
            calls.push_back("drop");
            return dropSucceeds;
        };
        steps.environment = [this] {
            calls.push_back("environment");
            return environment;
        };
        steps.fetch = [this](const WebRequestInput& input, const std::string& rule) {
            calls.push_back("fetch " + rule);
            fetched = input;
            return response;
        };
        steps.print = [this](const std::string& text) { printed += text; };
        return runWebRequestChildSteps(steps);
    }
};

TEST(WebRequestChild, BadInputExitsOneWithNothingPrinted)
{
    struct Case {
        const char* name;
        const char* variable;
        std::optional<std::string> value;  // none: the variable is missing
    };
    const std::vector<Case> cases{
        {"descriptor 0", "WR_FD", "0"},
        {"negative descriptor", "WR_FD", "-3"},
        {"descriptor not a number", "WR_FD", "seven"},
        {"descriptor with a tail", "WR_FD", "7x"},
        {"descriptor too large", "WR_FD", "4294967303"},
        {"no descriptor", "WR_FD", std::nullopt},
        {"no interface", "WR_INT", std::nullopt},
        {"mss not a number", "WR_MSS", "1300.0"},
        {"no mss", "WR_MSS", std::nullopt},
        {"no url", "WR_URL", std::nullopt},
        {"not a url", "WR_URL", "https://www.example.test/a b"},
        {"no host", "WR_URL", "mailto:someone"},
        {"upper-case host", "WR_URL", "https://WWW.EXAMPLE.TEST/"},
        {"upper-case domain", "WR_URL", "https://www.Example.test/"},
        {"bare domain", "WR_URL", "https://example.test/"},
        {"outside host", "WR_URL", "https://www.example.org/"},
        {"address", "WR_URL", "http://10.8.0.1/"},
    };
    for (const auto& c : cases) {
        FakeChild child;
        if (c.value) child.environment[c.variable] = *c.value;
        else child.environment.erase(c.variable);
        EXPECT_EQ(child.run(), 1) << c.name;
        EXPECT_EQ(child.printed, "") << c.name;
        EXPECT_EQ(child.calls, (std::vector<std::string>{"drop", "environment"})) << c.name;
    }
    FakeChild empty;
    empty.environment.clear();
    EXPECT_EQ(empty.run(), 1);
    EXPECT_EQ(empty.printed, "");
}

TEST(WebRequestChild, RootIsGivenUpBeforeAnythingIsRead)
{
    FakeChild child;
    child.dropSucceeds = false;
    EXPECT_EQ(child.run(), 1);
    EXPECT_EQ(child.calls, std::vector<std::string>{"drop"});
    EXPECT_EQ(child.printed, "");
}

TEST(WebRequestChild, PrintsTheResponseAsOneJSONLine)
{
    FakeChild child;
    ASSERT_EQ(child.run(), 0);
    EXPECT_EQ(child.calls, (std::vector<std::string>{"drop", "environment", "fetch example.test"}));
    ASSERT_TRUE(child.fetched);
    EXPECT_EQ(child.fetched->fileDescriptor, 7);
    EXPECT_EQ(child.fetched->interfaceName, "utun5");
    EXPECT_EQ(child.fetched->mss, 1300);
    EXPECT_EQ(child.fetched->url.string(), "https://www.example.test/page?x=1");
    ASSERT_FALSE(child.printed.empty());
    EXPECT_EQ(child.printed.back(), '\n');
    EXPECT_EQ(child.printed.find('\n'), child.printed.size() - 1);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(child.printed.data()), child.printed.size());
    EXPECT_EQ(webResponseFromChildOutput(bytes), child.response);

    FakeChild negative;
    negative.environment["WR_MSS"] = "-40";
    ASSERT_EQ(negative.run(), 0);
    EXPECT_EQ(negative.fetched->mss, 0) << "a negative MSS counts as 0";
}

TEST(WebRequestChild, AFailedOrUnprintableResponseExitsOne)
{
    FakeChild failed;
    failed.response.reset();
    EXPECT_EQ(failed.run(), 1);
    EXPECT_EQ(failed.printed, "");

    FakeChild notText;
    notText.response = IPCDictionary{{"url", "https://www.example.test/"},
                                     {"statusCode", 200},
                                     {"headers", PropertyList::Dictionary{{"X", std::string("\xff\xfe")}}},
                                     {"data", ""}};
    EXPECT_EQ(notText.run(), 1);
    EXPECT_EQ(notText.printed, "");
}

// --- the helper's check of the child's output ----------------------------------------------

TEST(WebRequestOutput, OnlyAnObjectWithTheFourKeysIsAResponse)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"url":"u","statusCode":200,"headers":{},"data":""})", true},
        {"{\"url\":\"u\",\"statusCode\":200,\"headers\":{},\"data\":\"\",\"more\":1}\n", true},
        {R"({"url":1,"statusCode":"x","headers":[],"data":false})", true},  // the push checks the types
        {"", false},
        {"\n", false},
        {R"({"statusCode":200,"headers":{},"data":""})", false},
        {R"({"url":"u","headers":{},"data":""})", false},
        {R"({"url":"u","statusCode":200,"data":""})", false},
        {R"({"url":"u","statusCode":200,"headers":{}})", false},
        {R"([{"url":"u","statusCode":200,"headers":{},"data":""}])", false},
        {R"({"url":"u","statusCode":200,"headers":{},"data":null})", false},
        {R"({"url":"u","statusCode":200,"headers":{},"data":"")", false},
        {"Not running from expected location. Exiting.\n", false},
    };
    for (const auto& [text, accepted] : cases) {
        const auto result =
            webResponseFromChildOutput(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        EXPECT_EQ(result.has_value(), accepted) << text;
    }
}

// --- the launcher ------------------------------------------------------------------------------

class WebRequestLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tmb-webchild-XXXXXX";
        directory = ::mkdtemp(pattern);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, filter), 0);
        // A descriptor of the helper's that is not close-on-exec, at a number no shell uses.
        const int opened = ::open("/dev/null", O_RDONLY);
        leaked = ::fcntl(opened, F_DUPFD, 50);
        ::close(opened);
        ASSERT_GE(leaked, 50);
    }
    void TearDown() override
    {
        for (pid_t pid : leftBehind) ::kill(pid, SIGKILL);
        ::close(filter[0]);
        ::close(filter[1]);
        ::close(leaked);
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    WebRequestChildLauncher script(const std::string& body)
    {
        const fs::path path = directory / ("child" + std::to_string(++scripts));
        // bash: dash refuses redirections to descriptors above 9, which a long test run reaches.
        std::ofstream(path) << "#!/bin/bash\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        WebRequestChildLauncher launcher;
        launcher.program = path;
        launcher.timeLimit = 10s;
        return launcher;
    }
    std::optional<IPCDictionary> run(const WebRequestChildLauncher& launcher)
    {
        return runWebRequestChild("https://www.example.test/a?b=c", "utun5", 1300, filter[0], launcher);
    }
    std::optional<pid_t> pidFrom(const std::string& name)
    {
        std::ifstream in(directory / name);
        pid_t pid = 0;
        if (!(in >> pid)) return std::nullopt;
        return pid;
    }

    fs::path directory;
    int filter[2] = {-1, -1};
    int leaked = -1;
    int scripts = 0;
    std::vector<pid_t> leftBehind;
};

TEST_F(WebRequestLauncher, TheChildGetsOnlyItsFourVariablesAndItsDescriptor)
{
    ::setenv("TMB_WEBCHILD_TEST_MARK", "helper", 1);
    const auto response = run(script(
        "leaked=no; [ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && leaked=yes\n"
        "printf packet >&$WR_FD\n"
        "printf '{\"url\":\"%s\",\"statusCode\":200,\"headers\":{\"leaked\":\"%s\",\"arguments\":\"%s\"},\"data\":\"%s\"}\\n' "
        "\"$WR_URL\" \"$leaked\" \"$0 $*\" \"$(tr '\\0' ' ' < /proc/$$/environ)\"\n"));
    ::unsetenv("TMB_WEBCHILD_TEST_MARK");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->at("data"),
              PropertyList("WR_FD=" + std::to_string(filter[0]) +
                           " WR_INT=utun5 WR_MSS=1300 WR_URL=https://www.example.test/a?b=c "));
    const auto* headers = response->at("headers").asDictionary();
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->at("leaked"), PropertyList("no"));
    EXPECT_NE(headers->at("arguments").asString()->find(" -webRequest YES"), std::string::npos)
        << *headers->at("arguments").asString();
    char packet[16] = {};
    EXPECT_EQ(::recv(filter[1], packet, sizeof packet, MSG_DONTWAIT), 6);
    EXPECT_STREQ(packet, "packet");
    // The helper's end stays close-on-exec for everything else it starts.
    EXPECT_EQ(::fcntl(filter[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(WebRequestLauncher, OutputThatIsNoResponseYieldsNone)
{
    for (const char* body : {"exit 0\n", "echo '{\"statusCode\":200,\"headers\":{},\"data\":\"\"}'\n",
                             "echo 'Not running as the root user. Exiting.'; exit 1\n",
                             "echo '{\"url\":\"u\",\"statusCode\":200,\"headers\":{},\"data\":\"x\"}'; kill -KILL $$\n"}) {
        const auto response = run(script(body));
        // The last one printed a whole response before it died: the exit status is not looked at.
        EXPECT_EQ(response.has_value(), std::string(body).find("kill") != std::string::npos) << body;
    }
    WebRequestChildLauncher missing;
    missing.program = directory / "no-such-program";
    EXPECT_FALSE(run(missing));
    EXPECT_FALSE(runWebRequestChild("https://www.example.test/", "utun5", 0, -1, script("exit 0\n")));
}

TEST_F(WebRequestLauncher, AHungChildIsKilledAtTheTimeLimit)
{
    auto launcher = script("echo $$ > \"" + (directory / "pid").string() + "\"\nexec sleep 30\n");
    launcher.timeLimit = 300ms;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(launcher));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    const auto pid = pidFrom("pid");
    ASSERT_TRUE(pid);
    EXPECT_EQ(::kill(*pid, 0), -1) << "the child still runs";
    EXPECT_EQ(errno, ESRCH) << "and was reaped";
}

// A program the child started may keep its output open after the child has ended.
TEST_F(WebRequestLauncher, AnEndedChildIsDoneEvenWhenItsOutputStaysOpen)
{
    const auto launcher = script("sleep 30 &\necho $! > \"" + (directory / "pid").string() +
                                 "\"\necho '{\"url\":\"u\",\"statusCode\":200,\"headers\":{},\"data\":\"x\"}'\n");
    const auto before = std::chrono::steady_clock::now();
    const auto response = run(launcher);
    if (const auto pid = pidFrom("pid")) leftBehind.push_back(*pid);
    EXPECT_TRUE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

} // namespace
