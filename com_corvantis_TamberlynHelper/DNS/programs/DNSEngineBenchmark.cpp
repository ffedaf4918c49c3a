// Queries per second and latency of the engine as a forwarder, side by side with dnsmasq as a
// forwarder and with the upstream answered directly. Run by hand:
//
//   dns-engine-benchmark [--seconds 3] [--threads 0] [--names 10000] [--rate 5000] [--cpu-only]
//                        [--long SECONDS [--pause 30]]
//
// Two upstreams, one after the other:
//   dnsmasq    answering from a hosts file on 127.0.0.2 (single-threaded, it caps any forwarder)
//   responder  in this process on 127.0.0.3: SO_REUSEPORT sockets on several threads answering
//              from a table, so that it is never the bottleneck
// In front of each: dnsmasq as a forwarder (--cache-size=0 --no-negcache) on 127.0.0.4 and the
// engine on 127.0.0.1. Each target gets closed-loop clients (one query, wait for its answer, the
// next) at 1, 16 and 64 clients, then one open-loop run with dnsperf (200 outstanding) if it is
// installed. Every query asks for one of --names distinct names, in turn. Against dnsmasq as the
// upstream, dnsperf then sends --rate queries a second to each target in turn, and the CPU seconds
// each target's process spent meanwhile are printed per 100,000 answered queries: the cost of a
// query at a load the machine is not saturated by, where latency rows say little. --cpu-only runs
// those rows alone. --long runs only a sustained load instead, with each upstream: dnsperf at
// full load against the dnsmasq forwarder and then the engine for SECONDS each, printing every
// 5 s window's queries per second, then, after --pause idle seconds, the engine again for a
// minute: a forwarder whose speed fades under a long load, or does not come back after a pause,
// shows here and in no short run. Overloaded dnsmasq as the upstream loses queries, which the
// engine counts as the upstream's failures; the responder shows what the engine itself keeps up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/PrintLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"
#include "platform/foundation/Spawn.hpp"

using namespace tamberlyn::helper::dns;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  std::size_t answered = 0;
  std::size_t lost = 0;
  double seconds = 0;
  double medianMicroseconds = 0;
  double p99Microseconds = 0;
  bool openLoop = false;  // dnsperf: the average stands in for the median, no p99
  double qps() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

std::string nameOf(std::size_t index) { return "h" + std::to_string(index) + ".bench.test"; }

// The question's name in wire form, as the responder's table keys it.
std::string wireName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> makeQuery(std::uint16_t id, const std::string& wire) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), wire.begin(), wire.end());
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// --- the in-process upstream --------------------------------------------------------------

