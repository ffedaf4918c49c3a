// Password items against a real gnome-keyring on a private session bus.

#include "platform/security/SecItem.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <thread>

namespace platform {
namespace {

using test::CapturedStandardError;
using test::SecretServiceSession;

// The secrets the tests store; none of them may appear in a log.
const std::string firstSecret = "first-Secret-7f3a";
// Differs from the first secret so that a read shows which write took effect.
const std::string secondSecret = "second-Secret-91bc";
// Stored through secret-tool rather than SecItem, so reading it back shows that the value came
// from the other program.
const std::string toolSecret = "tool-Secret-4d2e";

// Copies the characters only, without a terminating zero, so comparisons with data read back are
// exact.
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// The defaults name one item, so tests that need a second one change just the service or the
// account.
SecItem::Query genericItem(const std::string& service = "Tamberlyn/3/ovpn", const std::string& account = "password")
{
    SecItem::Query q;
    q.itemClass = SecItem::Class::genericPassword;
    q.service = service;
    q.account = account;
    return q;
}

// Pass std::nullopt as the account to search by server, protocol and port alone, the way a caller
// does who does not know the login yet.
SecItem::Query internetItem(SecItem::Protocol protocol = SecItem::Protocol::httpProxy, std::int64_t port = 8080,
                            std::optional<std::string> account = "alice")
{
    SecItem::Query q;
    q.itemClass = SecItem::Class::internetPassword;
    q.server = "proxy.example.test";
    q.protocol = protocol;
    q.port = port;
    q.account = std::move(account);
    return q;
}

// Takes the query by value, so shared ones such as those in classCases stay without data and can
// still serve for searching.
SecItem::Query withData(SecItem::Query q, const Data& data)
{
    q.valueData = data;
    return q;
}

// Gives std::nullopt for a failed call and an empty Data for an item that holds no bytes; the two
// must not be confused. Pass status to learn why a read failed.
std::optional<Data> readData(SecItem::Query q, OSStatus* status = nullptr)
{
    q.returnData = true;
    SecItem::Result result;
    OSStatus s = SecItem::copyMatching(q, &result);
    if (status)
        *status = s;
    return s == errSecSuccess ? result.data : std::nullopt;
}

// How many items of the keyring carry these attributes, whatever their schema.
int countItems(const SecItem::Query& q)
{
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    // No test expects -1, so a service that cannot be reached shows as a failure and not as an
    // empty keyring.
    if (!service)
        return -1;
    // Made without destroy functions, the table only borrows its keys and values. The strings in q
    // and the port text below have to live until the search is over.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    // Attributes are stored as text, so the port is searched for by its decimal digits.
    std::string port = q.port ? std::to_string(*q.port) : "";
    if (q.service)
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(q.service->c_str()));
    if (q.server)
        g_hash_table_insert(attributes, const_cast<char*>("server"), const_cast<char*>(q.server->c_str()));
    if (q.port)
        g_hash_table_insert(attributes, const_cast<char*>("port"), const_cast<char*>(port.c_str()));
    // The account is not among the attributes, so items that differ only in it are all counted. An
    // update that left the old item beside the new one would give 2. Without SECRET_SEARCH_ALL the
    // search would stop at the first match.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    int count = static_cast<int>(g_list_length(items));
    // The list owns a reference to each item, which is dropped together with the links.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return count;
}

// Runs a shell command line with the session's environment; its standard output.
std::string run(const std::string& command, const std::string& input = "")
{
    std::string out;
    // popen gives a pipe in one direction only. With input the command reads it and its output is
    // not captured, so the result is then empty.
    if (input.empty()) {
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[256];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        // Waits for the command to end, as the other branch does, so its effect on the keyring is
        // complete when run returns.
        if (pipe)
            ::pclose(pipe);
    } else {
        FILE* pipe = ::popen(command.c_str(), "w");
        if (pipe) {
            std::fwrite(input.data(), 1, input.size(), pipe);
            ::pclose(pipe);
        }
    }
    return out;
}

// Gives each test a fresh bus and keyring and captures standard error from then on, so that
// TearDown can search both our log and the daemons' for secrets.
class SecItemPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = SecretServiceSession::missingProgram(true))
            GTEST_SKIP() << *missing;
        session_ = std::make_unique<SecretServiceSession>(true);
        ASSERT_TRUE(session_->ready()) << session_->daemonLog();
        // Made after the session, because its file lies in the session's folder.
        log_ = std::make_unique<CapturedStandardError>(session_->folder() / "stderr.log");
    }

    void TearDown() override
    {
        // A skipped SetUp leaves no session, but TearDown still runs.
        if (!session_)
            return;
        // No secret reaches our log or the daemons'.
        std::string logs = log_->text() + session_->daemonLog();
        for (const auto& secret : {firstSecret, secondSecret, toolSecret, std::string(SecretServiceSession::keyringPassword)})
            EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret was logged";
        // The log file is in the session's folder, so the capture is given up before the session.
        log_.reset();
        session_.reset();
    }

    // Locks the default collection; a prompt to unlock it cannot be shown on this bus, so the
    // keyring dismisses it as a refused prompt.
    void lockDefaultCollection()
    {
        // Loads the collections as well, since what is locked below is a collection object and not
        // an item.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
        ASSERT_NE(collection, nullptr);
        GList* objects = g_list_append(nullptr, collection);
        // Returns the number of objects locked. Anything but 1 means the collection is still open,
        // and the tests that follow would prove nothing.
        EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
        // Frees the links only; the list never took a reference to the collection, which is
        // released on its own.
        g_list_free(objects);
        g_object_unref(collection);
        g_object_unref(service);
    }

    std::unique_ptr<SecretServiceSession> session_;
    std::unique_ptr<CapturedStandardError> log_;
};

