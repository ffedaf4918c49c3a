// The connection log, the connected durations, the cipher texts and the traffic samples.
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/DateFormatting.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <chrono>

namespace tamberlyn {

namespace {

// "<n> <unit>", the unit localised in its singular or plural form.
std::string amount(std::int64_t n, const char* singular, const char* plural)
{
    // Only exactly 1 takes the singular, so 0 would read as plural; the callers here pass positive
    // amounts only.
    return std::to_string(n) + " " + platform::localizedString(n == 1 ? singular : plural);
}

// The menu row's rule: below one kilobyte reads "0 KB".
std::string menuBytes(std::uint64_t bytes)
{
    // 1023 bytes still read "0 KB"; from 1024 on the general formatter decides the text.
    return bytes < 1024 ? "0 KB" : platform::formatByteCount(bytes);
}

} // namespace

// --- log -----------------------------------------------------------------------------------

void VPNGUIConnection::addLogEntry(LogLevel level, const std::string& message)
{
    std::string line = platform::formatLogTimestamp(ApplicationContext::currentDate()) + ": " + message;
    // appendLogLine() takes its line by value, so this copy stays intact for publishLogLine().
    // Publishing waits until the block has ended, so an owner that reads the log back does not
    // enter logQueue from inside it.
    logQueue->sync([&] { appendLogLine(level, line); });
    publishLogLine(line);
}

// Touches log_ without entering logQueue itself, so the caller must already be on it, as
// addLogEntry() is.
void VPNGUIConnection::appendLogLine(LogLevel level, std::string line)
{
    const std::size_t before = log_.size();
    log_.push_back({level, std::move(line)});
    // The size is taken before the push: once the log holds maximumLogEntries, each new entry
    // drops the oldest one and the size stays at the limit.
    if (before >= maximumLogEntries) log_.pop_front();
}

// An empty line means the log changed without gaining an entry, as after clearLog(): the global
// log gets nothing, but the owner still hears of the change.
void VPNGUIConnection::publishLogLine(const std::optional<std::string>& line)
{
    auto owner = delegate.lock();
    if (!owner) return;
    if (line && owner->appendToGlobalLog()) owner->writeGlobalLog(*line);
    // weak_from_this() yields nothing once the connection is being destroyed, where
    // shared_from_this() would throw. The notification is then simply dropped.
    if (auto self = weak_from_this().lock()) owner->logChanged(self);
}

std::string VPNGUIConnection::logContents() const
{
    // Built inside logQueue so that no entry is added or dropped during the walk. The newline goes
    // before every line but the first, so the text has no trailing one.
    return logQueue->syncResult([&] {
        std::string text;
        for (const auto& entry : log_) {
            if (!text.empty()) text += '\n';
            text += entry.line;
        }
        return text;
    });
}

std::vector<VPNGUIConnection::LogEntry> VPNGUIConnection::log() const
{
    // Hands out a copy made on the queue; the caller can walk it while new entries arrive.
    return logQueue->syncResult([&] { return std::vector<LogEntry>(log_.begin(), log_.end()); });
}

void VPNGUIConnection::clearLog()
{
    logQueue->sync([&] { log_.clear(); });
    publishLogLine(std::nullopt);
}

// --- durations and ciphers -----------------------------------------------------------------

std::int64_t VPNGUIConnection::connectedDuration() const
{
    // In every state but connected the duration is 0, whatever connectedTime still holds.
    if (stateWithReason().state != State::connected) return 0;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(ApplicationContext::currentDate().time_since_epoch()).count();
    return now - connectedTime.value_or(0);
}

std::string VPNGUIConnection::connectedTimeDescription() const
{
    // The state is read here and again in connectedDuration(). If the connection drops between the
    // two, the duration is 0 and the text comes out empty as well.
    if (stateWithReason().state != State::connected) return {};
    const std::int64_t d = connectedDuration();
    std::vector<std::string> parts;
    // Units that are zero are left out: 3605 seconds give "1 hour, 5 seconds" in English, without
    // a minutes part.
    if (auto n = d / 86400; n > 0) parts.push_back(amount(n, "day", "days"));
    if (auto n = (d % 86400) / 3600; n > 0) parts.push_back(amount(n, "hour", "hours"));
    if (auto n = (d % 3600) / 60; n > 0) parts.push_back(amount(n, "minute", "minutes"));
    // From one day on the seconds are dropped: 90061 seconds read "1 day, 1 hour, 1 minute".
    if (d < 86400)
        if (auto n = d % 60; n > 0) parts.push_back(amount(n, "second", "seconds"));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

std::string VPNGUIConnection::connectedTimeShortDescription() const
{
    if (stateWithReason().state != State::connected) return {};
    const std::int64_t d = connectedDuration();
    // Only the largest unit that fits is shown, rounded down: 7199 seconds read "1 hour". During
    // the first second the text is empty.
    if (d >= 86400) return amount(d / 86400, "day", "days");
    if (d >= 3600) return amount(d / 3600, "hour", "hours");
    if (d >= 60) return amount(d / 60, "minute", "minutes");
    if (d >= 1) return amount(d, "second", "seconds");
    return {};
}

std::optional<std::string> VPNGUIConnection::cipherDescription() const
{
    if (!cipher) return std::nullopt;
    // A key size below 1 counts as unknown and leaves the bare name.
    if (cipher->keySize >= 1) return cipher->name + " (" + std::to_string(cipher->keySize) + " bit key)";
    return cipher->name;
}

std::optional<std::string> VPNGUIConnection::controlCipherDescription() const
{
    if (!controlCipher) return std::nullopt;
    const auto& c = *controlCipher;
    // Each missing detail shortens the text: no size gives the name alone, no key type gives "(256
    // bit key)", and a key type "EC" gives "(256 bit EC key)".
    if (c.keySize < 1) return c.name;
    if (!c.keyType) return c.name + " (" + std::to_string(c.keySize) + " bit key)";
    return c.name + " (" + std::to_string(c.keySize) + " bit " + *c.keyType + " key)";
}

// --- traffic ---------------------------------------------------------------------------------

std::optional<corvantis::NetworkInterface::TrafficTotals> VPNGUIConnection::interfaceTrafficTotals() const
{
    if (!networkInterface) return std::nullopt;
    return networkInterface->trafficTotals();
}

// Returns the bytes counted since the previous sample, not divided by the elapsed time, and moves
// the stored counters on. It must therefore run once per tick and on trafficQueue, as
// trackTrafficRates() does.
VPNGUIConnection::Traffic VPNGUIConnection::readTrafficRates()
{
    const auto counters = interfaceTrafficTotals();
    // Without an interface the stored counters stay as they are, so the totals keep their last
    // value.
    if (!counters) return {0, 0};
    // An unset flag counts as a first read too.
    if (firstTrafficRateRead_.value_or(true)) {
        // The first sample of an attempt only primes the counters.
        firstTrafficRateRead_ = false;
        // Whatever the interface had already counted enters totals() through these fields, but
        // never shows up as a rate.
        lastTrafficIn_ = counters->in;
        lastTrafficOut_ = counters->out;
        return {0, 0};
    }
    auto rate = [](std::uint64_t counter, std::optional<std::uint64_t>& last, std::optional<std::uint64_t>& prior) {
        std::uint64_t previous = last.value_or(0);
        if (counter < previous) {
            // The interface's counter restarted: what it had counted stays in the total.
            prior = prior.value_or(0) + previous;
            previous = 0;
        }
        last = counter;
        return counter - previous;
    };
    const std::uint64_t in = rate(counters->in, lastTrafficIn_, priorTotalTrafficIn_);
    const std::uint64_t out = rate(counters->out, lastTrafficOut_, priorTotalTrafficOut_);
    return {in, out};
}

void VPNGUIConnection::trackTrafficRates()
{
    // Reading and appending both happen on trafficQueue, so that a reset never meets a tick
    // half-way.
    Traffic rates;
    trafficQueue->sync([&] {
        rates = readTrafficRates();
        appendTrafficRates(rates.first, rates.second);
    });
    // Outside trafficQueue: the views read the counters back through it.
    auto owner = delegate.lock();
    // Both the owner and the connection must still exist for the report; the sample itself has
    // been stored either way.
    if (auto self = weak_from_this().lock(); owner && self) owner->trafficRead(rates.first, rates.second, self);
}

// Expects to run on trafficQueue. Both histories and both current rates change together, so a
// reader on that queue sees values of one sample.
void VPNGUIConnection::appendTrafficRates(std::uint64_t in, std::uint64_t out)
{
    auto append = [](std::optional<std::vector<std::uint64_t>>& history, std::uint64_t value) {
        if (!history) history.emplace();
        history->push_back(value);
        // Keeps the newest trafficHistoryLength samples by dropping the oldest.
        if (history->size() > trafficHistoryLength) history->erase(history->begin());
    };
    append(trafficInRates_, in);
    append(trafficOutRates_, out);
    currentTrafficRateIn_ = in;
    currentTrafficRateOut_ = out;
}

void VPNGUIConnection::resetTrafficHistories()
{
    // Filled with zeros to full length, so the history keeps a constant size from the first sample
    // on: each append pushes one zero out. This does not enter trafficQueue itself; keeping it
    // apart from a running tick is up to the caller.
    trafficInRates_ = std::vector<std::uint64_t>(trafficHistoryLength, 0);
    trafficOutRates_ = std::vector<std::uint64_t>(trafficHistoryLength, 0);
}

template <class T>
T VPNGUIConnection::onTrafficQueue(T VPNGUIConnection::*field) const
{
    // Copies the field named by the member pointer while on the queue. The getters below rest on
    // this, so they must not be called from a block that is already running on trafficQueue.
    return trafficQueue->syncResult([&] { return this->*field; });
}

std::optional<std::vector<std::uint64_t>> VPNGUIConnection::trafficInRates() const
{
    return onTrafficQueue(&VPNGUIConnection::trafficInRates_);
}
std::optional<std::vector<std::uint64_t>> VPNGUIConnection::trafficOutRates() const
{
    return onTrafficQueue(&VPNGUIConnection::trafficOutRates_);
}
std::optional<std::uint64_t> VPNGUIConnection::lastTrafficIn() const
{
    return onTrafficQueue(&VPNGUIConnection::lastTrafficIn_);
}
std::optional<std::uint64_t> VPNGUIConnection::lastTrafficOut() const
{
    return onTrafficQueue(&VPNGUIConnection::lastTrafficOut_);
}
std::optional<std::uint64_t> VPNGUIConnection::priorTotalTrafficIn() const
{
    return onTrafficQueue(&VPNGUIConnection::priorTotalTrafficIn_);
}
std::optional<std::uint64_t> VPNGUIConnection::priorTotalTrafficOut() const
{
    return onTrafficQueue(&VPNGUIConnection::priorTotalTrafficOut_);
}
std::optional<std::uint64_t> VPNGUIConnection::currentTrafficRateIn() const
{
    return onTrafficQueue(&VPNGUIConnection::currentTrafficRateIn_);
}
std::optional<std::uint64_t> VPNGUIConnection::currentTrafficRateOut() const
{
    return onTrafficQueue(&VPNGUIConnection::currentTrafficRateOut_);
}
std::optional<bool> VPNGUIConnection::firstTrafficRateRead() const
{
    return onTrafficQueue(&VPNGUIConnection::firstTrafficRateRead_);
}

VPNGUIConnection::Traffic VPNGUIConnection::totals() const
{
    // Both sums are formed in one block. Combining the single getters instead could mix values
    // from before and after a tick.
    return trafficQueue->syncResult([&] {
        return Traffic{priorTotalTrafficIn_.value_or(0) + lastTrafficIn_.value_or(0),
                       priorTotalTrafficOut_.value_or(0) + lastTrafficOut_.value_or(0)};
    });
}

VPNGUIConnection::TextPair VPNGUIConnection::trafficRateStrings() const
{
    // The two rates are fetched together so that they belong to the same sample; an unset rate
    // counts as 0.
    const auto [in, out] = trafficQueue->syncResult(
        [&] { return Traffic{currentTrafficRateIn_.value_or(0), currentTrafficRateOut_.value_or(0)}; });
    return {menuBytes(in), menuBytes(out)};
}

VPNGUIConnection::TextPair VPNGUIConnection::trafficTotalStrings() const
{
    const auto [in, out] = totals();
    return {platform::formatByteCount(in), platform::formatByteCount(out)};
}

VPNGUIConnection::TextPair VPNGUIConnection::menuTrafficTotalStrings() const
{
    // The same totals as trafficTotalStrings(), but with the menu's rule for amounts below one
    // kilobyte.
    const auto [in, out] = totals();
    return {menuBytes(in), menuBytes(out)};
}

} // namespace tamberlyn