class Responder {
 public:
  Responder(std::size_t names, std::size_t threads) {
    for (std::size_t i = 0; i < names; ++i) {
      table_.emplace(wireName(nameOf(i)), static_cast<std::uint32_t>(0x0A000000 + i));
    }
    for (std::size_t i = 0; i < threads; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      auto sa = socketAddress("127.0.0.3", port_);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        break;
      }
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fds_.push_back(fd);
    }
    for (int fd : fds_) threads_.emplace_back([this, fd] { serve(fd); });
  }
  ~Responder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  bool ok() const { return !fds_.empty(); }

 private:
  static constexpr std::size_t batch = 32;

  void serve(int fd) {
    std::vector<std::array<std::uint8_t, 4096>> in(batch), out(batch);
    std::vector<sockaddr_in> from(batch);
    std::vector<iovec> inVec(batch), outVec(batch);
    std::vector<mmsghdr> inMsg(batch), outMsg(batch);
    while (!stop_.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < batch; ++i) {
        inVec[i] = {in[i].data(), in[i].size()};
        inMsg[i] = {};
        inMsg[i].msg_hdr.msg_iov = &inVec[i];
        inMsg[i].msg_hdr.msg_iovlen = 1;
        inMsg[i].msg_hdr.msg_name = &from[i];
        inMsg[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      // Blocks for the first datagram (or the receive timeout), then takes what is queued.
      const int n = ::recvmmsg(fd, inMsg.data(), batch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      unsigned replies = 0;
      for (int i = 0; i < n; ++i) {
        const std::size_t size = inMsg[i].msg_len;
        const std::size_t length = answer(in[i].data(), size, out[replies].data());
        if (length == 0) continue;
        outVec[replies] = {out[replies].data(), length};
        outMsg[replies] = {};
        outMsg[replies].msg_hdr.msg_iov = &outVec[replies];
        outMsg[replies].msg_hdr.msg_iovlen = 1;
        outMsg[replies].msg_hdr.msg_name = &from[i];
        outMsg[replies].msg_hdr.msg_namelen = inMsg[i].msg_hdr.msg_namelen;
        ++replies;
      }
      if (replies > 0) ::sendmmsg(fd, outMsg.data(), replies, 0);
    }
  }

  // The answer to one query in `reply`, or 0 for one that gets none.
  std::size_t answer(const std::uint8_t* query, std::size_t size, std::uint8_t* reply) const {
    if (size < 17 || (query[2] & 0x80) != 0) return 0;
    std::size_t end = 12;
    while (end < size && query[end] != 0) end += 1 + query[end];
    if (end + 5 > size) return 0;
    const std::string name(reinterpret_cast<const char*>(query + 12), end + 1 - 12);
    const std::size_t questionEnd = end + 5;
    std::memcpy(reply, query, questionEnd);
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD as asked
    reply[3] = 0x80;                                                   // RA
    reply[4] = 0, reply[5] = 1;
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    const auto found = table_.find(name);
    if (found == table_.end()) {
      reply[3] |= 0x03;  // NXDOMAIN
      return questionEnd;
    }
    reply[7] = 1;
    const std::uint32_t a = found->second;
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, static_cast<std::uint8_t>(a >> 24),
                                   static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                                   static_cast<std::uint8_t>(a)};
    std::memcpy(reply + questionEnd, record, sizeof record);
    return questionEnd + sizeof record;
  }

  std::unordered_map<std::string, std::uint32_t> table_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
};

// --- closed-loop clients ------------------------------------------------------------------

struct Client {
  int fd = -1;
  std::uint16_t id = 0;
  Clock::time_point sent;
};

// `clients` sockets with one query outstanding each, spread over a few threads with epoll.
Result closedLoop(const std::string& address, std::uint16_t port, int clients, std::chrono::milliseconds duration,
                  const std::vector<std::string>& wires) {
  const int threadCount = std::min(clients, 8);
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threadCount));
  std::vector<std::size_t> lost(static_cast<std::size_t>(threadCount), 0);
  std::vector<std::thread> threads;
  const auto to = socketAddress(address, port);
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      const int mine = clients / threadCount + (t < clients % threadCount ? 1 : 0);
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Client> own(static_cast<std::size_t>(mine));
      std::size_t next = static_cast<std::size_t>(t) * 7919;
      auto send = [&](Client& c) {
        ++c.id;
        const auto query = makeQuery(c.id, wires[next++ % wires.size()]);
        c.sent = Clock::now();
        ::send(c.fd, query.data(), query.size(), 0);
      };
      for (std::size_t i = 0; i < own.size(); ++i) {
        own[i].fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(own[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        own[i].id = static_cast<std::uint16_t>((t * 64 + i) * 997);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, own[i].fd, &event);
        send(own[i]);
      }
      auto& mineLatencies = latencies[static_cast<std::size_t>(t)];
      std::array<epoll_event, 64> events{};
      std::uint8_t reply[4096];
      auto lastSweep = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int e = 0; e < n; ++e) {
          Client& c = own[events[static_cast<std::size_t>(e)].data.u64];
          ssize_t got;
          while ((got = ::recv(c.fd, reply, sizeof reply, 0)) >= 0) {
            // A late answer to a query given up on is skipped by its id.
            if (got < 2 || ((reply[0] << 8) | reply[1]) != c.id) continue;
            mineLatencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
            send(c);
          }
        }
        const auto now = Clock::now();
        if (now - lastSweep > std::chrono::milliseconds(100)) {
          lastSweep = now;
          for (auto& c : own) {
            if (now - c.sent > std::chrono::seconds(1)) {
              ++lost[static_cast<std::size_t>(t)];
              send(c);
            }
          }
        }
      }
      for (auto& c : own) ::close(c.fd);
      ::close(ep);
    });
  }
  const auto begin = Clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& t : threads) t.join();
  Result result;
  result.seconds = seconds;
  std::vector<double> all;
  for (std::size_t t = 0; t < latencies.size(); ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    result.lost += lost[t];
  }
  result.answered = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    result.medianMicroseconds = all[all.size() / 2];
    result.p99Microseconds = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// --- dnsperf and dnsmasq ------------------------------------------------------------------

