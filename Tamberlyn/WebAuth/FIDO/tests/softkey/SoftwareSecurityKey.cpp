/*
 * Plays a USB security key in software behind libfido2's device I/O callbacks. Opening a
 * registered path gives a Connection; the write callback gathers 64-byte CTAPHID frames into a
 * message and queues it on the key's State. A worker thread takes one request at a time, answers
 * it as U2F or CTAP2, and pushes the reply frames onto the Connection for the read callback, with
 * an eventfd counting the frames that wait. State's lock guards credentials, requests and the
 * touch, Connection's lock its frames; where both are held, the Connection's is taken first.
 */
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "Tamberlyn/WebAuth/FIDO/FIDODeviceManifest.hpp"

namespace tamberlyn::test {

namespace {

using Frame = std::array<std::uint8_t, 64>;
using Clock = std::chrono::steady_clock;

// CTAPHID commands (without the init bit) and the codes this key answers.
constexpr std::uint8_t cmdMsg = 0x03, cmdInit = 0x06, cmdCbor = 0x10, cmdCancel = 0x11, cmdKeepalive = 0x3B,
                       cmdError = 0x3F;
constexpr std::uint8_t errInvalidCommand = 0x01, errInvalidLength = 0x03;
constexpr std::uint8_t ctapOK = 0x00, ctapInvalidCommand = 0x01, ctapInvalidCBOR = 0x12, ctapMissingParameter = 0x14,
                       ctapCredentialExcluded = 0x19, ctapUnsupportedAlgorithm = 0x26, ctapKeepaliveCancel = 0x2D,
                       ctapNoCredentials = 0x2E;
// In U2F the 0x6985 word has two uses: a touch is still needed, or, for a check-only request, the
// key handle is known here.
constexpr std::uint16_t swOK = 0x9000, swConditionsNotSatisfied = 0x6985, swWrongData = 0x6A80, swInsNotSupported = 0x6D00;
const std::uint8_t broadcast[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// Must stay sixteen bytes long: authenticator data has a fixed slot for it and no length, so
// another size would shift the credential id that follows.
const KeyBytes aaguid = {0x54, 0x61, 0x6D, 0x62, 0x65, 0x72, 0x6C, 0x79, 0x6E, 0x20, 0x74, 0x65, 0x73, 0x74, 0x73, 0x21};

KeyBytes sha256(const KeyBytes& data)
{
    KeyBytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

KeyBytes randomBytes(std::size_t count)
{
    KeyBytes out(count);
    RAND_bytes(out.data(), static_cast<int>(count));
    return out;
}

// Lays the parts end to end with no separators or lengths. A braced byte in a call, such as
// {0x05}, is a part of one byte.
KeyBytes concat(std::initializer_list<KeyBytes> parts)
{
    KeyBytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Most significant byte first, so 258 becomes 00 00 01 02.
KeyBytes bigEndian32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

using Key = std::shared_ptr<EVP_PKEY>;

Key generate(SoftwareKeyAlgorithm algorithm)
{
    EVP_PKEY* key = nullptr;
    switch (algorithm) {
    case SoftwareKeyAlgorithm::es256:
        key = EVP_EC_gen("P-256");
        break;
    case SoftwareKeyAlgorithm::eddsa:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    case SoftwareKeyAlgorithm::rs256:
        key = EVP_RSA_gen(2048);
        break;
    }
    // The shared pointer frees the key with its last holder, so copies of a Credential share one
    // key and stay usable on their own.
    return Key(key, EVP_PKEY_free);
}

KeyBytes sign(const Key& key, SoftwareKeyAlgorithm algorithm, const KeyBytes& message)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself and OpenSSL refuses a separate digest for it; the other
    // two sign a SHA-256.
    const EVP_MD* digest = algorithm == SoftwareKeyAlgorithm::eddsa ? nullptr : EVP_sha256();
    std::size_t length = 0;
    KeyBytes out;
    // The first EVP_DigestSign call only asks for the size. For ECDSA that is an upper bound,
    // since the DER signature varies in length, so the buffer is cut to the real length after the
    // second call. Any failure gives an empty result.
    if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key.get()) == 1 &&
        EVP_DigestSign(context, nullptr, &length, message.data(), message.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(context, out.data(), &length, message.data(), message.size()) == 1) {
            out.resize(length);
        } else {
            out.clear();
        }
    }
    EVP_MD_CTX_free(context);
    return out;
}

// 04 || X || Y of a P-256 key.
KeyBytes uncompressedPoint(const Key& key)
{
    KeyBytes out(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    out.resize(length);
    return out;
}

KeyBytes bigNumber(const Key& key, const char* name)
{
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &number);
    // The bytes are big-endian with no leading zeros, so an RSA exponent of 65537 comes out as 01
    // 00 01. OpenSSL allocated the number, hence the BN_free.
    KeyBytes out(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    BN_free(number);
    return out;
}

KeyBytes subjectPublicKeyInfo(const Key& key)
{
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, which is why it is freed here.
    // A negative length means failure and gives an empty result.
    const int length = i2d_PUBKEY(key.get(), &der);
    KeyBytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

KeyBytes selfSignedCertificate(const Key& key)
{
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which packed attestation requires.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Starting an hour back keeps the certificate valid for a checker whose clock runs slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(certificate);
    // Packed attestation wants all four subject fields, with the OU spelled exactly as below.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tamberlyn tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Authenticator Attestation"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Software Key"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SE"), -1, -1, 0);
    // The issuer is a copy of the subject, so it is set only after every entry has been added;
    // otherwise the two names would differ and the certificate would not be self-issued.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key.get());
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(certificate, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    KeyBytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    X509_free(certificate);
    return out;
}

// --- CBOR, built and read -------------------------------------------------------------------

struct Item {
    // One counted reference, or null. The constructor takes over the reference that a cbor_build
    // or cbor_new call returns, a copy adds one, and the destructor drops one.
    cbor_item_t* item = nullptr;
    explicit Item(cbor_item_t* created = nullptr) : item(created) {}
    Item(const Item& other) : item(other.item ? cbor_incref(other.item) : nullptr) {}
    // Swapping hands the old item to the expiring right-hand side, whose destructor releases it.
    Item& operator=(Item&& other) noexcept
    {
        std::swap(item, other.item);
        return *this;
    }
    ~Item()
    {
        if (item) cbor_decref(&item);
    }
};

// In the shortest width, as CTAP's canonical CBOR wants (libfido2 refuses wider map keys).
Item integer(std::int64_t value)
{
    const bool negative = value < 0;
    // CBOR stores a negative number n as -1 - n: -7 is kept as 6 and fits the 8-bit form, while
    // -257 is kept as 256 and needs the 16-bit form.
    const auto magnitude = negative ? static_cast<std::uint64_t>(-1 - value) : static_cast<std::uint64_t>(value);
    if (magnitude < 0x100) {
        const auto v = static_cast<std::uint8_t>(magnitude);
        return Item(negative ? cbor_build_negint8(v) : cbor_build_uint8(v));
    }
    if (magnitude < 0x10000) {
        const auto v = static_cast<std::uint16_t>(magnitude);
        return Item(negative ? cbor_build_negint16(v) : cbor_build_uint16(v));
    }
    if (magnitude < 0x100000000) {
        const auto v = static_cast<std::uint32_t>(magnitude);
        return Item(negative ? cbor_build_negint32(v) : cbor_build_uint32(v));
    }
    return Item(negative ? cbor_build_negint64(magnitude) : cbor_build_uint64(magnitude));
}
Item bytes(const KeyBytes& value) { return Item(cbor_build_bytestring(value.data(), value.size())); }
Item text(const std::string& value) { return Item(cbor_build_stringn(value.data(), value.size())); }
Item boolean(bool value) { return Item(cbor_build_bool(value)); }

Item map(const std::vector<std::pair<Item, Item>>& pairs)
{
    Item out(cbor_new_definite_map(pairs.size()));
    // The map takes its own references, so the Items in the list can go afterwards. Pairs are
    // written in the order given and nothing sorts them, so callers must list the keys in
    // canonical order.
    for (const auto& [key, value] : pairs) cbor_map_add(out.item, cbor_pair{key.item, value.item});
    return out;
}

Item array(const std::vector<Item>& items)
{
    Item out(cbor_new_definite_array(items.size()));
    for (const auto& element : items) cbor_array_push(out.item, element.item);
    return out;
}

KeyBytes serialize(const Item& item)
{
    unsigned char* buffer = nullptr;
    std::size_t size = 0;
    const std::size_t length = cbor_serialize_alloc(item.item, &buffer, &size);
    KeyBytes out(buffer, buffer + length);
    // libcbor allocates the buffer with malloc by default, so it is released with free and not
    // OPENSSL_free.
    free(buffer);
    return out;
}

std::optional<std::int64_t> integerOf(const cbor_item_t* item)
{
    if (!item) return std::nullopt;
    if (cbor_isa_uint(item)) return static_cast<std::int64_t>(cbor_get_int(item));
    // The reverse of the stored form: 6 reads back as -7.
    if (cbor_isa_negint(item)) return -1 - static_cast<std::int64_t>(cbor_get_int(item));
    return std::nullopt;
}

std::optional<KeyBytes> bytesOf(const cbor_item_t* item)
{
    // An indefinite-length string keeps its data in separate chunks and has no single buffer to
    // copy, so it counts as missing.
    if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
    const auto* data = cbor_bytestring_handle(item);
    return KeyBytes(data, data + cbor_bytestring_length(item));
}

std::optional<std::string> textOf(const cbor_item_t* item)
{
    if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

// The value under an integer key (CTAP parameters) or a text key (entities, options).
const cbor_item_t* member(const cbor_item_t* item, std::int64_t key)
{
    // Null or a non-map gives null, which lets callers nest lookups without checking each step.
    if (!item || !cbor_isa_map(item)) return nullptr;
    const auto* pairs = cbor_map_handle(item);
    for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        // A key of another type yields no integer and so matches nothing. With duplicate keys the
        // first one wins.
        if (integerOf(pairs[i].key) == key) return pairs[i].value;
    }
    return nullptr;
}

const cbor_item_t* member(const cbor_item_t* item, const std::string& key)
{
    if (!item || !cbor_isa_map(item)) return nullptr;
    const auto* pairs = cbor_map_handle(item);
    for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        if (textOf(pairs[i].key) == key) return pairs[i].value;
    }
    return nullptr;
}

// The pointers are borrowed from the parsed message and last only as long as it does. A missing
// list, or something that is not an array, gives no elements, so the loops over it simply do not
// run.
std::vector<const cbor_item_t*> elements(const cbor_item_t* item)
{
    std::vector<const cbor_item_t*> out;
    if (!item || !cbor_isa_array(item)) return out;
    for (std::size_t i = 0; i < cbor_array_size(item); ++i) out.push_back(cbor_array_handle(item)[i]);
    return out;
}

// Keeps "absent" apart from "false", so each caller can apply its own default: up counts as true
// when left out, rk and uv as false.
std::optional<bool> booleanOf(const cbor_item_t* item)
{
    if (!item || !cbor_is_bool(item)) return std::nullopt;
    return cbor_get_bool(item);
}

// The layout libfido2's hidraw code keeps behind its handle; fido_dev_set_sigmask writes the
// mask into it, so a handle of ours starts the same way.
struct HidHandle {
    int fd = -1;
    std::size_t reportInLength = 64;
    std::size_t reportOutLength = 64;
    sigset_t sigmask;
    // Null until a mask is set, in which case ppoll leaves the thread's own mask in place.
    const sigset_t* sigmaskp = nullptr;
};

std::mutex registryLock;
// Weak references, so being listed does not keep a key alive; opening a path whose key is gone
// finds nothing.
std::map<std::string, std::weak_ptr<SoftwareSecurityKey::State>> registry;
std::atomic<int> keyNumber{0};

} // namespace

struct SoftwareSecurityKey::Credential {
    KeyBytes rpIDHash;
    SoftwareKeyAlgorithm algorithm = SoftwareKeyAlgorithm::es256;
    Key key;
    // Empty for a credential that is not discoverable; an assertion without an allow list
    // considers only those with a user id.
    KeyBytes userID;
};

struct SoftwareSecurityKey::Connection {
    HidHandle hid; // first: libfido2 reads it as its own
    std::shared_ptr<State> state;
    // The handle's own reference; queued requests hold more, so a close never frees a
    // connection the key still answers.
    std::shared_ptr<Connection> self;
    std::mutex lock;
    std::deque<Frame> frames;
    // The message being received.
    std::array<std::uint8_t, 4> cid{};
    std::uint8_t command = 0;
    // The length announced by the first frame; the message is complete once it holds this many
    // bytes.
    std::size_t expected = 0;
    std::uint8_t nextSequence = 0;
    KeyBytes message;
    bool receiving = false;

    ~Connection()
    {
        // The descriptor lives until the last reference goes, not just until the handle is closed,
        // so a late reply from the worker cannot write to a number the system has reused.
        if (hid.fd >= 0) ::close(hid.fd);
    }

    // Splits a payload over 64-byte frames: 57 bytes in the first after a 7-byte header, 59 in
    // each further one after a 5-byte header. A payload of 130 bytes goes out as 57, 59 and 14,
    // the last two numbered 0 and 1. The lock is held throughout so that frames of two replies
    // cannot mix.
    void send(const std::array<std::uint8_t, 4>& channel, std::uint8_t cmd, const KeyBytes& payload)
    {
        std::lock_guard guard(lock);
        Frame frame{};
        std::memcpy(frame.data(), channel.data(), 4);
        frame[4] = static_cast<std::uint8_t>(0x80 | cmd);
        frame[5] = static_cast<std::uint8_t>(payload.size() >> 8);
        frame[6] = static_cast<std::uint8_t>(payload.size());
        std::size_t offset = std::min<std::size_t>(payload.size(), 57);
        std::memcpy(frame.data() + 7, payload.data(), offset);
        push(frame);
        for (std::uint8_t sequence = 0; offset < payload.size(); ++sequence) {
            // Clears what the previous frame left behind, so a short last frame is padded with
            // zeros.
            frame.fill(0);
            std::memcpy(frame.data(), channel.data(), 4);
            frame[4] = sequence;
            const auto count = std::min<std::size_t>(payload.size() - offset, 59);
            std::memcpy(frame.data() + 5, payload.data() + offset, count);
            offset += count;
            push(frame);
        }
    }

    // The caller holds the lock. The frame is queued before the eventfd is raised by one, so each
    // unit a reader takes stands for a frame already in the queue.
    void push(const Frame& frame)
    {
        frames.push_back(frame);
        const std::uint64_t one = 1;
        (void)!::write(hid.fd, &one, sizeof one);
    }
};

struct SoftwareSecurityKey::State {
    SoftwareKeyOptions options;
    std::mutex lock;
    // Signalled for a new request, a cancel, a changed touch delay and shutdown; each waiter
    // therefore rechecks its own condition.
    std::condition_variable changed;
    std::map<KeyBytes, Credential> credentials;
    Key attestationKey;
    KeyBytes certificate;
    std::vector<std::string> calls;
    struct Request {
        std::shared_ptr<Connection> connection;
        std::array<std::uint8_t, 4> cid;
        std::uint8_t command;
        KeyBytes payload;
    };
    std::deque<Request> requests;
    // Set by a CANCEL frame, and cleared by the wait that acts on it or by the next complete
    // message.
    bool cancelled = false;
    bool stopping = false;
    std::optional<Clock::time_point> touchAsked;
    std::uint32_t nextChannel = 1;
    std::thread worker;

    // Takes the lock itself, so it must not be called with the lock held; writeKey appends to the
    // list directly for that reason.
    void log(std::string call)
    {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }

    // Whether the user's touch is there now; the first ask starts the touch's clock. A touch
    // serves one operation.
    bool touchedLocked()
    {
        const auto now = Clock::now();
        if (!touchAsked) touchAsked = now;
        // With no delay set the touch never comes, and with a delay of zero the first ask
        // succeeds. With 250 ms, asks are refused until 250 ms after the first one; the ask that
        // succeeds clears the clock, so the next operation starts a new wait.
        if (!options.touchDelay || now < *touchAsked + *options.touchDelay) return false;
        touchAsked.reset();
        return true;
    }

    // CTAP2: waits for the touch, with a KEEPALIVE every 100 ms; false when cancelled.
    bool awaitTouch(Connection& connection, const std::array<std::uint8_t, 4>& cid)
    {
        std::unique_lock guard(lock);
        while (true) {
            if (cancelled || stopping) {
                // The flag is used up here, so one cancel ends one operation, and the touch clock
                // starts afresh for the next.
                cancelled = false;
                touchAsked.reset();
                return false;
            }
            if (touchedLocked()) return true;
            // send() takes the connection's lock, while writeKey takes the connection's lock first
            // and then this one. Holding this lock across the send would reverse that order and
            // could deadlock with an arriving CANCEL.
            guard.unlock();
            connection.send(cid, cmdKeepalive, {0x02}); // waiting for the user's presence
            guard.lock();
            changed.wait_for(guard, std::chrono::milliseconds(100));
        }
    }

    std::uint32_t takeCounter()
    {
        std::lock_guard guard(lock);
        // Gives the value before the increment: a counter set to 5 is signed as 5 and left at 6.
        return options.counter++;
    }

    KeyBytes newCredential(const KeyBytes& rpIDHash, SoftwareKeyAlgorithm algorithm, KeyBytes userID)
    {
        // The length of 64 also has to fit the single length byte in a U2F registration reply.
        auto id = randomBytes(64);
        std::lock_guard guard(lock);
        credentials[id] = Credential{rpIDHash, algorithm, generate(algorithm), std::move(userID)};
        return id;
    }

    std::optional<Credential> credential(const KeyBytes& id, const KeyBytes& rpIDHash)
    {
        std::lock_guard guard(lock);
        const auto found = credentials.find(id);
        // A credential of another relying party is reported just like an unknown one. The result
        // is a copy, so it can be used after the lock is released.
        if (found == credentials.end() || found->second.rpIDHash != rpIDHash) return std::nullopt;
        return found->second;
    }

    void run()
    {
        while (true) {
            Request request;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return stopping || !requests.empty(); });
                // Stopping is tested before the queue, so requests still waiting at shutdown are
                // left unanswered and the destructor drops them.
                if (stopping) return;
                request = std::move(requests.front());
                requests.pop_front();
            }
            // A USB key answers no sooner than its next poll interval, so a read after a write
            // waits, as on hidraw, and a signal its mask lets through ends that wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            handle(request);
        }
    }

