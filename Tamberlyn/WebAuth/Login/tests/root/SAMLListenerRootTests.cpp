// The SAML response listener on 127.0.0.1:35001 against real clients (curl, socat, python3), in
// a network namespace of this test program's own: the replies byte for byte, where the value is
// found, methods, pipelining, bad and oversized requests, binding, and the hand-over off the
// loop threads.
#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"
#include "Tamberlyn/WebAuth/Login/tests/root/ListenerPort.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace tamberlyn;
using namespace std::chrono_literals;
using testsupport::Child;

const bool privateLoopback = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return testsupport::enterPrivateLoopback();
}();

std::string reply(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string found = reply("200 OK", "OK");
const std::string notFound = reply("200 OK", "Error: No SAML Response was found.");
const std::string notAllowed = reply("405 Method Not Allowed", "Error: Only GET and POST are supported.");
const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Records the values and the threads they came on; can stop the listener from there.
class RecordingReceiver : public SAMLResponseDelegate {
public:
    std::shared_ptr<AWSSAMLResponseListener> listener;
    bool stopOnValue = false;

    void samlResponseReceived(const std::string& response) override
    {
        const bool onLoop = listener && listener->group.isLoopThread();
        if (stopOnValue) listener->stop();
        std::lock_guard hold(mutex_);
        values_.push_back(response);
        onLoopThread_ = onLoopThread_ || onLoop;
        changed_.notify_all();
    }
    std::vector<std::string> waitForValues(std::size_t count)
    {
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, 10s, [&] { return values_.size() >= count; });
        return values_;
    }
    bool cameOnLoopThread()
    {
        std::lock_guard hold(mutex_);
        return onLoopThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> values_;
    bool onLoopThread_ = false;
};

// The threads of this process whose name is `name`.
int threadsNamed(const std::string& name)
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            std::getline(comm, text);
            if (text == name) ++count;
        }
        closedir(tasks);
    }
    return count;
}

using tamberlyn::test::portIsFree;

// The bytes sent on one connection, its input then closed; what came back until it ended.
std::string socatExchange(const std::string& request)
{
    Child socat({"socat", "-t", "5", "-", "TCP:127.0.0.1:35001"});
    socat.writeBytes(request);
    socat.closeInput();
    return socat.readAll(10s);
}

class SAMLListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
        receiver->listener = listener;
        std::lock_guard hold(listener->lock);
        listener->start(receiver);
    }
    void TearDown() override
    {
        if (listener) listener->stop();
    }

    std::shared_ptr<AWSSAMLResponseListener> listener = std::make_shared<AWSSAMLResponseListener>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
};

TEST_F(SAMLListenerTest, FindsTheResponseInTheTargetFirstThenInTheFormBody)
{
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::optional<std::string> body;
        std::optional<std::string> value; // none: the not-found reply
    };
    const std::vector<Case> cases = {
        {"target: escaped plus decodes, literal plus stays", "GET", "/?SAMLResponse=a%2Bb+c%3D", std::nullopt, "a+b+c="},
        {"form: escaped plus decodes, literal plus is a space", "POST", "/", "SAMLResponse=a%2Bb+c%3D", "a+b c="},
        {"form: present with nothing after =", "POST", "/", "RelayState=r&SAMLResponse=", ""},
        {"target item without = gives way to the body", "POST", "/?SAMLResponse", "SAMLResponse=fromBody", "fromBody"},
        {"target item without = and no body", "GET", "/?SAMLResponse&SAMLResponse=later", std::nullopt, std::nullopt},
        {"target: the first of two wins", "GET", "/?SAMLResponse=first&SAMLResponse=second", std::nullopt, "first"},
        {"form: the first of two wins", "POST", "/", "SAMLResponse=first&SAMLResponse=second", "first"},
        {"GET with a form body", "GET", "/", "SAMLResponse=getBody", "getBody"},
        {"POST answered from the target", "POST", "/acs?SAMLResponse=target", "SAMLResponse=body", "target"},
        {"form: empty pieces, a piece without =, an invalid escape", "POST", "/", "&&SAMLResponse&x=1&SAMLResponse=%ZZ+y=z",
         "%ZZ y=z"},
        {"neither", "POST", "/?RelayState=1", "RelayState=2", std::nullopt},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"curl", "-s", "-i", "--globoff", "--path-as-is", "-X", c.method};
        if (c.body) argv.insert(argv.end(), {"--data-binary", *c.body});
        argv.push_back(std::string("http://127.0.0.1:35001") + c.target);
        Child curl(argv);
        EXPECT_EQ(curl.readAll(10s), c.value ? found : notFound) << c.name;
        if (c.value) {
            expected.push_back(*c.value);
            // One at a time: the values travel on a concurrent queue.
            EXPECT_EQ(receiver->waitForValues(expected.size()), expected) << c.name;
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver->waitForValues(0), expected);
    EXPECT_FALSE(receiver->cameOnLoopThread());
}

