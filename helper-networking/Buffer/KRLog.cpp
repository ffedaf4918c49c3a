#include "helper-networking/Buffer/KRLog.hpp"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace kr {

namespace {
std::mutex sinkMutex;
std::function<void(const std::string&)>& sinkStorage()
{
    static std::function<void(const std::string&)> sink;
    return sink;
}
} // namespace

void krLog(const std::string& line)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = sinkStorage();
    }
    if (sink) {
        sink(line);
        return;
    }
    syslog(LOG_DAEMON | LOG_NOTICE, "%s", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::function<void(const std::string&)> setKRLogSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(sinkMutex);
    auto previous = std::move(sinkStorage());
    sinkStorage() = std::move(sink);
    return previous;
}

} // namespace kr