    void handle(const Request& request)
    {
        auto& connection = *request.connection;
        switch (request.command) {
        case cmdInit: {
            log("INIT");
            // The payload is the host's 8-byte nonce, echoed at the start of the reply so the host
            // can recognise its own answer.
            if (request.payload.size() != 8) return connection.send(request.cid, cmdError, {errInvalidLength});
            std::uint32_t channel;
            {
                std::lock_guard guard(lock);
                channel = nextChannel++;
            }
            KeyBytes reply = request.payload;
            // The host treats a channel id as opaque bytes, so copying them in machine order is
            // enough. The full reply is 8 + 4 + 5 = 17 bytes.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(&channel);
            reply.insert(reply.end(), raw, raw + 4);
            // CTAPHID protocol 2, version 1.0.0; wink, and CBOR unless U2F-only.
            reply.insert(reply.end(), {2, 1, 0, 0, static_cast<std::uint8_t>(0x01 | (options.cbor ? 0x04 : 0))});
            return connection.send(request.cid, cmdInit, reply);
        }
        case cmdMsg:
            return connection.send(request.cid, cmdMsg, u2f(request.payload));
        case cmdCbor: {
            // Refusing an empty payload here lets ctap2() read its first byte without a check of
            // its own.
            if (!options.cbor || request.payload.empty()) {
                log("CBOR refused");
                return connection.send(request.cid, cmdError, {errInvalidCommand});
            }
            return connection.send(request.cid, cmdCbor, ctap2(connection, request.cid, request.payload));
        }
        default:
            log("unknown command");
            return connection.send(request.cid, cmdError, {errInvalidCommand});
        }
    }

