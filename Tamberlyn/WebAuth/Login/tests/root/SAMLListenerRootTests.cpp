// The SAML response listener on 127.0.0.1:35001 against real clients (curl, socat, python3), in
// a network namespace of this test program's own: the replies byte for byte, which requests
// carry a SAML response, methods, pipelining, bad and oversized requests, the connections it
// takes, binding, and the hand-over off the loop threads.
#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"
#include "Tamberlyn/WebAuth/Login/tests/root/ListenerPort.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include "platform/foundation/URL.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tamberlyn;
using namespace std::chrono_literals;
using testsupport::Child;

// Sends requests to a running AWSSAMLResponseListener and compares complete replies, while a
// recording delegate collects the values that are handed on. The fixture starts a listener before
// each of its tests and stops it afterwards; start() is called with the listener's lock held and
// stop() without it. Replies and values travel on different threads, so a reply that has been read
// does not mean its value has arrived, and tests wait for values by count. The port is fixed, so
// each test needs the listener before it fully stopped.
const bool privateLoopback = [] {
    // Tests write to clients that may be gone by then; that has to show as a failed write and not
    // end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to happen before the first client is started, since a child inherits the namespace it is
    // started in.
    return testsupport::enterPrivateLoopback();
}();

// The length is computed from the body, 2 for "OK" and 34 for the not-found text. The order and
// spelling of the headers are part of the comparison.
std::string reply(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string found = reply("200 OK", "OK");
// Has status 200 like a success, so a client can tell the two apart by the body and its length but
// not by the status.
const std::string notFound = reply("200 OK", "Error: No SAML Response was found.");
const std::string notAllowed = reply("405 Method Not Allowed", "Error: Only GET and POST are supported.");
// Unlike the replies above it announces a close, because after input that cannot be parsed the
// start of the next request is unknown.
const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Records the values and the threads they came on; can stop the listener from there.
class RecordingReceiver : public SAMLResponseDelegate {
public:
    // Needed to ask whether the call came on a loop thread. It may be null as long as stopOnValue
    // is false.
    std::shared_ptr<AWSSAMLResponseListener> listener;
    // Read without a lock on the delegate's thread, so it has to be set before the request that
    // leads to the value is sent.
    bool stopOnValue = false;

    void samlResponseReceived(const std::string& response) override
    {
        // Asked before the stop, while the loop threads the question is about still exist.
        const bool onLoop = listener && listener->group.isLoopThread();
        // Comes before the lock and before the value is stored: whoever sees the value in
        // waitForValues can rely on stop() having returned, and a waiting test is not shut out
        // while the loop threads are joined.
        if (stopOnValue) listener->stop();
        std::lock_guard hold(mutex_);
        values_.push_back(response);
        // Stays true once any value came on a loop thread, so a single check at the end covers
        // them all.
        onLoopThread_ = onLoopThread_ || onLoop;
        changed_.notify_all();
    }
    std::vector<std::string> waitForValues(std::size_t count)
    {
        std::unique_lock hold(mutex_);
        // After 10 s it returns what is there, so a missing value appears as a failed comparison
        // and not as a hang. A count of 0 holds at once and gives a snapshot.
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
    // If the directory cannot be opened, the result is 0, the same as for no such thread.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            // Leaves out the entries "." and "..", which are no threads.
            if (entry->d_name[0] == '.') continue;
            // A thread may end between the listing and this open; its name then reads as empty and
            // is not counted.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            std::getline(comm, text);
            // Linux keeps at most 15 characters of a thread's name, so a longer one would not
            // match here; samlListener has 12.
            if (text == name) ++count;
        }
        closedir(tasks);
    }
    return count;
}

using tamberlyn::test::base64;
using tamberlyn::test::portIsFree;
using tamberlyn::test::samlResponse;