// One item of a password class, with a name for the trace of a failing test.
struct ClassCase {
    const char* name;
    SecItem::Query item;
};

// Holds no data, so the entries serve as they are for searching and removing, and through withData
// for adding.
const ClassCase classCases[] = {
    {"generic", genericItem()},
    {"internet", internetItem()},
};

TEST_F(SecItemPasswordTest, AddReadExistsUpdateDeleteForBothClasses)
{
    for (const auto& c : classCases) {
        SCOPED_TRACE(c.name);
        // Shows that the item is absent at the start, so the add that follows cannot owe its
        // result to something left behind.
        EXPECT_EQ(SecItem::copyMatching(c.item, nullptr), errSecItemNotFound);
        ASSERT_EQ(SecItem::add(withData(c.item, bytes(firstSecret))), errSecSuccess);
        // The refused add must not overwrite either: the read two lines on still gives the first
        // secret.
        EXPECT_EQ(SecItem::add(withData(c.item, bytes(secondSecret))), errSecDuplicateItem);
        EXPECT_EQ(SecItem::copyMatching(c.item, nullptr), errSecSuccess);
        EXPECT_EQ(readData(c.item), bytes(firstSecret));

        SecItem::Changes changes;
        changes.valueData = bytes(secondSecret);
        EXPECT_EQ(SecItem::update(c.item, changes), errSecSuccess);
        EXPECT_EQ(readData(c.item), bytes(secondSecret));
        // One item proves that update replaced the secret in place instead of storing a second
        // item beside it.
        EXPECT_EQ(countItems(c.item), 1);

        EXPECT_EQ(SecItem::remove(c.item), errSecSuccess);
        // Counted through libsecret directly, so the removal is confirmed by something other than
        // SecItem's own search.
        EXPECT_EQ(countItems(c.item), 0);
        EXPECT_EQ(SecItem::copyMatching(c.item, nullptr), errSecItemNotFound);
        EXPECT_EQ(SecItem::remove(c.item), errSecItemNotFound);
        // An update must not create the item it fails to find.
        EXPECT_EQ(SecItem::update(c.item, changes), errSecItemNotFound);
    }
}

TEST_F(SecItemPasswordTest, CallsRunOnTheCallersThreadWithNoMainLoopRunning)
{
    // As on the keychain queue: a worker thread, and nobody iterating the main context.
    OSStatus added = 1;
    std::optional<Data> read;
    std::thread worker([&] {
        added = SecItem::add(withData(genericItem(), bytes(firstSecret)));
        read = readData(genericItem());
    });
    // The join also makes the worker's writes to added and read visible here, so they may be read
    // without a lock.
    worker.join();
    EXPECT_EQ(added, errSecSuccess);
    EXPECT_EQ(read, bytes(firstSecret));
}