    // --- U2F (CTAP1) ----------------------------------------------------------------------------

    static KeyBytes status(KeyBytes data, std::uint16_t word)
    {
        data.push_back(static_cast<std::uint8_t>(word >> 8));
        data.push_back(static_cast<std::uint8_t>(word));
        return data;
    }

    KeyBytes u2f(const KeyBytes& apdu)
    {
        if (apdu.size() < 4) return status({}, swWrongData);
        const std::uint8_t ins = apdu[1], p1 = apdu[2];
        KeyBytes data;
        // A zero fifth byte marks the extended form, with the data length in the next two bytes:
        // 00 00 40 announces 64 bytes starting at offset 7. Otherwise the fifth byte is itself the
        // length and data starts at offset 5. Bytes after the data are ignored, and a bare header
        // leaves the data empty.
        if (apdu.size() >= 7 && apdu[4] == 0) {
            const std::size_t length = (std::size_t(apdu[5]) << 8) | apdu[6];
            if (apdu.size() < 7 + length) return status({}, swWrongData);
            data.assign(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(length));
        } else if (apdu.size() > 5) {
            const std::size_t length = apdu[4];
            if (apdu.size() < 5 + length) return status({}, swWrongData);
            data.assign(apdu.begin() + 5, apdu.begin() + 5 + static_cast<long>(length));
        }
        switch (ins) {
        case 0x01: {
            log("MSG register");
            if (data.size() != 64) return status({}, swWrongData);
            {
                std::lock_guard guard(lock);
                // U2F has no keepalive: the key refuses at once and the host asks again. The first
                // refusal starts the touch clock, and a later attempt succeeds.
                if (!touchedLocked()) return status({}, swConditionsNotSatisfied);
            }
            const KeyBytes challenge(data.begin(), data.begin() + 32), application(data.begin() + 32, data.end());
            const auto handle = newCredential(application, SoftwareKeyAlgorithm::es256, {});
            const auto point = uncompressedPoint(credential(handle, application)->key);
            // The attestation key signs, not the new credential's key. The order of these fields
            // is fixed by U2F, and a verifier rebuilds the same bytes.
            const auto signature =
                sign(attestationKey, SoftwareKeyAlgorithm::es256, concat({{0x00}, application, challenge, handle, point}));
            // Only the key handle gets a length byte. The point is 65 bytes, and the DER
            // certificate states its own length, which shows where the signature starts.
            return status(concat({{0x05}, point, {static_cast<std::uint8_t>(handle.size())}, handle, certificate, signature}), swOK);
        }
        case 0x02: {
            const bool checkOnly = p1 == 0x07, enforce = p1 == 0x03;
            log(checkOnly ? "MSG authenticate check-only" : enforce ? "MSG authenticate" : "MSG authenticate without presence");
            // The layout is a 32-byte challenge, a 32-byte application hash, a length byte and the
            // handle; a 64-byte handle makes 129 bytes in all.
            if (data.size() < 65 || data.size() != 65u + data[64]) return status({}, swWrongData);
            const KeyBytes challenge(data.begin(), data.begin() + 32), application(data.begin() + 32, data.begin() + 64);
            const KeyBytes handle(data.begin() + 65, data.end());
            const auto found = credential(handle, application);
            // An unknown handle is refused before any touch is asked for, so a host can try
            // several handles without the user. A check-only request stops at the next line and
            // leaves touch and counter alone.
            if (!found) return status({}, swWrongData);
            if (checkOnly) return status({}, swConditionsNotSatisfied);
            if (enforce) {
                std::lock_guard guard(lock);
                if (!touchedLocked()) return status({}, swConditionsNotSatisfied);
            }
            // Without enforcement the key still signs, but with the presence bit clear, so the
            // verifier can tell that nobody touched it.
            const std::uint8_t flags = enforce ? 0x01 : 0x00;
            const auto counter = bigEndian32(takeCounter());
            const auto signature = sign(found->key, found->algorithm, concat({application, {flags}, counter, challenge}));
            return status(concat({{flags}, counter, signature}), swOK);
        }
        case 0x03:
            log("MSG version");
            return status({'U', '2', 'F', '_', 'V', '2'}, swOK);
        default:
            log("MSG unknown");
            return status({}, swInsNotSupported);
        }
    }

