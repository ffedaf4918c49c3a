#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/XPCFrame.hpp"
#include "platform/ipc/XPCListener.hpp"
#include "platform/ipc/tests/XPCTestSupport.hpp"

#include <cstring>
#include <atomic>
#include <fstream>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

using namespace platform;
using xpctest::Events;

const std::string service = "com.corvantis.test.xpc";

// A listener whose accepted connections answer each request with {"echo": request}. The
// handlers share the state, since connections can outlive the service object.
struct EchoState {
    std::mutex mutex;
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    std::vector<std::optional<PropertyList>> received;
    Events requests, interruptions, invalidations;
    std::atomic<bool> acceptPeers{true};
};

struct EchoService {
    explicit EchoService(const std::string& name = service) : listener(XPCListener::forService(name))
    {
        listener->setDelegate([state = state](const std::shared_ptr<XPCConnection>& connection) {
            {
                std::lock_guard lock(state->mutex);
                state->accepted.push_back(connection);
            }
            connection->setExportedHandler([state](std::optional<PropertyList> message, XPCConnection::ReplyBlock reply) {
                {
                    std::lock_guard lock(state->mutex);
                    state->received.push_back(message);
                }
                state->requests.add();
                PropertyList::Dictionary answer;
                if (message) answer.emplace("echo", *message);
                reply(answer);
            });
            connection->setInterruptionHandler([state] { state->interruptions.add(); });
            connection->setInvalidationHandler([state] { state->invalidations.add(); });
            connection->resume();
            return state->acceptPeers.load();
        });
        listener->resume();
    }
    ~EchoService()
    {
        listener->invalidate();
        std::vector<std::shared_ptr<XPCConnection>> accepted;
        {
            std::lock_guard lock(state->mutex);
            accepted.swap(state->accepted);
        }
        for (auto& connection : accepted) connection->invalidate();
    }
    EchoState* operator->() { return state.get(); }

    std::shared_ptr<EchoState> state = std::make_shared<EchoState>();
    std::shared_ptr<XPCListener> listener;
};