std::string formValue(const std::string& value)
{
    // Escaping matters for Base64: a "+" left as it is would be decoded as a space, and the value
    // handed on would differ from the one sent.
    return platform::percentEncode(value);
}
// A browser's form post of `body`.
std::string formPost(const std::string& body)
{
    // The length has to be exact, as the pipelining test puts another request directly after the
    // body; one byte too many would take the first letter of that request.
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:35001\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bytes sent on one connection, its input then closed; what came back until it ended.
std::string socatExchange(const std::string& request)
{
    // With -t 5 the client waits up to 5 s for the rest of the answer after its input has ended,
    // where its default wait is much shorter.
    Child socat({"socat", "-t", "5", "-", "TCP:127.0.0.1:35001"});
    socat.writeBytes(request);
    // Ends the sending side, after which the exchange can come to an end although the listener
    // keeps connections open between requests.
    socat.closeInput();
    return socat.readAll(10s);
}

class SAMLListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
        // Set before the start, so the receiver knows its listener when the first value comes.
        receiver->listener = listener;
        std::lock_guard hold(listener->lock);
        listener->start(receiver);
    }
    void TearDown() override
    {
        // Runs after a skipped SetUp too, and after a test that has stopped the listener itself,
        // so stop() has to accept a listener that is not running.
        if (listener) listener->stop();
    }

    std::shared_ptr<AWSSAMLResponseListener> listener = std::make_shared<AWSSAMLResponseListener>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
};

// Runs a table of requests in which the last column decides both checks: a value means the reply
// OK and exactly that value handed on, none means the not-found reply and no hand-over.
TEST_F(SAMLListenerTest, HandsOnOnlyTheSAMLResponseOfABrowsersFormPost)
{
    const std::string form = "application/x-www-form-urlencoded";
    const std::string saml = samlResponse(), other = samlResponse("_r2");
    std::string inLines = saml;
    // Breaks the text into lines of 76 characters: the first break goes in at 76, the next at 154,
    // which is 76 plus the 2 characters of the break plus 76.
    for (std::size_t at = 76; at < inLines.size(); at += 78) inLines.insert(at, "\r\n");
    const std::string protocol = "urn:oasis:names:tc:SAML:2.0:protocol";
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        std::optional<std::string> type; // none: no Content-Type
        std::optional<std::string> body;
        std::optional<std::string> value; // none: the not-found reply, nothing handed on
    };
    // The accepted posts come first, then those that must be refused. The value is handed on as
    // the form carries it, line breaks included, and not re-encoded. In the case "not Base64" the
    // text decodes to junk!!, and "!" is outside the alphabet.
    const std::vector<Case> cases = {
        {"form post", "POST", "/", form, "RelayState=r&SAMLResponse=" + formValue(saml), saml},
        {"type in capitals with a charset", "POST", "/", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8",
         "SAMLResponse=" + formValue(saml), saml},
        {"Base64 in lines, handed on as sent", "POST", "/", form, "SAMLResponse=" + formValue(inLines), inLines},
        {"root in the default namespace", "POST", "/", form,
         "SAMLResponse=" + formValue(base64("<Response xmlns=\"" + protocol + "\"/>")),
         base64("<Response xmlns=\"" + protocol + "\"/>")},
        {"the first of two wins", "POST", "/", form,
         "SAMLResponse=" + formValue(other) + "&SAMLResponse=" + formValue(saml), other},
        {"form: empty pieces, a piece without =, then the value", "POST", "/", form,
         "&&SAMLResponse&x=1&SAMLResponse=" + formValue(saml), saml},
        // What else any local program may send: nothing of it counts.
        {"GET with the value in the target", "GET", "/?SAMLResponse=x", std::nullopt, std::nullopt, std::nullopt},
        {"GET with a SAML response in the target", "GET", "/?SAMLResponse=" + formValue(saml), std::nullopt,
         std::nullopt, std::nullopt},
        {"POST with the value in the target only", "POST", "/?SAMLResponse=x", form, "RelayState=r", std::nullopt},
        {"GET with a form body", "GET", "/", form, "SAMLResponse=" + formValue(saml), std::nullopt},
        {"no content type", "POST", "/", std::nullopt, "SAMLResponse=" + formValue(saml), std::nullopt},
        {"another content type", "POST", "/", "text/plain", "SAMLResponse=" + formValue(saml), std::nullopt},
        {"form type as a prefix", "POST", "/", form + "x", "SAMLResponse=" + formValue(saml), std::nullopt},
        {"empty value", "POST", "/", form, "RelayState=r&SAMLResponse=", std::nullopt},
        {"not Base64", "POST", "/", form, "SAMLResponse=junk%21%21", std::nullopt},
        {"Base64 of no XML", "POST", "/", form, "SAMLResponse=" + formValue(base64("hello")), std::nullopt},
        {"XML of another root", "POST", "/", form, "SAMLResponse=" + formValue(base64("<saml></saml>")), std::nullopt},
        {"Response without a namespace", "POST", "/", form, "SAMLResponse=" + formValue(base64("<Response/>")),
         std::nullopt},
        {"Response of SAML 1", "POST", "/", form,
         "SAMLResponse=" + formValue(base64("<p:Response xmlns:p=\"urn:oasis:names:tc:SAML:1.0:protocol\"/>")),
         std::nullopt},
        {"its prefix not the declared one", "POST", "/", form,
         "SAMLResponse=" + formValue(base64("<p:Response xmlns=\"" + protocol + "\" xmlns:q=\"" + protocol + "\"/>")),
         std::nullopt},
        {"Response not closed", "POST", "/", form,
         "SAMLResponse=" + formValue(base64("<Response xmlns=\"" + protocol + "\">")), std::nullopt},
        {"neither", "POST", "/?RelayState=1", form, "RelayState=2", std::nullopt},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // A header name with nothing after the colon makes curl leave that header out; otherwise
        // it would add the form type to a request with a body, and the case without a type would
        // test nothing.
        std::vector<std::string> argv = {"curl", "-s", "-i", "--globoff", "--path-as-is", "-X", c.method,
                                         "-H", "Content-Type:" + (c.type ? " " + *c.type : std::string())};
        if (c.body) argv.insert(argv.end(), {"--data-binary", *c.body});
        argv.push_back("http://127.0.0.1:35001" + c.target);
        Child curl(argv);
        // With -i curl prints the status line and headers before the body, so this compares the
        // complete reply.
        EXPECT_EQ(curl.readAll(10s), c.value ? found : notFound) << c.name;
        if (c.value) {
            expected.push_back(*c.value);
            // One at a time: the values travel on a concurrent queue.
            EXPECT_EQ(receiver->waitForValues(expected.size()), expected) << c.name;
        }
    }
    // Leaves time for a value from one of the refused requests to arrive late; the snapshot after
    // it must hold the accepted values and no more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(receiver->waitForValues(0), expected);
    EXPECT_FALSE(receiver->cameOnLoopThread());
}