    // --- CTAP2 ----------------------------------------------------------------------------------

    KeyBytes ctap2(Connection& connection, const std::array<std::uint8_t, 4>& cid, const KeyBytes& payload)
    {
        const std::uint8_t command = payload[0];
        if (command == 0x04) {
            log("CBOR getInfo");
            return getInfo();
        }
        cbor_load_result result{};
        // This Item owns the parsed tree while the handlers below use pointers into it. Malformed
        // CBOR loads as null and is answered as invalid, as is anything that is not a map.
        Item parameters(payload.size() > 1 ? cbor_load(payload.data() + 1, payload.size() - 1, &result) : nullptr);
        if (command == 0x01) {
            log("CBOR makeCredential");
            if (!parameters.item || !cbor_isa_map(parameters.item)) return {ctapInvalidCBOR};
            return makeCredential(connection, cid, parameters.item);
        }
        if (command == 0x02) {
            log("CBOR getAssertion");
            if (!parameters.item || !cbor_isa_map(parameters.item)) return {ctapInvalidCBOR};
            return getAssertion(connection, cid, parameters.item);
        }
        log("CBOR unknown");
        return {ctapInvalidCommand};
    }

    KeyBytes getInfo()
    {
        std::vector<std::pair<Item, Item>> optionPairs;
        const std::pair<const char*, std::optional<bool>> known[] = {{"rk", options.rk}, {"up", options.up}, {"uv", options.uv}};
        for (const auto& [name, value] : known) {
            // An option without a value is left out altogether, which tells the host something
            // different from reporting it as false.
            if (value) optionPairs.emplace_back(text(name), boolean(*value));
        }
        std::vector<std::pair<Item, Item>> info;
        info.emplace_back(integer(1), array({text("U2F_V2"), text("FIDO_2_0")}));
        if (!options.extensions.empty()) {
            std::vector<Item> names;
            for (const auto& name : options.extensions) names.push_back(text(name));
            info.emplace_back(integer(2), array(names));
        }
        info.emplace_back(integer(3), bytes(aaguid));
        info.emplace_back(integer(4), map(optionPairs));
        // The largest message size the key announces.
        info.emplace_back(integer(5), integer(1200));
        // A CTAP2 reply starts with a status byte, followed by the CBOR only on success.
        return concat({{ctapOK}, serialize(map(info))});
    }