TEST_F(SecItemPasswordTest, InternetItemIsReadWithItsAccountAndUpdatedInPlace)
{
    ASSERT_EQ(SecItem::add(withData(internetItem(), bytes(firstSecret))), errSecSuccess);

    // Found by server, protocol and port alone; the account comes back as an attribute.
    SecItem::Query search = internetItem(SecItem::Protocol::httpProxy, 8080, std::nullopt);
    search.returnAttributes = true;
    search.returnData = true;
    SecItem::Result found;
    ASSERT_EQ(SecItem::copyMatching(search, &found), errSecSuccess);
    // The attributes are optional and are dereferenced next, so their absence has to end the test.
    ASSERT_TRUE(found.attributes);
    EXPECT_EQ(found.attributes->account, "alice");
    EXPECT_EQ(found.attributes->protocol, SecItem::Protocol::httpProxy);
    EXPECT_EQ(found.attributes->port, 8080);
    EXPECT_EQ(found.data, bytes(firstSecret));

    // Changes account and secret in one call, through a query that does not name the old account.
    SecItem::Changes changes;
    changes.account = "bob";
    changes.valueData = bytes(secondSecret);
    // The flags ask for results, which an update does not give, so they are off for the update and
    // on again for the read after it.
    search.returnAttributes = search.returnData = false;
    ASSERT_EQ(SecItem::update(search, changes), errSecSuccess);
    search.returnAttributes = search.returnData = true;
    ASSERT_EQ(SecItem::copyMatching(search, &found), errSecSuccess);
    EXPECT_EQ(found.attributes->account, "bob");
    EXPECT_EQ(found.data, bytes(secondSecret));
    // The count goes by server and port alone, so an item left under "alice" would be counted too
    // and make it 2.
    EXPECT_EQ(countItems(search), 1);
}

TEST_F(SecItemPasswordTest, ProxyItemIsFoundOnlyForItsProtocolAndPort)
{
    ASSERT_EQ(SecItem::add(withData(internetItem(SecItem::Protocol::httpProxy, 8080), bytes(firstSecret))), errSecSuccess);
    // Each row after the first differs from the stored item in one attribute. Port 80 is the start
    // of the text "8080", so it would show a match on part of the value.
    struct {
        SecItem::Protocol protocol;
        std::int64_t port;
        OSStatus expected;
    } cases[] = {
        {SecItem::Protocol::httpProxy, 8080, errSecSuccess},
        {SecItem::Protocol::socks, 8080, errSecItemNotFound},
        {SecItem::Protocol::httpsProxy, 8080, errSecItemNotFound},
        {SecItem::Protocol::httpProxy, 8081, errSecItemNotFound},
        {SecItem::Protocol::httpProxy, 80, errSecItemNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(SecItem::protocolCode(c.protocol)) + ":" + std::to_string(c.port));
        EXPECT_EQ(SecItem::copyMatching(internetItem(c.protocol, c.port, std::nullopt), nullptr), c.expected);
    }
    // A SOCKS login of the same host and port is another item.
    EXPECT_EQ(SecItem::add(withData(internetItem(SecItem::Protocol::socks, 8080), bytes(secondSecret))), errSecSuccess);
    // Neither search names an account, so only the protocol tells the two items apart, and each
    // must give its own secret.
    EXPECT_EQ(readData(internetItem(SecItem::Protocol::httpProxy, 8080, std::nullopt)), bytes(firstSecret));
    EXPECT_EQ(readData(internetItem(SecItem::Protocol::socks, 8080, std::nullopt)), bytes(secondSecret));
}