std::optional<pid_t> spawn(std::vector<std::string> arguments, const std::optional<std::filesystem::path>& output) {
  platform::SpawnOptions options{.arguments = std::move(arguments)};
  int file = -1;
  if (output) {
    file = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return std::nullopt;
    options.standardOutput = options.standardError = platform::ChildDescriptor::from(file);
  }
  auto pid = platform::spawnProcess(options);
  if (file >= 0) ::close(file);
  return pid;
}

void stopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::optional<double> numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(text.substr(at + label.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Result> dnsperf(const std::filesystem::path& dir, const std::string& address, std::uint16_t port,
                              int seconds, int rate = 0) {
  const auto out = dir / "dnsperf.out";
  std::vector<std::string> arguments = {"/usr/bin/dnsperf", "-s", address, "-p", std::to_string(port), "-d",
                                        (dir / "queries").string(), "-l", std::to_string(seconds), "-q", "200",
                                        "-c", "8", "-t", "1"};
  if (rate > 0) arguments.insert(arguments.end(), {"-Q", std::to_string(rate)});
  auto pid = spawn(arguments, out);
  if (!pid) return std::nullopt;
  ::waitpid(*pid, nullptr, 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  const auto completed = numberAfter(text.str(), "Queries completed:");
  const auto lost = numberAfter(text.str(), "Queries lost:");
  const auto qps = numberAfter(text.str(), "Queries per second:");
  const auto average = numberAfter(text.str(), "Average Latency (s):");
  if (!completed || !qps || !average) return std::nullopt;
  Result r;
  r.openLoop = true;
  r.answered = static_cast<std::size_t>(*completed);
  r.lost = lost ? static_cast<std::size_t>(*lost) : 0;
  r.seconds = *qps > 0 ? *completed / *qps : 0;
  r.medianMicroseconds = *average * 1e6;
  return r;
}

// Queries per second in each `window`-second interval of one full-load dnsperf run.
std::vector<double> dnsperfWindows(const std::filesystem::path& dir, const std::string& address, std::uint16_t port,
                                   int seconds, int window) {
  const auto out = dir / "dnsperf-windows.out";
  auto pid = spawn({"/usr/bin/dnsperf", "-s", address, "-p", std::to_string(port), "-d", (dir / "queries").string(),
                    "-l", std::to_string(seconds), "-q", "200", "-c", "8", "-t", "1", "-S", std::to_string(window)},
                   out);
  if (!pid) return {};
  ::waitpid(*pid, nullptr, 0);
  std::ifstream in(out);
  std::vector<double> windows;
  // Interval lines are "<epoch seconds>: <queries per second>".
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos || line.find_first_not_of("0123456789.") != colon) continue;
    windows.push_back(std::strtod(line.c_str() + colon + 2, nullptr));
  }
  return windows;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void printLongRun(const std::vector<double>& forwarder, const std::vector<double>& engine,
                  const std::vector<double>& afterPause, int window, int pause) {
  const double forwarderMedian = median(forwarder);
  std::printf("  window      forwarder q/s   engine q/s   engine/forwarder median\n");
  for (std::size_t i = 0; i < std::max(forwarder.size(), engine.size()); ++i) {
    const auto at = [&](const std::vector<double>& v) { return i < v.size() ? v[i] : 0.0; };
    std::printf("  %4zu-%-4zu s %12.0f %12.0f   %5.2fx\n", i * window, (i + 1) * window, at(forwarder), at(engine),
                forwarderMedian > 0 ? at(engine) / forwarderMedian : 0.0);
  }
  std::printf("  after %d s idle:\n", pause);
  for (std::size_t i = 0; i < afterPause.size(); ++i) {
    std::printf("  %4zu-%-4zu s %12s %12.0f   %5.2fx\n", i * window, (i + 1) * window, "", afterPause[i],
                forwarderMedian > 0 ? afterPause[i] / forwarderMedian : 0.0);
  }
  if (engine.empty() || forwarderMedian <= 0) return;
  const double lowest = *std::min_element(engine.begin(), engine.end());
  std::printf("  forwarder median %.0f q/s; engine median %.0f, lowest window %.0f (%.2fx), after the pause median %.0f\n",
              forwarderMedian, median(engine), lowest, lowest / forwarderMedian, median(afterPause));
}

std::optional<pid_t> startDnsmasq(std::vector<std::string> extra, const std::string& listen, std::uint16_t port) {
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--listen-address=" + listen,
                                   "--bind-interfaces", "--port=" + std::to_string(port), "--pid-file=",
                                   "--log-facility=/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn(args, std::nullopt);
}

void printRow(const char* target, const char* load, const Result& r) {
  if (r.openLoop) {
    std::printf("  %-10s %-12s %9.0f q/s   average %8.1f us                 answered %8zu  lost %zu\n", target, load,
                r.qps(), r.medianMicroseconds, r.answered, r.lost);
  } else {
    std::printf("  %-10s %-12s %9.0f q/s   median %8.1f us   p99 %8.1f us   answered %8zu  lost %zu\n", target,
                load, r.qps(), r.medianMicroseconds, r.p99Microseconds, r.answered, r.lost);
  }
}

void printRatios(const char* load, const Result& direct, const Result& forwarder, const Result& engine) {
  const char* latency = engine.openLoop ? "average" : "median";
  std::printf("  %-23s engine/forwarder %.2fx q/s   engine %s - direct %+.1f us   forwarder - direct %+.1f us\n",
              load, forwarder.qps() > 0 ? engine.qps() / forwarder.qps() : 0, latency,
              engine.medianMicroseconds - direct.medianMicroseconds,
              forwarder.medianMicroseconds - direct.medianMicroseconds);
}

// User and system CPU seconds of a process so far: another one's from /proc (clock ticks), this
// one's from getrusage.
std::optional<double> cpuSeconds(std::optional<pid_t> pid) {
  if (!pid) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks[2] = {0, 0};
  // After the name: state is field 3, utime 14 and stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) ticks[0] = std::stoull(field);
    if (index == 15) ticks[1] = std::stoull(field);
  }
  return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool waitForAnswer(const std::string& address, std::uint16_t port, const std::vector<std::string>& wires) {
  for (int i = 0; i < 50; ++i) {
    if (closedLoop(address, port, 1, std::chrono::milliseconds(100), wires).answered > 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::size_t threads = 0, names = 10000;
  int rate = 5000;
  bool cpuOnly = false;
  int longSeconds = 0, pause = 30;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (!std::strcmp(argv[i], "--cpu-only")) cpuOnly = true;
    else if (valued && !std::strcmp(argv[i], "--long")) longSeconds = std::max(10, std::atoi(argv[++i]));
    else if (valued && !std::strcmp(argv[i], "--pause")) pause = std::max(0, std::atoi(argv[++i]));
    else if (valued && !std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[++i]));
    else if (valued && !std::strcmp(argv[i], "--threads")) threads = static_cast<std::size_t>(std::atoi(argv[++i]));
    else if (valued && !std::strcmp(argv[i], "--names")) names = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    else if (valued && !std::strcmp(argv[i], "--rate")) rate = std::max(1, std::atoi(argv[++i]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = corvantis::Platform::temporaryDirectory("dns-engine-benchmark");
  if (!dir) return 1;
  {
    std::ofstream hosts(*dir / "hosts");
    std::ofstream queries(*dir / "queries");
    for (std::size_t i = 0; i < names; ++i) {
      hosts << "10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << " " << nameOf(i) << "\n";
      queries << nameOf(i) << " A\n";
    }
  }
  std::filesystem::permissions(*dir, std::filesystem::perms(0755));
  std::filesystem::permissions(*dir / "hosts", std::filesystem::perms(0644));
  std::vector<std::string> wires;
  for (std::size_t i = 0; i < names; ++i) wires.push_back(wireName(nameOf(i)));
  const bool haveDnsperf = std::filesystem::exists("/usr/bin/dnsperf");

  setDNSLogger(std::make_shared<corvantis::PrintLogger>(corvantis::LogLevel::info, false));
  setDNSDebugLogging(false);
  Responder responder(names, std::max(4u, std::thread::hardware_concurrency() / 3));
  const auto upstreamPort = corvantis::Platform::freePortNumber(corvantis::SocketTransport::udp);
  const auto forwarderPort = corvantis::Platform::freePortNumber(corvantis::SocketTransport::udp);
  if (!responder.ok() || !upstreamPort || !forwarderPort) return 1;
  auto upstream = startDnsmasq({"--addn-hosts=" + (*dir / "hosts").string()}, "127.0.0.2",
                               static_cast<std::uint16_t>(*upstreamPort));
  if (!upstream) {
    std::fprintf(stderr, "cannot start dnsmasq\n");
    return 1;
  }

  std::printf("%d s per run, %u cores, %zu names; closed-loop clients, then dnsperf -q 200 -c 8\n", seconds,
              std::thread::hardware_concurrency(), names);
  int status = 0;
  struct Upstream {
    const char* name;
    const char* address;
    std::uint16_t port;
  };
  const Upstream upstreams[] = {{"dnsmasq", "127.0.0.2", static_cast<std::uint16_t>(*upstreamPort)},
                                {"responder", "127.0.0.3", responder.port()}};
  const auto duration = std::chrono::milliseconds(seconds * 1000);
  if (longSeconds && !haveDnsperf) {
    std::fprintf(stderr, "--long needs dnsperf\n");
    return 1;
  }
  for (const auto& up : upstreams) {
    // The CPU rows need dnsmasq's own process as the upstream.
    if (cpuOnly && std::strcmp(up.name, "dnsmasq") != 0) continue;
    auto forwarder = startDnsmasq({"--server=" + std::string(up.address) + "#" + std::to_string(up.port),
                                   "--cache-size=0", "--no-negcache"},
                                  "127.0.0.4", static_cast<std::uint16_t>(*forwarderPort));
    DNSProxy proxy(std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("127.0.0.1")});
    proxy.setThreadCount(threads);
    proxy.endpoints()->endpoints().push_back(std::make_shared<DNSEndpoint>(
        *corvantis::IPAddress::fromString(up.address), up.port, DNSEndpoint::DNSNetworkProtocol::udp));
    std::thread engine([&] { proxy.start(); });
    const bool ready = forwarder && proxy.waitUntilListening(std::chrono::seconds(5)) &&
                       waitForAnswer(up.address, up.port, wires) &&
                       waitForAnswer("127.0.0.4", static_cast<std::uint16_t>(*forwarderPort), wires) &&
                       waitForAnswer("127.0.0.1", proxy.listenPort(), wires);
    if (ready) {
      std::printf("upstream %s\n", up.name);
      struct Target {
        const char* name;
        const char* address;
        std::uint16_t port;
      };
      const Target targets[] = {{"direct", up.address, up.port},
                                {"forwarder", "127.0.0.4", static_cast<std::uint16_t>(*forwarderPort)},
                                {"engine", "127.0.0.1", proxy.listenPort()}};
      if (longSeconds) {
        constexpr int window = 5;
        std::printf("sustained full load (dnsperf -q 200 -c 8), %d s each, %d s windows\n", longSeconds, window);
        const auto forwarder = dnsperfWindows(*dir, targets[1].address, targets[1].port, longSeconds, window);
        const auto engine = dnsperfWindows(*dir, targets[2].address, targets[2].port, longSeconds, window);
        std::this_thread::sleep_for(std::chrono::seconds(pause));
        const auto afterPause = dnsperfWindows(*dir, targets[2].address, targets[2].port, 60, window);
        printLongRun(forwarder, engine, afterPause, window, pause);
      }
      for (int clients : {1, 16, 64}) {
        if (cpuOnly || longSeconds) break;
        Result results[3];
        for (int t = 0; t < 3; ++t) {
          closedLoop(targets[t].address, targets[t].port, clients, std::chrono::milliseconds(300), wires);  // warm-up
          results[t] = closedLoop(targets[t].address, targets[t].port, clients, duration, wires);
          printRow(targets[t].name, (std::to_string(clients) + " clients").c_str(), results[t]);
        }
        printRatios((std::to_string(clients) + " clients").c_str(), results[0], results[1], results[2]);
      }
      if (haveDnsperf && !cpuOnly && !longSeconds) {
        std::optional<Result> results[3];
        for (int t = 0; t < 3; ++t) {
          results[t] = dnsperf(*dir, targets[t].address, targets[t].port, seconds);
          if (results[t]) printRow(targets[t].name, "dnsperf", *results[t]);
        }
        if (results[0] && results[1] && results[2]) printRatios("dnsperf", *results[0], *results[1], *results[2]);
      }
      if (haveDnsperf && !longSeconds && std::strcmp(up.name, "dnsmasq") == 0) {
        // The responder answers in this process, whose CPU time is the engine's here.
        const std::optional<pid_t> processes[3] = {upstream, forwarder, std::nullopt};
        double perQuery[3] = {0, 0, 0};
        bool measured = true;
        for (int t = 0; t < 3; ++t) {
          const auto before = cpuSeconds(processes[t]);
          const auto result = dnsperf(*dir, targets[t].address, targets[t].port, seconds, rate);
          const auto after = cpuSeconds(processes[t]);
          if (!before || !after || !result || result->answered == 0) {
            measured = false;
            continue;
          }
          perQuery[t] = (*after - *before) * 100000.0 / static_cast<double>(result->answered);
          std::printf("  %-10s %-12s %9.0f q/s   CPU %6.3f s per 100k queries            answered %8zu  lost %zu\n",
                      targets[t].name, (std::to_string(rate) + " q/s").c_str(), result->qps(), perQuery[t],
                      result->answered, result->lost);
        }
        if (measured && perQuery[1] > 0) {
          std::printf("  %-23s engine/forwarder %.2fx CPU per query\n", (std::to_string(rate) + " q/s").c_str(),
                      perQuery[2] / perQuery[1]);
        }
      }
    } else {
      std::fprintf(stderr, "upstream %s: a forwarder did not come up\n", up.name);
      status = 1;
    }
    proxy.stop();
    engine.join();
    if (forwarder) stopChild(*forwarder);
    std::fflush(stdout);
  }
  stopChild(*upstream);
  std::filesystem::remove_all(*dir);
  return status;
}