    static Item coseKey(const Credential& credential)
    {
        switch (credential.algorithm) {
        case SoftwareKeyAlgorithm::es256: {
            const auto point = uncompressedPoint(credential.key);
            // The point is 04, then 32 bytes of X from offset 1 and 32 of Y from offset 33; the
            // COSE key carries the two separately. Labels run 1, 3, -1, -2, -3, which is their
            // canonical order.
            return map({{integer(1), integer(2)},
                        {integer(3), integer(-7)},
                        {integer(-1), integer(1)},
                        {integer(-2), bytes(KeyBytes(point.begin() + 1, point.begin() + 33))},
                        {integer(-3), bytes(KeyBytes(point.begin() + 33, point.end()))}});
        }
        case SoftwareKeyAlgorithm::eddsa: {
            KeyBytes raw(32);
            std::size_t length = raw.size();
            EVP_PKEY_get_raw_public_key(credential.key.get(), raw.data(), &length);
            return map({{integer(1), integer(1)}, {integer(3), integer(-8)}, {integer(-1), integer(6)}, {integer(-2), bytes(raw)}});
        }
        case SoftwareKeyAlgorithm::rs256:
            // For RSA, labels -1 and -2 hold the modulus and the exponent, where the other key
            // types put the curve and X.
            return map({{integer(1), integer(3)},
                        {integer(3), integer(-257)},
                        {integer(-1), bytes(bigNumber(credential.key, OSSL_PKEY_PARAM_RSA_N))},
                        {integer(-2), bytes(bigNumber(credential.key, OSSL_PKEY_PARAM_RSA_E))}});
        }
        return Item();
    }