TEST_F(SecItemPasswordTest, ItemsAreSharedWithSecretTool)
{
    if (!test::findProgram("secret-tool"))
        GTEST_SKIP() << "secret-tool is not installed";
    ASSERT_EQ(SecItem::add(withData(genericItem(), bytes(firstSecret))), errSecSuccess);
    // The comparison is exact: with its output going to a pipe, secret-tool adds no newline after
    // the secret.
    EXPECT_EQ(run("secret-tool lookup service Tamberlyn/3/ovpn account password"), firstSecret);

    // Now the other way round: the tool stores under the same attribute names and SecItem has to
    // find the item. The secret is sent without a newline, because the read below expects exactly
    // these bytes.
    run("secret-tool store --label=other service Tamberlyn/9/ovpn account username", toolSecret);
    EXPECT_EQ(readData(genericItem("Tamberlyn/9/ovpn", "username")), bytes(toolSecret));
    // Updating the tool's item keeps it the only one.
    SecItem::Changes changes;
    changes.valueData = bytes(secondSecret);
    EXPECT_EQ(SecItem::update(genericItem("Tamberlyn/9/ovpn", "username"), changes), errSecSuccess);
    // The tool sees the new secret, so the update reached the item that it had stored itself.
    EXPECT_EQ(run("secret-tool lookup service Tamberlyn/9/ovpn account username"), secondSecret);
    EXPECT_EQ(countItems(genericItem("Tamberlyn/9/ovpn", "username")), 1);
}