TEST_F(SAMLListenerTest, RepliesByteForByteInHTTP11AndAnswersOnlyGETAndPOST)
{
    EXPECT_EQ(socatExchange("GET /?SAMLResponse=x HTTP/1.0\r\n\r\n"), found);
    EXPECT_EQ(socatExchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), notFound);
    for (const char* method : {"PUT", "DELETE"})
        EXPECT_EQ(socatExchange(std::string(method) +
                                " /?SAMLResponse=x HTTP/1.1\r\nContent-Length: 14\r\n\r\nSAMLResponse=y"),
                  notAllowed)
            << method;
    // The same three through python3's client, which reads the status and the headers in order.
    Child python({"python3", "-c", R"(
import http.client
for method, target in (("GET", "/?SAMLResponse=%E2%82%AC"), ("POST", "/"), ("DELETE", "/")):
    c = http.client.HTTPConnection("127.0.0.1", 35001)
    c.request(method, target)
    r = c.getresponse()
    print(r.status, r.reason, r.getheaders(), r.read())
)"});
    EXPECT_EQ(python.readAll(10s),
              "200 OK [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '2')] b'OK'\n"
              "200 OK [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '34')] "
              "b'Error: No SAML Response was found.'\n"
              "405 Method Not Allowed [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '39')] "
              "b'Error: Only GET and POST are supported.'\n");
    EXPECT_EQ(receiver->waitForValues(2), (std::vector<std::string>{"x", "\xE2\x82\xAC"}));
}

TEST_F(SAMLListenerTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnectionOpen)
{
    EXPECT_EQ(socatExchange("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\nSAMLResponse=one"
                            "GET /?nothing HTTP/1.1\r\n\r\nPUT / HTTP/1.1\r\n\r\n"),
              found + notFound + notAllowed);
    EXPECT_EQ(receiver->waitForValues(1), (std::vector<std::string>{"one"}));

    // One request, then another on the same connection after the first answer.
    Child socat({"socat", "-", "TCP:127.0.0.1:35001"});
    socat.writeBytes("GET /?SAMLResponse=two HTTP/1.1\r\n\r\n");
    std::string got;
    for (const auto& line : socat.readAvailable(500ms)) got += line + "\n";
    EXPECT_NE(got.find("Content-Length: 2"), std::string::npos) << got;
    EXPECT_FALSE(socat.waitFor(0ms)) << "the listener closed the connection";
    socat.writeBytes("GET /?SAMLResponse=three HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receiver->waitForValues(3), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(SAMLListenerTest, GarbageGets400AndACloseAndAnOversizedBody413)
{
    // The input stays open: only the listener can end the exchange.
    Child socat({"socat", "-", "TCP:127.0.0.1:35001"});
    socat.writeBytes("HELLO THERE\r\n\r\nGET /?SAMLResponse=after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(socat.readAll(10s), badRequest);
    EXPECT_TRUE(socat.waitFor(5s));

    Child python({"python3", "-c", R"(
import socket
s = socket.create_connection(("127.0.0.1", 35001))
size = 8 * 1024 * 1024 + 1
s.sendall(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
try:
    s.sendall(b"SAMLResponse=" + b"a" * (size - 13))
except OSError:
    pass
reply = b""
while True:
    data = s.recv(65536)
    if not data:
        break
    reply += data
print(reply.decode(), end="")
)"});
    EXPECT_EQ(python.readAll(20s), "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(receiver->waitForValues(0).empty());
}

TEST_F(SAMLListenerTest, BindsOnceListensWithOneThreadPerProcessorAndStopsFromTheDelegate)
{
    const auto first = listener->channel;
    ASSERT_TRUE(first);
    {
        std::lock_guard hold(listener->lock);
        listener->start(receiver);
    }
    EXPECT_EQ(listener->channel, first);
    EXPECT_FALSE(portIsFree());
    // Each thread names itself once it runs.
    const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 0; i < 100 && threadsNamed("samlListener") < processors; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threadsNamed("samlListener"), processors);

    receiver->stopOnValue = true;
    EXPECT_EQ(socatExchange("GET /?SAMLResponse=last HTTP/1.1\r\n\r\n"), found);
    EXPECT_EQ(receiver->waitForValues(1), (std::vector<std::string>{"last"}));
    EXPECT_FALSE(receiver->cameOnLoopThread());
    // stop() on the delegate's queue joined every loop thread and freed the port.
    EXPECT_EQ(threadsNamed("samlListener"), 0);
    EXPECT_FALSE(listener->isListening());
    EXPECT_TRUE(portIsFree());
    // A stopped listener stays stopped.
    {
        std::lock_guard hold(listener->lock);
        listener->start(receiver);
    }
    EXPECT_FALSE(listener->isListening());
}

TEST(SAMLListener, APortTakenOnLoopbackOrOnAllAddressesFailsTheStart)
{
    if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        Child socat({"socat", std::string("TCP-LISTEN:35001,reuseaddr,bind=") + address, "-"});
        for (int i = 0; i < 100 && portIsFree(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(portIsFree()) << address;
        auto listener = std::make_shared<AWSSAMLResponseListener>();
        std::lock_guard hold(listener->lock);
        EXPECT_THROW(listener->start(std::weak_ptr<SAMLResponseDelegate>()), std::system_error) << address;
        EXPECT_FALSE(listener->channel) << address;
    }
}

} // namespace