    // Reads the parameters, picks an algorithm, waits for the touch, stores a new credential and
    // returns it with authenticator data and an attestation. A missing client data hash, relying
    // party id or user id is answered before the user is asked for anything.
    KeyBytes makeCredential(Connection& connection, const std::array<std::uint8_t, 4>& cid, const cbor_item_t* parameters)
    {
        const auto clientDataHash = bytesOf(member(parameters, 1));
        const auto rpID = textOf(member(member(parameters, 2), std::string("id")));
        const auto userID = bytesOf(member(member(parameters, 3), std::string("id")));
        if (!clientDataHash || !rpID || !userID) return {ctapMissingParameter};
        const auto rpIDHash = sha256(KeyBytes(rpID->begin(), rpID->end()));

        std::optional<SoftwareKeyAlgorithm> algorithm;
        for (const auto* entry : elements(member(parameters, 4))) {
            const auto alg = integerOf(member(entry, std::string("alg")));
            // The first supported entry wins, so the host's order of preference decides. The cast
            // depends on the enumerators having the COSE numbers as their values.
            if (alg == -7 || alg == -8 || alg == -257) {
                algorithm = static_cast<SoftwareKeyAlgorithm>(*alg);
                break;
            }
        }
        if (!algorithm) return {ctapUnsupportedAlgorithm};
        bool excluded = false;
        for (const auto* entry : elements(member(parameters, 5))) {
            const auto id = bytesOf(member(entry, std::string("id")));
            // Only noted here and reported after the touch, so a host cannot find out without the
            // user that a credential is on this key.
            if (id && credential(*id, rpIDHash)) excluded = true;
        }
        const bool resident = booleanOf(member(member(parameters, 7), std::string("rk"))).value_or(false);
        // The verified bit needs both the host's request and a key whose uv option is true.
        const bool verify = booleanOf(member(member(parameters, 7), std::string("uv"))).value_or(false) && options.uv.value_or(false);

        if (!awaitTouch(connection, cid)) return {ctapKeepaliveCancel};
        if (excluded) return {ctapCredentialExcluded};

        const auto id = newCredential(rpIDHash, *algorithm, resident ? *userID : KeyBytes{});
        // The id was stored a moment ago under the same hash and nothing removes credentials, so
        // the lookup has a value.
        const auto made = *credential(id, rpIDHash);
        // 0x41 is 0x40 for attested data plus 0x01 for presence; with verification it becomes
        // 0x45.
        const std::uint8_t flags = 0x41 | (verify ? 0x04 : 0x00); // user present, attested credential data
        // Before the public key come 32 + 1 + 4 + 16 + 2 + 64 = 119 bytes. The id length is two
        // bytes, 00 40 for an id of 64.
        const auto authData = concat({rpIDHash, {flags}, bigEndian32(takeCounter()), aaguid,
                                      {static_cast<std::uint8_t>(id.size() >> 8), static_cast<std::uint8_t>(id.size())}, id,
                                      serialize(coseKey(made))});
        const auto signed_ = concat({authData, *clientDataHash});

        std::string format;
        Item statement;
        switch (options.attestation) {
        case SoftwareKeyAttestation::packedWithCertificate:
            format = "packed";
            // The algorithm named here is that of the attestation key, ES256, whatever the
            // credential itself uses.
            statement = map({{text("alg"), integer(-7)},
                                       {text("sig"), bytes(sign(attestationKey, SoftwareKeyAlgorithm::es256, signed_))},
                                       {text("x5c"), array({bytes(certificate)})}});
            break;
        case SoftwareKeyAttestation::packedSelf:
            format = "packed";
            // Self attestation signs with the new credential's own key and carries no certificate,
            // so the algorithm must be the credential's.
            statement = map({{text("alg"), integer(static_cast<int>(made.algorithm))},
                                       {text("sig"), bytes(sign(made.key, made.algorithm, signed_))}});
            break;
        case SoftwareKeyAttestation::fidoU2F: {
            format = "fido-u2f";
            // The U2F signature covers a P-256 point; for other algorithms this part stays empty.
            const auto point = made.algorithm == SoftwareKeyAlgorithm::es256 ? uncompressedPoint(made.key) : KeyBytes{};
            statement = map(
                {{text("sig"), bytes(sign(attestationKey, SoftwareKeyAlgorithm::es256,
                                          concat({{0x00}, rpIDHash, *clientDataHash, id, point})))},
                 {text("x5c"), array({bytes(certificate)})}});
            break;
        }
        case SoftwareKeyAttestation::none:
            format = "none";
            statement = map({});
            break;
        }
        return concat({{ctapOK}, serialize(map({{integer(1), text(format)}, {integer(2), bytes(authData)}, {integer(3), statement}}))});
    }