TEST_F(SecItemPasswordTest, ItemLabelIsItsServiceOrServer)
{
    ASSERT_EQ(SecItem::add(withData(genericItem(), bytes(firstSecret))), errSecSuccess);
    ASSERT_EQ(SecItem::add(withData(internetItem(), bytes(secondSecret))), errSecSuccess);
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    // An empty table sets no condition, so the search returns everything in the keyring.
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_service_search_sync(service, nullptr, none, SECRET_SEARCH_ALL, nullptr, nullptr);
    std::vector<std::string> labels;
    for (GList* l = items; l; l = l->next) {
        // The label is a copy that belongs to the caller; the vector takes its own copy before it
        // is freed.
        gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
        labels.emplace_back(label);
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(none);
    g_object_unref(service);
    // The search promises no order. In byte order 'T' comes before 'p', hence the order of the
    // expected list.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Tamberlyn/3/ovpn", "proxy.example.test"}));
}

TEST_F(SecItemPasswordTest, DataThatIsNotTextReadsBackAsBytes)
{
    // Not valid UTF-8: 0xff never occurs in it, and the final 0xc3 starts a sequence that is not
    // finished. The zero in the middle would cut the value to two bytes if it were ever handled as
    // a C string.
    const Data binary{0xff, 0xfe, 0x00, 0x41, 0xc3};
    ASSERT_EQ(SecItem::add(withData(genericItem(), binary)), errSecSuccess);
    EXPECT_EQ(readData(genericItem()), binary);
    const Data empty;
    ASSERT_EQ(SecItem::add(withData(genericItem("Tamberlyn/4/ovpn"), empty)), errSecSuccess);
    // An item without bytes reads back as empty Data, which differs from the std::nullopt of a
    // failed read.
    EXPECT_EQ(readData(genericItem("Tamberlyn/4/ovpn")), empty);
}

TEST_F(SecItemPasswordTest, QueriesThatNameNoItemAreRefused)
{
    // Each query below starts from a complete one and loses or gains a single attribute, so that
    // attribute is the reason for the refusal.
    SecItem::Query noService = genericItem();
    noService.service.reset();
    SecItem::Query noServer = internetItem();
    noServer.server.reset();
    SecItem::Query mixed = genericItem();
    mixed.server = "host";
    // The length is given because the literal has a zero inside: 11 characters, the zero and 'x'
    // make 13. Passed on as a C string it would shrink to "Tamberlyn/3" and name another item.
    SecItem::Query nul = genericItem(std::string("Tamberlyn/3\0x", 13));
    SecItem::Query noPort = internetItem();
    noPort.port.reset();
    struct {
        const char* name;
        SecItem::Query query;
        // Set for queries that lack something only add needs, such as the data; the other calls
        // are not tried with them.
        bool forAddOnly;
    } cases[] = {
        {"generic without service", noService, false},
        {"internet without server", noServer, false},
        {"generic with a server", mixed, false},
        {"attribute with NUL", nul, false},
        {"generic without data", genericItem(), true},
        {"internet without port", withData(noPort, bytes(firstSecret)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other rows are given data here, so that a missing secret cannot be what add objects
        // to.
        EXPECT_EQ(SecItem::add(c.forAddOnly ? c.query : withData(c.query, bytes(firstSecret))), errSecParam);
        if (c.forAddOnly)
            continue;
        EXPECT_EQ(SecItem::copyMatching(c.query, nullptr), errSecParam);
        EXPECT_EQ(SecItem::remove(c.query), errSecParam);
        // The keyring is empty, so errSecParam and not errSecItemNotFound shows that the query is
        // refused before any search.
        EXPECT_EQ(SecItem::update(c.query, {}), errSecParam);
    }
    // A generic item is named by its service and account, and its account cannot be changed by an
    // update; only internet items allow that.
    SecItem::Changes accountOfGeneric;
    accountOfGeneric.account = "x";
    EXPECT_EQ(SecItem::update(genericItem(), accountOfGeneric), errSecParam);
}

TEST_F(SecItemPasswordTest, LockedCollectionWithRefusedPromptIsInteractionNotAllowed)
{
    // Stored while the collection is still open, so the refusals below concern an item that does
    // exist.
    ASSERT_EQ(SecItem::add(withData(genericItem(), bytes(firstSecret))), errSecSuccess);
    lockDefaultCollection();
    // The user says no to the unlock prompt; and with no prompter at all the keyring dismisses
    // the prompt itself.
    for (bool withPrompter : {true, false}) {
        SCOPED_TRACE(withPrompter ? "refusing prompter" : "no prompter");
        // Lives for one pass of the loop, so the refusing prompter is gone before the pass that is
        // to run without any.
        std::optional<test::RefusingPrompter> prompter;
        if (withPrompter) {
            prompter.emplace(session_->address());
            ASSERT_TRUE(prompter->ready());
        }
        SecItem::Changes changes;
        changes.valueData = bytes(secondSecret);
        // Starts as success, so a read that never set it would fail the check below.
        OSStatus status = 0;
        EXPECT_EQ(readData(genericItem(), &status), std::nullopt);
        EXPECT_EQ(status, errSecInteractionNotAllowed);
        EXPECT_EQ(SecItem::copyMatching(genericItem(), nullptr), errSecInteractionNotAllowed);
        EXPECT_EQ(SecItem::update(genericItem(), changes), errSecInteractionNotAllowed);
        EXPECT_EQ(SecItem::remove(genericItem()), errSecInteractionNotAllowed);
        // Adding is refused for a new item and for one that exists. The second does not report
        // errSecDuplicateItem while the collection is locked.
        EXPECT_EQ(SecItem::add(withData(genericItem("Tamberlyn/5/ovpn"), bytes(secondSecret))), errSecInteractionNotAllowed);
        EXPECT_EQ(SecItem::add(withData(genericItem(), bytes(secondSecret))), errSecInteractionNotAllowed);
        if (prompter) {
            // Six calls were made above: a read, a search, an update, a removal and two adds. Each
            // must have asked the user at least once; more prompts than that are allowed.
            EXPECT_GE(prompter->promptsRefused(), 6);
        }
    }
}

TEST(SecItemWithoutSecretService, EveryCallIsNotAvailableAndNothingIsWritten)
{
    if (auto missing = SecretServiceSession::missingProgram(false))
        GTEST_SKIP() << *missing;
    SecretServiceSession session(false);
    ASSERT_TRUE(session.ready()) << session.daemonLog();
    // Outlives the block below, so the text can be examined after the capture has ended.
    std::string logged;
    {
        CapturedStandardError log(session.folder() / "stderr.log");
        // Five calls for each of two classes, ten in all, which is what makes a single log line
        // worth checking for.
        for (const auto& c : classCases) {
            SCOPED_TRACE(c.name);
            SecItem::Changes changes;
            changes.valueData = bytes(secondSecret);
            EXPECT_EQ(SecItem::add(withData(c.item, bytes(firstSecret))), errSecNotAvailable);
            EXPECT_EQ(readData(c.item), std::nullopt);
            EXPECT_EQ(SecItem::copyMatching(c.item, nullptr), errSecNotAvailable);
            EXPECT_EQ(SecItem::update(c.item, changes), errSecNotAvailable);
            EXPECT_EQ(SecItem::remove(c.item), errSecNotAvailable);
        }
        logged = log.text();
    }
    // With no keyring to write to, secrets must not end up in some file instead.
    EXPECT_TRUE(session.filesUnderHome().empty());
    // One line for the whole run, naming neither items nor secrets.
    auto first = logged.find("no Secret Service");
    // Has to stop the test: npos + 1 is 0, and the next search would then start over from the
    // beginning.
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find("no Secret Service", first + 1), std::string::npos) << logged;
    for (const auto& text : {firstSecret, secondSecret, std::string("Tamberlyn/3"), std::string("proxy.example")})
        EXPECT_EQ(logged.find(text), std::string::npos) << logged;
}

TEST(SecItemWithoutSecretService, NoSessionBusAtAllIsNotAvailable)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be an array that can be
    // changed.
    char pattern[] = "/tmp/secitem-nobus.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path folder(pattern);
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // set. An unset variable is remembered as std::nullopt, so that it can be unset again.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    // The address now points to a socket that does not exist in a folder that does, so connecting
    // fails at once.
    for (const auto& c : classCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecItem::add(withData(c.item, bytes(firstSecret))), errSecNotAvailable);
        EXPECT_EQ(SecItem::copyMatching(c.item, nullptr), errSecNotAvailable);
        EXPECT_EQ(SecItem::remove(c.item), errSecNotAvailable);
    }
    // Later tests run in this same process and need the environment as it was.
    if (saved)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No call may have created anything at the path of the missing socket.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

// On a display without a session bus, GIO would have dbus-launch start a bus (and with it a
// keyring) that outlives the program. A lookup must start nothing: the keychain is absent. The
// dbus-launch here only records that it was asked; the calls run in a child of their own,
// whose environment and bus connections are its alone.
TEST(SecItemWithoutSecretService, NoSessionBusStartsNoBusAndNoKeyring)
{
    char pattern[] = "/tmp/secitem-nolaunch.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder(pattern);
    // An empty runtime folder holds no bus socket, so GIO cannot find the bus of the user who runs
    // the tests. The record exists only once the script below has been run.
    const std::filesystem::path record = folder / "launched", runtime = folder / "runtime";
    std::filesystem::create_directory(runtime);
    {
        // The block closes the file before anything could run it, so the script is complete and no
        // longer open for writing.
        std::ofstream tool(folder / "dbus-launch");
        // The path of the record is put in now, while $0 and $* are left for the shell to fill in
        // when the script runs. It exits with 1, so it never offers a bus.
        tool << "#!/bin/sh\necho \"$0 $*\" >> " << record.string() << "\nexit 1\n";
    }
    // Without the execute bit a search along PATH would pass this file over, and the test would
    // pass for the wrong reason.
    std::filesystem::permissions(folder / "dbus-launch", std::filesystem::perms(0755));
    // The empty string stands for a variable that is not set; "autolaunch:" asks for the launch
    // outright. Neither may lead to one.
    for (const char* address : {"", "autolaunch:"}) {
        SCOPED_TRACE(std::string("DBUS_SESSION_BUS_ADDRESS=") + address);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child sets a display, the empty runtime folder and a PATH with the script's folder
        // first, so that a launch would be possible and would be recorded. None of this reaches
        // the parent.
        if (child == 0) {
            if (*address)
                ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
            else
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::setenv("DISPLAY", ":97", 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
            // Expectations that fail in the child would not count in the parent, so failures are
            // added up and handed over as the exit code, from 0 to 4 for two calls on each of two
            // classes.
            int failures = 0;
            for (const auto& c : classCases) {
                failures += SecItem::add(withData(c.item, bytes(firstSecret))) != errSecNotAvailable;
                failures += SecItem::copyMatching(c.item, nullptr) != errSecNotAvailable;
            }
            ::_exit(failures);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WIFEXITED is checked first because a child ended by a signal has no exit code to look
        // at.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every call is errSecNotAvailable";
        EXPECT_FALSE(std::filesystem::exists(record)) << "dbus-launch was run";
        // Clears the record, if there is one, so that a launch in the first round is not blamed on
        // the second.
        std::filesystem::remove(record);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace platform
