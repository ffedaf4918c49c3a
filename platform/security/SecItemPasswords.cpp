// Password items in the Secret Service. libsecret's synchronous calls iterate a main context of
// their own, never the main queue's; they block until the service (and any prompt it shows)
// answers, which is why callers keep them on the keychain queue.

#include "platform/security/SecItemPasswords.hpp"

#include "platform/security/SecItemIdentity.hpp"
#include "platform/security/SystemLog.hpp"

// The path-level calls tell locked from unlocked matches as the service reports them.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace platform::detail {

namespace {

const SecretSchema* genericSchema()
{
    // Items other programs stored under the same attributes (secret-tool, an earlier
    // installation) are ours too, so the schema name is not matched.
    static const SecretSchema schema = {
        "com.corvantis.Tamberlyn.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

const SecretSchema* internetSchema()
{
    static const SecretSchema schema = {
        "com.corvantis.Tamberlyn.InternetPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

const SecretSchema* identitySchema()
{
    // The name is matched: a listing names no attribute and must not reach other items.
    static const SecretSchema schema = {
        "com.corvantis.Tamberlyn.Identity",
        SECRET_SCHEMA_NONE,
        {
            {"sha256", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"chain", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

const SecretSchema* schemaOf(SecItem::Class itemClass)
{
    switch (itemClass) {
    case SecItem::Class::genericPassword:
        return genericSchema();
    case SecItem::Class::identity:
        return identitySchema();
    default:
        return internetSchema();
    }
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableFree>;

struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;

struct ObjectFree {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using Service = std::unique_ptr<SecretService, ObjectFree>;

// A list of items, each owned by the list.
class Items {
public:
    explicit Items(GList* list) : list_(list) {}
    ~Items() { g_list_free_full(list_, g_object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    GList* list() const { return list_; }
    bool empty() const { return list_ == nullptr; }
    SecretItem* first() const { return list_ ? SECRET_ITEM(list_->data) : nullptr; }

private:
    GList* list_;
};

Table newTable()
{
    return Table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* name, const std::string& value)
{
    g_hash_table_replace(table, g_strdup(name), g_strdup(value.c_str()));
}

std::optional<std::string> get(GHashTable* table, const char* name)
{
    auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Attributes with an embedded NUL cannot be stored or matched faithfully.
bool storable(const std::optional<std::string>& text)
{
    return !text || text->find('\0') == std::string::npos;
}

Table attributesOf(const SecItem::Query& query)
{
    auto table = newTable();
    if (query.itemClass == SecItem::Class::identity) {
        if (query.certificateHash)
            put(table.get(), "sha256", *query.certificateHash);
        else if (query.persistentRef)
            put(table.get(), "sha256", std::string(query.persistentRef->begin(), query.persistentRef->end()));
        return table;
    }
    if (query.itemClass == SecItem::Class::genericPassword) {
        if (query.service)
            put(table.get(), "service", *query.service);
    } else {
        if (query.server)
            put(table.get(), "server", *query.server);
        if (query.protocol)
            put(table.get(), "protocol", SecItem::protocolCode(*query.protocol));
        if (query.port)
            put(table.get(), "port", std::to_string(*query.port));
    }
    if (query.account)
        put(table.get(), "account", *query.account);
    return table;
}

// Which failures mean that there is no usable Secret Service, as opposed to a refusal.
// (D-Bus errors: no daemon, no bus, or a daemon that came back and knows nothing of our session.)
bool meansNotAvailable(const GError* error)
{
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return false;
    return error->domain != SECRET_ERROR;
}

OSStatus statusOf(const GError* error)
{
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return errSecInteractionNotAllowed;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return errSecInteractionNotAllowed;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        return errSecItemNotFound;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_ALREADY_EXISTS)
        return errSecDuplicateItem;
    return errSecNotAvailable;
}

std::atomic<bool> unavailableLogged{false};

void noteUnavailable()
{
    // Once per run; the error text may name items, so it is not repeated here.
    if (!unavailableLogged.exchange(true))
        systemLog("Keychain: no Secret Service on the session bus; passwords are neither read nor stored");
}

// The failure's status. A service that is gone is forgotten, so that the next call connects
// afresh (to a daemon that was started since, for instance).
OSStatus fail(GError* raw)
{
    Error error(raw);
    if (meansNotAvailable(error.get())) {
        secret_service_disconnect();
        noteUnavailable();
        return errSecNotAvailable;
    }
    return statusOf(error.get());
}

// A session bus that runs already: the address given, or the runtime folder's socket. Without
// one GIO would autolaunch a bus (dbus-launch, then a keyring activated on it), which would
// outlive the program; then the keychain is absent instead.
bool sessionBusExists()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string_view(address).find("autolaunch:") == std::string_view::npos;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Service connect(OSStatus* status)
{
    if (!sessionBusExists()) {
        noteUnavailable();
        *status = errSecNotAvailable;
        return nullptr;
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        if (error) {
            *status = fail(error);
        } else {
            noteUnavailable();
            *status = errSecNotAvailable;
        }
        return nullptr;
    }
    *status = errSecSuccess;
    return Service(service);
}

struct PathsFree {
    void operator()(gchar** p) const { g_strfreev(p); }
};
using Paths = std::unique_ptr<gchar*, PathsFree>;

// Items matching the query (the first only unless `all`), unlocked through the service's prompt
// where needed. A matching item that stays locked (the prompt was refused) makes the whole
// search a refusal.
OSStatus search(SecretService* service, const SecItem::Query& query, bool all, bool loadSecrets,
                std::unique_ptr<Items>* out)
{
    auto attributes = attributesOf(query);
    gchar** unlockedRaw = nullptr;
    gchar** lockedRaw = nullptr;
    GError* error = nullptr;
    bool searched = secret_service_search_for_dbus_paths_sync(service, schemaOf(query.itemClass), attributes.get(),
                                                              nullptr, &unlockedRaw, &lockedRaw, &error);
    Paths unlocked(unlockedRaw);
    Paths locked(lockedRaw);
    if (!searched)
        return error ? fail(error) : errSecNotAvailable;

    std::vector<const gchar*> chosen;
    std::vector<const gchar*> toUnlock;
    for (gchar** p = unlocked.get(); p && *p && (all || chosen.empty()); ++p)
        chosen.push_back(*p);
    for (gchar** p = locked.get(); p && *p && (all || chosen.empty()); ++p) {
        chosen.push_back(*p);
        toUnlock.push_back(*p);
    }
    if (chosen.empty())
        return errSecItemNotFound;
    if (!toUnlock.empty()) {
        toUnlock.push_back(nullptr);
        gchar** doneRaw = nullptr;
        gint count = secret_service_unlock_dbus_paths_sync(service, toUnlock.data(), nullptr, &doneRaw, &error);
        Paths done(doneRaw);
        if (error)
            return fail(error);
        if (count < static_cast<gint>(toUnlock.size() - 1))
            return errSecInteractionNotAllowed;
    }

    GList* list = nullptr;
    auto flags = loadSecrets ? SECRET_ITEM_LOAD_SECRET : SECRET_ITEM_NONE;
    for (const gchar* path : chosen) {
        SecretItem* item = secret_item_new_for_dbus_path_sync(service, path, flags, nullptr, &error);
        if (!item) {
            g_list_free_full(list, g_object_unref);
            return error ? fail(error) : errSecNotAvailable;
        }
        list = g_list_append(list, item);
    }
    *out = std::make_unique<Items>(list);
    return errSecSuccess;
}

Value valueOf(const Data& bytes)
{
    const char* text = reinterpret_cast<const char*>(bytes.data());
    bool isText = g_utf8_validate(text, static_cast<gssize>(bytes.size()), nullptr);
    // secret_value_new copies the bytes; an empty secret still needs a valid pointer.
    static const char empty = 0;
    return Value(secret_value_new(bytes.empty() ? &empty : text, static_cast<gssize>(bytes.size()),
                                  isText ? "text/plain" : "application/octet-stream"));
}

SecItem::Query attributesFrom(SecretItem* item, SecItem::Class itemClass)
{
    SecItem::Query found;
    found.itemClass = itemClass;
    Table attributes(secret_item_get_attributes(item));
    found.account = get(attributes.get(), "account");
    if (itemClass == SecItem::Class::genericPassword) {
        found.service = get(attributes.get(), "service");
    } else {
        found.server = get(attributes.get(), "server");
        if (auto code = get(attributes.get(), "protocol"))
            found.protocol = SecItem::protocolFromCode(*code);
        if (auto port = get(attributes.get(), "port")) {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
            if (ec == std::errc() && end == port->data() + port->size())
                found.port = value;
        }
    }
    return found;
}

bool attributesUsable(const SecItem::Query& query)
{
    if (!storable(query.service) || !storable(query.account) || !storable(query.server))
        return false;
    if (query.keyClass || query.keyType || query.applicationLabel || query.valueRef)
        return false;
    if (query.itemClass == SecItem::Class::identity) {
        if (query.service || query.server || query.protocol || query.port || query.account)
            return false;
        auto& ref = query.persistentRef;
        bool refText = !ref || std::find(ref->begin(), ref->end(), 0) == ref->end();
        return refText && storable(query.certificateHash);
    }
    if (query.returnRef || query.certificateHash || query.certificateChain || query.persistentRef)
        return false;
    if (query.itemClass == SecItem::Class::genericPassword)
        return query.service && !query.server && !query.protocol && !query.port;
    // A search names at least the server, so that no query reaches other programs' items
    // by matching on the account alone.
    return query.server && !query.service;
}

std::optional<Data> secretOf(SecretItem* item, OSStatus* status)
{
    Value value(secret_item_get_secret(item));
    if (!value) {
        // Loading the secret failed although the item is unlocked: the service went away.
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error)) {
            *status = error ? fail(error) : errSecNotAvailable;
            return std::nullopt;
        }
        value.reset(secret_item_get_secret(item));
        if (!value) {
            *status = errSecNotAvailable;
            return std::nullopt;
        }
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    *status = errSecSuccess;
    return Data(bytes, bytes + length);
}

// Store order: the service gives none, so by creation time and then by the number the
// collection gave the item.
bool storedBefore(SecretItem* a, SecretItem* b)
{
    if (secret_item_get_created(a) != secret_item_get_created(b))
        return secret_item_get_created(a) < secret_item_get_created(b);
    std::string pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
    std::string pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
    return pa.size() != pb.size() ? pa.size() < pb.size() : pa < pb;
}

// Every match. Items that do not read as identities (written by something else) are skipped.
OSStatus identityCopyMatching(const SecItem::Query& query, SecItem::Result* result)
{
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    std::unique_ptr<Items> items;
    status = search(service.get(), query, true, result != nullptr, &items);
    if (status != errSecSuccess || !result)
        return status;
    std::vector<SecretItem*> ordered;
    for (GList* l = items->list(); l; l = l->next)
        ordered.push_back(SECRET_ITEM(l->data));
    std::stable_sort(ordered.begin(), ordered.end(), storedBefore);
    SecItem::Result found;
    for (SecretItem* item : ordered) {
        auto secret = secretOf(item, &status);
        if (!secret)
            return status;
        Table attributes(secret_item_get_attributes(item));
        auto identity = identityFromStored(get(attributes.get(), "sha256").value_or(""),
                                           get(attributes.get(), "chain").value_or(""), *secret);
        std::fill(secret->begin(), secret->end(), 0);
        if (identity)
            found.identities.push_back(std::move(*identity));
    }
    if (found.identities.empty())
        return errSecItemNotFound;
    *result = std::move(found);
    return errSecSuccess;
}

} // namespace

OSStatus passwordCopyMatching(const SecItem::Query& query, SecItem::Result* result)
{
    if (!attributesUsable(query))
        return errSecParam;
    if (query.itemClass == SecItem::Class::identity)
        return identityCopyMatching(query, result);
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    bool wantData = result && query.returnData;
    std::unique_ptr<Items> items;
    status = search(service.get(), query, false, wantData, &items);
    if (status != errSecSuccess)
        return status;
    if (!result)
        return errSecSuccess;
    SecretItem* item = items->first();
    SecItem::Result found;
    if (query.returnAttributes)
        found.attributes = attributesFrom(item, query.itemClass);
    if (wantData) {
        found.data = secretOf(item, &status);
        if (!found.data)
            return status;
    }
    *result = std::move(found);
    return errSecSuccess;
}

static OSStatus identityAdd(SecItem::Query attributes)
{
    if (!attributes.certificateChain || attributes.certificateChain->empty() || !attributes.valueData)
        return errSecParam;
    attributes.certificateHash = sha256Hex(attributes.certificateChain->front());
    std::string chain = encodeChain(*attributes.certificateChain);
    // What is stored must read back.
    if (!identityFromStored(*attributes.certificateHash, chain, *attributes.valueData))
        return errSecParam;
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    std::unique_ptr<Items> existing;
    status = search(service.get(), attributes, false, false, &existing);
    if (status == errSecSuccess)
        return errSecDuplicateItem;
    if (status != errSecItemNotFound)
        return status;
    auto table = attributesOf(attributes);
    put(table.get(), "chain", chain);
    std::string label = "Tamberlyn identity " + *attributes.certificateHash;
    auto value = valueOf(*attributes.valueData);
    GError* error = nullptr;
    if (!secret_service_store_sync(service.get(), identitySchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error))
        return error ? fail(error) : errSecInteractionNotAllowed;
    return errSecSuccess;
}

OSStatus passwordAdd(const SecItem::Query& attributes)
{
    if (!attributesUsable(attributes))
        return errSecParam;
    if (attributes.itemClass == SecItem::Class::identity)
        return identityAdd(attributes);
    if (!attributes.account || !attributes.valueData)
        return errSecParam;
    if (attributes.itemClass == SecItem::Class::internetPassword && (!attributes.protocol || !attributes.port))
        return errSecParam;
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    std::unique_ptr<Items> existing;
    status = search(service.get(), attributes, false, false, &existing);
    if (status == errSecSuccess)
        return errSecDuplicateItem;
    if (status != errSecItemNotFound)
        return status;

    auto table = attributesOf(attributes);
    const std::string& label = attributes.itemClass == SecItem::Class::genericPassword ? *attributes.service
                                                                                        : *attributes.server;
    auto value = valueOf(*attributes.valueData);
    GError* error = nullptr;
    if (!secret_service_store_sync(service.get(), schemaOf(attributes.itemClass), table.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error))
        return error ? fail(error) : errSecInteractionNotAllowed;
    return errSecSuccess;
}

OSStatus passwordUpdate(const SecItem::Query& query, const SecItem::Changes& changes)
{
    if (!attributesUsable(query) || !storable(changes.account) || query.itemClass == SecItem::Class::identity)
        return errSecParam;
    if (changes.account && query.itemClass != SecItem::Class::internetPassword)
        return errSecParam;
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    std::unique_ptr<Items> items;
    status = search(service.get(), query, true, false, &items);
    if (status != errSecSuccess)
        return status;
    for (GList* l = items->list(); l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        GError* error = nullptr;
        if (changes.account) {
            Table attributes(secret_item_get_attributes(item));
            put(attributes.get(), "account", *changes.account);
            // Set without a schema: the item keeps whatever schema name it was stored with.
            if (!secret_item_set_attributes_sync(item, nullptr, attributes.get(), nullptr, &error))
                return fail(error);
        }
        if (changes.valueData) {
            auto value = valueOf(*changes.valueData);
            if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error))
                return fail(error);
        }
    }
    return errSecSuccess;
}

OSStatus passwordRemove(const SecItem::Query& query)
{
    if (!attributesUsable(query))
        return errSecParam;
    // An identity is removed by name only, never every one at once.
    if (query.itemClass == SecItem::Class::identity && !query.certificateHash && !query.persistentRef)
        return errSecParam;
    OSStatus status;
    auto service = connect(&status);
    if (!service)
        return status;
    std::unique_ptr<Items> items;
    status = search(service.get(), query, true, false, &items);
    if (status != errSecSuccess)
        return status;
    for (GList* l = items->list(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error))
            return fail(error);
    }
    return errSecSuccess;
}

} // namespace platform::detail