    // Chooses a credential, waits for the touch unless the host waived it, and signs the
    // authenticator data together with the client data hash. The parameter numbers differ from
    // makeCredential: here 1 is the relying party id and 2 the hash.
    KeyBytes getAssertion(Connection& connection, const std::array<std::uint8_t, 4>& cid, const cbor_item_t* parameters)
    {
        const auto rpID = textOf(member(parameters, 1));
        const auto clientDataHash = bytesOf(member(parameters, 2));
        if (!rpID || !clientDataHash) return {ctapMissingParameter};
        const auto rpIDHash = sha256(KeyBytes(rpID->begin(), rpID->end()));
        std::optional<std::pair<KeyBytes, Credential>> chosen;
        const auto* allowList = member(parameters, 3);
        // An allow list that is present but empty matches nothing; the search through discoverable
        // credentials happens only when the list is absent.
        if (allowList) {
            for (const auto* entry : elements(allowList)) {
                const auto id = bytesOf(member(entry, std::string("id")));
                if (!id) continue;
                if (auto found = credential(*id, rpIDHash)) {
                    chosen.emplace(*id, *found);
                    break;
                }
            }
        } else {
            std::lock_guard guard(lock);
            // The map is ordered by id, so among several matches the lowest id is taken, not the
            // newest credential.
            for (const auto& [id, stored] : credentials) {
                if (stored.rpIDHash == rpIDHash && !stored.userID.empty()) {
                    chosen.emplace(id, stored);
                    break;
                }
            }
        }
        // Having no match is answered straight away, without waiting for a touch.
        if (!chosen) return {ctapNoCredentials};
        // Presence is assumed unless the host sends up as false; then the touch is skipped and the
        // presence bit stays clear.
        const bool presence = booleanOf(member(member(parameters, 5), std::string("up"))).value_or(true);
        if (presence && !awaitTouch(connection, cid)) return {ctapKeepaliveCancel};
        const auto& [id, found] = *chosen;
        const auto authData = concat({rpIDHash, {static_cast<std::uint8_t>(presence ? 0x01 : 0x00)}, bigEndian32(takeCounter())});
        const auto signature = sign(found.key, found.algorithm, concat({authData, *clientDataHash}));
        std::vector<std::pair<Item, Item>> reply;
        reply.emplace_back(integer(1), map({{text("id"), bytes(id)}, {text("type"), text("public-key")}}));
        reply.emplace_back(integer(2), bytes(authData));
        reply.emplace_back(integer(3), bytes(signature));
        // The user id goes back only for discoverable credentials, where the host may not yet know
        // who is signing in.
        if (!found.userID.empty()) reply.emplace_back(integer(4), map({{text("id"), bytes(found.userID)}}));
        return concat({{ctapOK}, serialize(map(reply))});
    }
};

namespace {

void* openKey(const char* path)
{
    std::shared_ptr<SoftwareSecurityKey::State> state;
    {
        std::lock_guard guard(registryLock);
        const auto found = registry.find(path);
        // Gives null if the key is being destroyed; otherwise the connection holds the state from
        // here on.
        if (found != registry.end()) state = found->second.lock();
    }
    if (!state) return nullptr;
    auto connection = std::make_shared<SoftwareSecurityKey::Connection>();
    connection->state = std::move(state);
    // In semaphore mode each read takes a single unit, so the count stays equal to the frames
    // left. Non-blocking, so that only ppoll ever waits.
    connection->hid.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    sigemptyset(&connection->hid.sigmask);
    // The connection refers to itself and stays alive until closeKey breaks the cycle.
    connection->self = connection;
    return connection.get();
}

SoftwareSecurityKey::Connection& connectionOf(void* handle)
{
    return *static_cast<SoftwareSecurityKey::Connection*>(handle);
}

void closeKey(void* handle)
{
    // The reference is moved to a local first, so the connection is destroyed when that local goes
    // out of scope and not in the middle of changing its own member.
    auto last = std::move(connectionOf(handle).self);
}

// As libfido2's hidraw read: one report, waiting with ppoll under the device's signal mask;
// -1 on a time-out or an interruption.
int readKey(void* handle, unsigned char* buffer, std::size_t length, int milliseconds)
{
    auto& connection = connectionOf(handle);
    pollfd readable{connection.hid.fd, POLLIN, 0};
    // 1500 ms becomes 1 second and 500000000 ns. A negative time-out passes a null pointer
    // instead, which waits without limit.
    timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // ppoll installs the mask and starts waiting in one step, so a signal the mask lets through
    // cannot slip in between and be missed.
    const int ready = ppoll(&readable, 1, milliseconds < 0 ? nullptr : &timeout, connection.hid.sigmaskp);
    if (ready <= 0) return -1;
    std::uint64_t unit = 0;
    if (::read(connection.hid.fd, &unit, sizeof unit) != sizeof unit) return -1;
    std::lock_guard guard(connection.lock);
    if (connection.frames.empty() || length < 64) return -1;
    std::memcpy(buffer, connection.frames.front().data(), 64);
    connection.frames.pop_front();
    return 64;
}

// One output report: a report id byte, then the 64-byte frame.
int writeKey(void* handle, const unsigned char* buffer, std::size_t length)
{
    auto& connection = connectionOf(handle);
    // Keeps the connection alive during this call and goes into the queued request, so the worker
    // can still answer after a close.
    auto shared = connection.self;
    auto& state = *connection.state;
    if (length != 65) return -1;
    const unsigned char* frame = buffer + 1;
    std::array<std::uint8_t, 4> cid;
    std::memcpy(cid.data(), frame, 4);
    std::optional<SoftwareSecurityKey::State::Request> complete;
    {
        std::lock_guard guard(connection.lock);
        // The top bit marks the first frame of a message; continuation frames carry a sequence
        // number there instead.
        if (frame[4] & 0x80) {
            const std::uint8_t command = frame[4] & 0x7F;
            // Handled here and not queued, because the worker may be inside awaitTouch and would
            // not reach a queued cancel until the wait was over. CANCEL gets no reply of its own.
            if (command == cmdCancel) {
                {
                    std::lock_guard stateGuard(state.lock);
                    state.cancelled = true;
                    state.calls.push_back("CANCEL");
                }
                state.changed.notify_all();
                return static_cast<int>(length);
            }
            // A new first frame replaces a message that was only partly received.
            connection.cid = cid;
            connection.command = command;
            connection.expected = (std::size_t(frame[5]) << 8) | frame[6];
            connection.message.assign(frame + 7, frame + 7 + std::min<std::size_t>(connection.expected, 57));
            connection.nextSequence = 0;
            connection.receiving = true;
        } else if (connection.receiving && cid == connection.cid && frame[4] == connection.nextSequence) {
            ++connection.nextSequence;
            // Cuts off the zero padding: of 130 expected bytes, 116 are in after two frames, so
            // only 14 of the third are taken.
            const auto count = std::min<std::size_t>(connection.expected - connection.message.size(), 59);
            connection.message.insert(connection.message.end(), frame + 5, frame + 5 + count);
        } else {
            return static_cast<int>(length); // a stray continuation: dropped, as a key does
        }
        // Also true at once for a message that fits the first frame, including an empty one.
        if (connection.message.size() >= connection.expected) {
            connection.receiving = false;
            complete = SoftwareSecurityKey::State::Request{shared, connection.cid, connection.command, connection.message};
        }
    }
    if (complete) {
        {
            std::lock_guard stateGuard(state.lock);
            // A cancel that arrived with nothing pending must not end the operation that starts
            // now.
            state.cancelled = false;
            state.requests.push_back(std::move(*complete));
        }
        state.changed.notify_all();
    }
    return static_cast<int>(length);
}

const fido_dev_io_t keyIO = {openKey, closeKey, readKey, writeKey};

} // namespace