TEST_F(SAMLListenerTest, RepliesByteForByteInHTTP11AndAnswersOnlyGETAndPOST)
{
    const std::string body = "SAMLResponse=" + formValue(samlResponse());
    // The request is HTTP/1.0, yet the status line of the expected reply still says HTTP/1.1.
    EXPECT_EQ(socatExchange("POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body),
              found);
    EXPECT_EQ(socatExchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), notFound);
    // The value is offered in the target and in the body, with a length of 14 that matches
    // SAMLResponse=y, so the method is the reason for the refusal.
    for (const char* method : {"PUT", "DELETE"})
        EXPECT_EQ(socatExchange(std::string(method) +
                                " /?SAMLResponse=x HTTP/1.1\r\nContent-Length: 14\r\n\r\nSAMLResponse=y"),
                  notAllowed)
            << method;
    // The same three through python3's client, which reads the status and the headers in order.
    Child python({"python3", "-c", R"(
import http.client, sys
form = {"Content-Type": "application/x-www-form-urlencoded"}
for method, body in (("POST", sys.argv[1]), ("POST", None), ("DELETE", None)):
    c = http.client.HTTPConnection("127.0.0.1", 35001)
    c.request(method, "/", body, form if body else {})
    r = c.getresponse()
    print(r.status, r.reason, r.getheaders(), r.read())
)", "SAMLResponse=" + formValue(samlResponse("_python"))});
    // The second request has no body and the third uses another method, so the three replies cover
    // OK, not found and not allowed. The list printed by getheaders() keeps the order in which the
    // headers came.
    EXPECT_EQ(python.readAll(10s),
              "200 OK [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '2')] b'OK'\n"
              "200 OK [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '34')] "
              "b'Error: No SAML Response was found.'\n"
              "405 Method Not Allowed [('Content-Type', 'text/plain; charset=utf-8'), ('Content-Length', '39')] "
              "b'Error: Only GET and POST are supported.'\n");
    // Two values in all, from the HTTP/1.0 post and from python's first request.
    EXPECT_EQ(receiver->waitForValues(2), (std::vector<std::string>{samlResponse(), samlResponse("_python")}));
}

TEST_F(SAMLListenerTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnectionOpen)
{
    const std::string one = samlResponse("_one"), two = samlResponse("_two"), three = samlResponse("_three");
    // Three requests go out in one write, so the listener has to find where each ends: the first
    // by its length, the other two by their empty line. The replies must come back in the same
    // order.
    EXPECT_EQ(socatExchange(formPost("SAMLResponse=" + formValue(one)) + "GET /?nothing HTTP/1.1\r\n\r\nPUT / HTTP/1.1\r\n\r\n"),
              found + notFound + notAllowed);
    EXPECT_EQ(receiver->waitForValues(1), (std::vector<std::string>{one}));

    // One request, then another on the same connection after the first answer.
    Child socat({"socat", "-", "TCP:127.0.0.1:35001"});
    // The input is left open here, so a closed connection could only be the listener's doing.
    socat.writeBytes(formPost("SAMLResponse=" + formValue(two)));
    std::string got;
    for (const auto& line : socat.readAvailable(500ms)) got += line + "\n";
    // Enough to tell the replies apart, since the not-found one has a length of 34. The body is
    // not looked for, as it ends without a newline.
    EXPECT_NE(got.find("Content-Length: 2"), std::string::npos) << got;
    // The client runs for as long as its connection does, so a process that has ended would mean a
    // closed connection.
    EXPECT_FALSE(socat.waitFor(0ms)) << "the listener closed the connection";
    socat.writeBytes(formPost("SAMLResponse=" + formValue(three)));
    // The third value can arrive only if the same connection took a second request after its first
    // answer.
    EXPECT_EQ(receiver->waitForValues(3), (std::vector<std::string>{one, two, three}));
}

TEST_F(SAMLListenerTest, GarbageGets400AndACloseAndAnOversizedBody413TargetOrHeader414Or431)
{
    // The input stays open: only the listener can end the exchange.
    Child socat({"socat", "-", "TCP:127.0.0.1:35001"});
    // Two words make no request line. The proper request after it must get no reply, which is why
    // one 400 is all that is expected.
    socat.writeBytes("HELLO THERE\r\n\r\nGET /?SAMLResponse=after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(socat.readAll(10s), badRequest);
    EXPECT_TRUE(socat.waitFor(5s));

    // The announced body is one byte over 8 MiB; 13 is the length of "SAMLResponse=", so the
    // filler makes up the rest exactly. The listener may close before everything is sent, so a
    // failed send is ignored and the reply is read all the same.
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

    // A target or a header without end: answered and closed before 64 MiB are through.
    Child endless({"python3", "-c", R"(
import socket
for start, filler in ((b"POST /", b"a"), (b"POST / HTTP/1.1\r\nCookie: ", b"a"), (b"POST / HTTP/1.1\r\n", b"X: y\r\n")):
    s = socket.create_connection(("127.0.0.1", 35001))
    piece = filler * (65536 // len(filler))
    sent = 0
    try:
        s.sendall(start)
        while sent < 64 * 1024 * 1024:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    reply = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        reply += data
    print(sent < 32 * 1024 * 1024, reply.split(b"\r\n")[0].decode())
)"});
    // In order: an endless target, one endless header value and an endless row of short headers.
    // True means that less than 32 MiB had gone through when the listener gave up. The third case
    // repeats whole lines of 6 bytes, 10922 to a piece, so its limit has to hold for the headers
    // together.
    EXPECT_EQ(endless.readAll(30s), "True HTTP/1.1 414 URI Too Long\nTrue HTTP/1.1 431 Request Header Fields Too Large\n"
                                    "True HTTP/1.1 431 Request Header Fields Too Large\n");
    // None of these requests may lead to a value, even a late one.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(receiver->waitForValues(0).empty());
}

// The connections on the port that the listener has accepted (the backlog's have no inode yet).
int acceptedConnections()
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the column headings.
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 01 is an established connection, which leaves out the listening socket. Matching
        // the local address leaves out the clients' ends, which have the port as their remote one.
        if (local == "0100007F:88B9" && state == "01" && inode != "0") ++count;
    }
    return count;
}

TEST_F(SAMLListenerTest, HoldsAtMostItsConnectionsAndStillTakesTheAnswerWhenIdleOnesClose)
{
    // Idle connections from another program, more than the listener takes.
    Child idle({"python3", "-c", R"(
import socket, sys
held = [socket.create_connection(("127.0.0.1", 35001)) for _ in range(100)]
print("connected", flush=True)
sys.stdin.readline()
)"});
    // All 100 connects succeed although the listener takes fewer, because the kernel completes
    // connections in the backlog before they are accepted.
    ASSERT_EQ(idle.readLine(10s), "connected");
    // Accepting goes on after the clients have connected, so the count is polled for up to about 2
    // s.
    for (int i = 0; i < 100 && acceptedConnections() < int(AWSSAMLResponseListener::maxConnections); ++i)
        std::this_thread::sleep_for(20ms);
    // Exactly the limit: fewer would mean that connections were turned away too early, more that
    // the limit does not hold while others wait.
    EXPECT_EQ(acceptedConnections(), int(AWSSAMLResponseListener::maxConnections));
    // The answer waits in the backlog until the idle ones go.
    Child answer({"curl", "-s", "-i", "--data-binary", "SAMLResponse=" + formValue(samlResponse()),
                  "http://127.0.0.1:35001/"});
    // The end of input lets the python program finish, which closes its 100 connections and makes
    // room for the waiting one.
    idle.closeInput();
    EXPECT_EQ(answer.readAll(20s), found);
    EXPECT_EQ(receiver->waitForValues(1), (std::vector<std::string>{samlResponse()}));
}

TEST_F(SAMLListenerTest, BindsOnceListensWithOneThreadPerProcessorAndStopsFromTheDelegate)
{
    const auto first = listener->channel;
    ASSERT_TRUE(first);
    {
        // A second start on a running listener must neither throw nor bind again; the unchanged
        // channel shows that it did nothing.
        std::lock_guard hold(listener->lock);
        listener->start(receiver);
    }
    EXPECT_EQ(listener->channel, first);
    EXPECT_FALSE(portIsFree());
    // Each thread names itself once it runs.
    const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    // Polls for up to about 2 s, after which the exact comparison shows too few threads as well as
    // too many.
    for (int i = 0; i < 100 && threadsNamed("samlListener") < processors; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threadsNamed("samlListener"), processors);

    // Set before the request goes out, since the delegate reads it on another thread.
    receiver->stopOnValue = true;
    // The client must still get its complete reply although the delegate stops the listener on
    // account of this very request.
    EXPECT_EQ(socatExchange(formPost("SAMLResponse=" + formValue(samlResponse("_last")))), found);
    EXPECT_EQ(receiver->waitForValues(1), (std::vector<std::string>{samlResponse("_last")}));
    EXPECT_FALSE(receiver->cameOnLoopThread());
    // stop() on the delegate's queue joined every loop thread and freed the port.
    EXPECT_EQ(threadsNamed("samlListener"), 0);
    EXPECT_FALSE(listener->isListening());
    EXPECT_TRUE(portIsFree());
    // A stopped listener stays stopped.
    {
        std::lock_guard hold(listener->lock);
        // start() must return quietly here and not throw, so a caller has to look at isListening()
        // to know the outcome.
        listener->start(receiver);
    }
    EXPECT_FALSE(listener->isListening());
}

// Does without the fixture, whose SetUp would start a listener and take the port itself.
TEST(SAMLListener, APortTakenOnLoopbackOrOnAllAddressesFailsTheStart)
{
    if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
    // A socket on all addresses takes the port on the loopback as well, so both have to make the
    // bind fail.
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        Child socat({"socat", std::string("TCP-LISTEN:35001,reuseaddr,bind=") + address, "-"});
        // Waits up to about 2 s for the child to bind; starting earlier could give the listener
        // the port.
        for (int i = 0; i < 100 && portIsFree(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(portIsFree()) << address;
        auto listener = std::make_shared<AWSSAMLResponseListener>();
        std::lock_guard hold(listener->lock);
        // The delegate is an empty pointer, as no request gets as far as needing one. The failure
        // reaches the caller as an exception, not through the delegate.
        EXPECT_THROW(listener->start(std::weak_ptr<SAMLResponseDelegate>()), std::system_error) << address;
        // A failed start leaves no channel behind, so the listener does not look as if it were
        // bound.
        EXPECT_FALSE(listener->channel) << address;
    }
}

} // namespace