// The next frame on a raw socket, or nothing when none arrives in time or the stream ends.
std::optional<XPCFrame> readFrame(int fd, int timeoutMs = 2000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::uint8_t head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return std::nullopt;
    std::uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    Data payload(length);
    if (::recv(fd, payload.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return std::nullopt;
    return XPCFrame::decode(payload);
}

// A connected raw socket past the service's greeting, which comes first, unasked.
int rawClient(const std::filesystem::path& socketPath)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto greeting = readFrame(fd);
    EXPECT_TRUE(greeting && greeting->id == 0 && greeting->kind == XPCFrame::Kind::reply && !greeting->body)
        << "a reply nobody waits for";
    return fd;
}

Data hexBytes(std::string_view hex)
{
    Data out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A value nested `levels` arrays deep.
PropertyList nested(int levels)
{
    PropertyList value("core");
    for (int i = 0; i < levels; ++i) {
        PropertyList::Array around;
        around.push_back(std::move(value));
        value = PropertyList(std::move(around));
    }
    return value;
}

bool streamEnds(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 3000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

TEST(XPCConnectionTest, RequestAndReplyKeepEveryKindOfValue)
{
    xpctest::RunDirectory run;
    EchoService echo;
    auto client = XPCConnection::toService(service);
    client->resume();
    PropertyList::Dictionary message{{"flag", true},
                                     {"one", 1},
                                     {"real", 1.0},
                                     {"big", std::uint64_t(1) << 63},
                                     {"bytes", Data{0, 1, 255}},
                                     {"when", Date(std::chrono::seconds(1700000000))},
                                     {"list", PropertyList::Array{"a", PropertyList::Dictionary{}}},
                                     {"text", "ünïcode"}};
    Events replied;
    std::optional<PropertyList> reply;
    client->send(message, [&](PropertyList answer) { reply = answer; replied.add(); }, [&] { replied.add(); });
    ASSERT_TRUE(replied.waitFor(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PropertyList(PropertyList::Dictionary{{"echo", message}}));
    client->invalidate();
}

// A binary property list or XML character references may carry any control character;
// each crosses in keys and values, out in the request and back in the reply.
TEST(XPCConnectionTest, ControlCharactersCrossBothWays)
{
    xpctest::RunDirectory run;
    EchoService echo;
    auto client = XPCConnection::toService(service);
    client->resume();
    PropertyList::Dictionary message;
    for (int c = 0; c < 0x20; ++c) {
        const std::string text = "<" + std::string(1, static_cast<char>(c)) + "&";
        message.emplace(text, PropertyList(text));
    }
    Events replied;
    std::optional<PropertyList> reply;
    client->send(message, [&](PropertyList answer) { reply = answer; replied.add(); }, [&] { replied.add(); });
    ASSERT_TRUE(replied.waitFor(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PropertyList(PropertyList::Dictionary{{"echo", message}}));
    client->invalidate();
}

// A message that cannot be encoded fails its own send or reply, and the connection goes on.
TEST(XPCConnectionTest, AnUnencodableMessageFailsOnlyItsOwnSend)
{
    xpctest::RunDirectory run;
    EchoService echo;
    auto client = XPCConnection::toService(service);
    client->resume();
    const auto sendAndWait = [&](const PropertyList& message) -> std::optional<PropertyList> {
        Events done;
        std::optional<PropertyList> answer;
        client->send(message, [&](PropertyList a) { answer = a; done.add(); }, [&] { done.add(); });
        EXPECT_TRUE(done.waitFor(1));
        return answer;
    };
    // The deepest request that can go; its echo, one level deeper, cannot come back.
    const auto encodes = [](int levels) {
        XPCFrame frame;
        frame.body = nested(levels);
        return frame.encoded().has_value();
    };
    int deepest = 1, tooDeep = 1024;
    ASSERT_TRUE(encodes(deepest));
    ASSERT_FALSE(encodes(tooDeep));
    while (tooDeep - deepest > 1) {
        const int middle = (deepest + tooDeep) / 2;
        (encodes(middle) ? deepest : tooDeep) = middle;
    }
    EXPECT_FALSE(sendAndWait(nested(deepest + 1))) << "too deep to send";
    EXPECT_EQ(echo->requests.count(), 0);
    EXPECT_FALSE(sendAndWait(nested(deepest))) << "read, but its reply is too deep to answer";
    EXPECT_TRUE(echo->requests.waitFor(1));
    const PropertyList small(PropertyList::Dictionary{{"still", "serving"}});
    EXPECT_EQ(sendAndWait(small), PropertyList(PropertyList::Dictionary{{"echo", small}}));
    EXPECT_TRUE(client->isValid());
    EXPECT_EQ(echo->interruptions.count(), 0);
    client->invalidate();
}

TEST(XPCConnectionTest, PeersKnowEachOthersCredentials)
{
    xpctest::RunDirectory run;
    EchoService echo;
    auto client = XPCConnection::toService(service);
    client->resume();
    Events replied;
    client->send(PropertyList::Dictionary{}, [&](PropertyList) { replied.add(); }, [&] { replied.add(); });
    ASSERT_TRUE(replied.waitFor(1));
    std::lock_guard lock(echo->mutex);
    ASSERT_EQ(echo->accepted.size(), 1u);
    for (const auto& connection : {client, echo->accepted[0]}) {
        auto token = connection->auditToken();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->pid, ::getpid());
        EXPECT_EQ(token->euid, ::geteuid());
        EXPECT_EQ(token->egid, ::getegid());
        EXPECT_GE(token->pidfd, 0);
        std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(token->pidfd));
        std::string text((std::istreambuf_iterator<char>(fdinfo)), {});
        EXPECT_NE(text.find("Pid:\t" + std::to_string(::getpid())), std::string::npos) << "a pidfd pinning the peer";
    }
    client->invalidate();
}

TEST(XPCConnectionTest, OnlyWaitingRequestsAreAnsweredAndMissingBodiesArriveAsNone)
{
    xpctest::RunDirectory run;
    EchoService echo;
    int fd = rawClient(run.socket(service));
    XPCFrame request;
    request.id = 7;
    request.wait = false;
    request.body = PropertyList::Dictionary{{"command", "x"}};
    auto bytes = *request.encoded();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_FALSE(readFrame(fd, 500)) << "no reply without wait";

    request.id = 8;
    request.wait = true;
    request.body.reset();
    bytes = *request.encoded();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    auto reply = readFrame(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 8);
    EXPECT_EQ(reply->kind, XPCFrame::Kind::reply);
    EXPECT_EQ(reply->body, PropertyList(PropertyList::Dictionary{}));
    std::lock_guard lock(echo->mutex);
    ASSERT_EQ(echo->received.size(), 2u);
    EXPECT_FALSE(echo->received[1].has_value());
    ::close(fd);
}

// Requests are numbered as they are read whole; a handler learns its own request's number,
// and requests written together are all read while the first is still handled.
TEST(XPCConnectionTest, RequestsAreNumberedAsTheyAreRead)
{
    xpctest::RunDirectory run;
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> handledAndRead;
        std::shared_ptr<XPCConnection> connection;
        Events requests;
    };
    auto seen = std::make_shared<Seen>();
    auto listener = XPCListener::forService(service);
    listener->setDelegate([seen](const std::shared_ptr<XPCConnection>& connection) {
        {
            std::lock_guard lock(seen->mutex);
            seen->connection = connection;
        }
        std::weak_ptr<XPCConnection> weak = connection;
        connection->setExportedHandler([seen, weak](std::optional<PropertyList>, XPCConnection::ReplyBlock reply) {
            auto self = weak.lock();
            if (!self) return;
            // The first waits for the other two to be read behind it.
            for (int i = 0; i < 200 && self->requestsRead() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            {
                std::lock_guard lock(seen->mutex);
                seen->handledAndRead.emplace_back(self->requestBeingHandled(), self->requestsRead());
            }
            seen->requests.add();
            reply(PropertyList::Dictionary{});
        });
        connection->resume();
        return true;
    });
    listener->resume();
    int fd = rawClient(run.socket(service));
    Data burst;
    for (std::int64_t id : {1, 2, 3}) {
        XPCFrame request;
        request.id = id;
        request.wait = true;
        request.body = PropertyList::Dictionary{{"command", "x"}};
        auto bytes = *request.encoded();
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(::send(fd, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(seen->requests.waitFor(3));
    {
        std::lock_guard lock(seen->mutex);
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{1, 3}, {2, 3}, {3, 3}};
        EXPECT_EQ(seen->handledAndRead, expected);
        ASSERT_TRUE(seen->connection);
    }
    // Once the last handler has returned.
    for (int i = 0; i < 100 && seen->connection->requestBeingHandled() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen->connection->requestBeingHandled(), 0u) << "no request is handled now";
    seen->connection->invalidate();
    ::close(fd);
    listener->invalidate();
}

TEST(XPCConnectionTest, BrokenStreamsEndTheConnection)
{
    struct Case {
        const char* name;
        Data bytes;
    };
    auto payload = [](const std::string& text) {
        Data out{0, 0, 0, static_cast<std::uint8_t>(text.size())};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    const Case cases[] = {
        {"length beyond the limit", {0x7f, 0xff, 0xff, 0xff}},
        {"no property list", payload("garbage")},
        {"no id", payload("<plist><dict><key>kind</key><string>request</string></dict></plist>")},
        {"unknown kind", payload("<plist><dict><key>id</key><integer>1</integer><key>kind</key><string>x</string></dict></plist>")},
        // Frames are XML: a binary property list (this one a well-formed request) is none.
        {"binary property list", hexBytes("0000005062706c6973743030d301020304050654626f6479526964546b696e6452000112055772657175657374"
                                          "080f14171c1f210000000000000101000000000000000700000000000000000000000000000029")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xpctest::RunDirectory run;
        EchoService echo;
        int fd = rawClient(run.socket(service));
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(streamEnds(fd));
        EXPECT_TRUE(echo->interruptions.waitFor(1));
        EXPECT_TRUE(echo->invalidations.waitFor(1));
        EXPECT_EQ(echo->requests.count(), 0);
        ::close(fd);
    }
}

TEST(XPCConnectionTest, EndingEitherSideReportsOnceAndFailsPendingReplies)
{
    xpctest::RunDirectory run;
    EchoService echo;
    auto client = XPCConnection::toService(service);
    Events clientInterrupted, clientInvalidated, failed;
    client->setInterruptionHandler([&] { clientInterrupted.add(); });
    client->setInvalidationHandler([&] { clientInvalidated.add(); });
    client->resume();
    Events replied;
    client->send(PropertyList::Dictionary{}, [&](PropertyList) { replied.add(); }, [&] { replied.add(); });
    ASSERT_TRUE(replied.waitFor(1));

    // The server ends it: to the client that is an interruption, then invalidation.
    {
        std::lock_guard lock(echo->mutex);
        echo->accepted[0]->invalidate();
        echo->accepted[0]->invalidate();
    }
    EXPECT_TRUE(clientInterrupted.waitFor(1));
    EXPECT_TRUE(clientInvalidated.waitFor(1));
    EXPECT_TRUE(echo->invalidations.waitFor(1));
    client->send(PropertyList::Dictionary{}, [&](PropertyList) {}, [&] { failed.add(); });
    EXPECT_TRUE(failed.waitFor(1)) << "an invalid connection fails new requests";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(clientInterrupted.count(), 1);
    EXPECT_EQ(clientInvalidated.count(), 1);
    EXPECT_EQ(echo->interruptions.count(), 0) << "its own invalidation is no interruption";
}

TEST(XPCConnectionTest, WhatWasSentBeforeAnInvalidationStillArrives)
{
    xpctest::RunDirectory run;
    EchoService echo;
    // A race by nature: repeated so that a close that overtakes the last frames shows.
    for (int round = 0; round < 20; ++round) {
        auto client = XPCConnection::toService(service);
        std::mutex mutex;
        std::vector<std::int64_t> received;
        Events invalidated;
        client->setExportedHandler([&](std::optional<PropertyList> message, XPCConnection::ReplyBlock) {
            const PropertyList* n = message ? message->find("n") : nullptr;
            std::lock_guard lock(mutex);
            if (n && n->asInt64()) received.push_back(*n->asInt64());
        });
        client->setInvalidationHandler([&] { invalidated.add(); });
        client->resume();
        Events replied;
        client->send(PropertyList::Dictionary{}, [&](PropertyList) { replied.add(); }, [&] { replied.add(); });
        ASSERT_TRUE(replied.waitFor(1));

        std::shared_ptr<XPCConnection> server;
        {
            std::lock_guard lock(echo->mutex);
            server = echo->accepted.back();
        }
        for (std::int64_t n = 1; n <= 3; ++n) server->send(PropertyList::Dictionary{{"n", PropertyList(n)}}, nullptr, [] {});
        server->invalidate();
        ASSERT_TRUE(invalidated.waitFor(1));
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, (std::vector<std::int64_t>{1, 2, 3})) << "round " << round;
    }
}

TEST(XPCConnectionTest, RefusedPeerAndAbsentServiceFailRequests)
{
    xpctest::RunDirectory run;
    EchoService echo;
    echo->acceptPeers = false;
    for (const char* name : {service.c_str(), "com.corvantis.test.absent", "../escape", ""}) {
        SCOPED_TRACE(name);
        auto client = XPCConnection::toService(name);
        Events invalidated, failed;
        client->setInvalidationHandler([&] { invalidated.add(); });
        client->resume();
        client->send(PropertyList::Dictionary{}, [&](PropertyList) {}, [&] { failed.add(); });
        EXPECT_TRUE(failed.waitFor(1));
        EXPECT_TRUE(invalidated.waitFor(1));
    }
}

TEST(XPCListenerTest, SocketFileIsOursWhileListening)
{
    xpctest::RunDirectory run;
    auto path = run.socket(service);
    {
        // A socket left behind by an ended listener is replaced.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    auto first = XPCListener::forService(service);
    first->resume();
    EXPECT_TRUE(first->isListening());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    auto second = XPCListener::forService(service);
    second->resume();
    EXPECT_FALSE(second->isListening()) << "a live service is not taken over";

    first->invalidate();
    for (int i = 0; i < 100 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(path));

    std::ofstream(run.socket("com.corvantis.test.file")) << "not a socket";
    auto third = XPCListener::forService("com.corvantis.test.file");
    third->resume();
    EXPECT_FALSE(third->isListening());
    EXPECT_TRUE(std::filesystem::is_regular_file(run.socket("com.corvantis.test.file")));
}

// Run as a child of ActivatedListenerServesThePassedSocket: serves one echo on the socket it
// was handed, then ends its listener, which must leave the socket file to its owner.
TEST(XPCListenerTest, ActivatedChild)
{
    if (!std::getenv("TAMBERLYN_TEST_ACTIVATED_CHILD")) GTEST_SKIP() << "runs only as the activated child";
    EchoService echo;
    ASSERT_TRUE(echo.listener->isListening());
    auto client = XPCConnection::toService(service);
    client->resume();
    Events replied;
    std::optional<PropertyList> reply;
    client->send(PropertyList::Dictionary{{"n", 7}}, [&](PropertyList answer) { reply = answer; replied.add(); },
                 [&] { replied.add(); });
    ASSERT_TRUE(replied.waitFor(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, PropertyList(PropertyList::Dictionary{{"echo", PropertyList::Dictionary{{"n", 7}}}}));
    client->invalidate();
    echo.listener->invalidate();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(std::filesystem::exists(std::getenv("TAMBERLYN_TEST_SOCKET_PATH")));
}

TEST(XPCListenerTest, ActivatedListenerServesThePassedSocket)
{
    if (std::getenv("TAMBERLYN_TEST_ACTIVATED_CHILD")) GTEST_SKIP();
    xpctest::RunDirectory run;
    auto path = run.socket(service);
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);

    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe work between fork and exec, apart from the environment.
        if (::dup2(listening, 3) != 3) ::_exit(120);
        std::string pid = std::to_string(::getpid());
        ::setenv("LISTEN_PID", pid.c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_FDNAMES", service.c_str(), 1);
        ::setenv("TAMBERLYN_TEST_ACTIVATED_CHILD", "1", 1);
        ::setenv("TAMBERLYN_TEST_SOCKET_PATH", path.c_str(), 1);
        const char* argv[] = {self.c_str(), "--gtest_filter=XPCListenerTest.ActivatedChild", nullptr};
        ::execv(self.c_str(), const_cast<char* const*>(argv));
        ::_exit(121);
    }
    ::close(listening);
    int status = -1;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 199) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the activated child did not finish";
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_TRUE(std::filesystem::exists(path)) << "the passed socket's file belongs to whoever passed it";
}

} // namespace