SoftwareSecurityKey::SoftwareSecurityKey(SoftwareKeyOptions options)
    : options_(options), path_("software-key://" + std::to_string(++keyNumber) + "/" + options.name),
      state_(std::make_shared<State>())
{
    // Options, attestation key and certificate are in place before the thread starts, and the path
    // is registered last, so nothing can open a half-built key. The thread gets a bare pointer,
    // which holds because the destructor joins it before letting go of the state.
    state_->options = options_;
    state_->attestationKey = generate(SoftwareKeyAlgorithm::es256);
    state_->certificate = selfSignedCertificate(state_->attestationKey);
    state_->worker = std::thread([state = state_.get()] { state->run(); });
    std::lock_guard guard(registryLock);
    registry[path_] = state_;
}

SoftwareSecurityKey::~SoftwareSecurityKey()
{
    {
        std::lock_guard guard(registryLock);
        // Unregistering comes first, so no new handle can be opened while the worker is being
        // stopped.
        registry.erase(path_);
    }
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->worker.join();
    // Requests still queued hold connections that hold the state: drop them.
    std::lock_guard guard(state_->lock);
    state_->requests.clear();
}

void SoftwareSecurityKey::setTouchDelay(std::optional<std::chrono::milliseconds> delay)
{
    {
        std::lock_guard guard(state_->lock);
        state_->options.touchDelay = delay;
    }
    // Wakes a waiting operation so it applies the new delay at once. The clock is not restarted:
    // after 300 ms of waiting, a new delay of 200 ms is already over. An empty delay means no
    // touch at all.
    state_->changed.notify_all();
}

void SoftwareSecurityKey::setCounter(std::uint32_t counter)
{
    std::lock_guard guard(state_->lock);
    // The next signature carries exactly this number, so a test can make the counter stand still
    // or go backwards.
    state_->options.counter = counter;
}

// Puts a credential on the key without a registration or a touch. A non-empty user id makes it
// discoverable.
KeyBytes SoftwareSecurityKey::addCredential(const KeyBytes& rpIDHash, SoftwareKeyAlgorithm algorithm, KeyBytes userID)
{
    return state_->newCredential(rpIDHash, algorithm, std::move(userID));
}

KeyBytes SoftwareSecurityKey::publicKeyDER(const KeyBytes& credentialID) const
{
    std::lock_guard guard(state_->lock);
    const auto found = state_->credentials.find(credentialID);
    // An unknown id gives an empty result.
    return found == state_->credentials.end() ? KeyBytes{} : subjectPublicKeyInfo(found->second.key);
}

KeyBytes SoftwareSecurityKey::attestationCertificate() const
{
    // Needs no lock: the certificate is written once in the constructor, before the worker starts.
    return state_->certificate;
}

std::vector<std::string> SoftwareSecurityKey::calls() const
{
    std::lock_guard guard(state_->lock);
    return state_->calls;
}

const fido_dev_io_t& SoftwareSecurityKey::io()
{
    return keyIO;
}

int softwareKeyManifest(const std::vector<SoftwareSecurityKey*>& keys, fido_dev_info_t* list, std::size_t capacity,
                        std::size_t* found)
{
    *found = 0;
    for (auto* key : keys) {
        // A full list is not an error; the remaining keys are left out. If an entry cannot be set,
        // the count covers those filled in before it.
        if (*found == capacity) break;
        const int result = fido_dev_info_set(list, *found, key->path().c_str(), "Tamberlyn tests", key->options().name.c_str(),
                                             &SoftwareSecurityKey::io(), nullptr);
        if (result != FIDO_OK) return result;
        ++*found;
    }
    return FIDO_OK;
}

int setSoftwareKeySignalMask(fido_dev_t* device, const sigset_t& mask)
{
    void* handle = device ? fido_dev_io_handle(device) : nullptr;
    if (!handle) return FIDO_ERR_INVALID_ARGUMENT;
    // The cast holds only for a handle that openKey returned, so the device must be a software
    // key.
    auto& hid = connectionOf(handle).hid;
    // The mask is copied into the handle, so the caller's can go; the pointer then makes the next
    // read use the copy.
    hid.sigmask = mask;
    hid.sigmaskp = &hid.sigmask;
    return FIDO_OK;
}

void installSoftwareKeys(const std::vector<SoftwareSecurityKey*>& keys)
{
    // The list is copied but the keys are not: each must outlive the manifest, or be replaced
    // first by installing another list. An empty list leaves no devices to find.
    setFIDODeviceManifest([keys](fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
        return softwareKeyManifest(keys, list, capacity, found);
    });
}

} // namespace tamberlyn::test
