// Download throughput of the HTTP component against the curl command line on the same
// URL, both from the in-process test server. The component runs with work events wired
// like the run's (percent, caption, amount and speed texts, message processing after
// every report) into a stream that discards the bytes. Goal: ours >= 0.9 x curl.
//
// Usage: bench_download [size in MB, default 200] [rounds, default 3]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/exception.h"
#include "platform/http.h"
#include "platform/stream.h"
#include "support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

class DiscardStream : public kel::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    size_ += count;
    return count;
  }
  int64_t Seek(int64_t, kel::SeekOrigin) override { return size_; }
  int64_t Size() override { return size_; }

 private:
  int64_t size_ = 0;
};

// Stands for the window's message processing; kept opaque so the call is not optimised away.
void (*volatile process_messages)() = [] {};

// The state that the run's handlers keep, and the texts they build at each report.
struct RunLikeHandlers {
  explicit RunLikeHandlers(kel::TIdHTTP& h) : http(h) {}
  kel::TIdHTTP& http;
  int64_t last_count = 0;
  uint32_t last_tick = 0;
  int percent = 0;
  std::string caption, amount, speed, line;
  size_t reports = 0;

  static uint32_t Tick() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  }

  void Attach() {
    http.OnWorkBegin = [this](kel::TWorkMode, int64_t) {
      if (http.Response.ContentLength > 1024)
        line = "Loading " + std::to_string(http.Response.ContentLength / 1024) + " kb.";
      last_count = 0;
      last_tick = 0;
    };
    http.OnWork = [this](kel::TWorkMode, int64_t count) { Work(count); };
    http.OnWorkEnd = [this](kel::TWorkMode) {
      percent = 0;
      amount.clear();
      speed.clear();
      caption = "Patcher";
    };
    http.OnIdle = [] { process_messages(); };
  }

  void Work(int64_t count) {
    ++reports;
    int64_t total = http.Response.ContentLength;
    if (total != 0) {
      double p = std::trunc(static_cast<double>(count) / static_cast<double>(total) * 100.0);
      if (p >= 0 && p <= 100) percent = static_cast<int>(p);
    }
    caption = std::to_string(percent) + "% Patcher";
    amount = std::to_string(count / 1024) + "/" + std::to_string(total / 1024) + " kb";
    uint32_t now = Tick();
    if (last_tick == 0) {
      last_tick = now;
      last_count = count;
    } else if (static_cast<int32_t>(now - last_tick) >= 1000) {
      speed = std::to_string((count - last_count) / static_cast<int32_t>(now - last_tick)) + " kb/s";
      last_tick = now;
      last_count = count;
    }
    process_messages();
  }
};

double OursSeconds(const std::string& url, int64_t size, size_t& reports) {
  kel::TIdHTTP http;
  RunLikeHandlers handlers(http);
  handlers.Attach();
  DiscardStream sink;
  auto start = Clock::now();
  http.Get(url, sink);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink.Size() != size) throw kel::Exception("short download: " + std::to_string(sink.Size()));
  reports = handlers.reports;
  return seconds;
}

// curl's own measure of the transfer (time_total), so its process start does not count.
double CurlSeconds(const std::string& url, int64_t size) {
  std::string command = "curl -s -o /dev/null -w '%{size_download} %{time_total}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw kel::Exception("cannot run curl");
  long long received = 0;
  double seconds = 0;
  int fields = std::fscanf(pipe, "%lld %lf", &received, &seconds);
  int status = pclose(pipe);
  if (fields != 2 || status != 0 || received != size) throw kel::Exception("curl failed");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int64_t size = megabytes * 1024 * 1024;
  try {
    kel::test::HttpServer server;
    std::string body(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
    server.SetFile("big.bin", std::move(body));
    std::string url = server.BaseUrl() + "big.bin";

    double ours = 1e9, theirs = 1e9;
    size_t reports = 0;
    for (int i = 0; i < rounds; ++i) {
      ours = std::min(ours, OursSeconds(url, size, reports));
      theirs = std::min(theirs, CurlSeconds(url, size));
    }
    double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("size: %lld MB, best of %d rounds\n", static_cast<long long>(megabytes), rounds);
    std::printf("TIdHTTP:  %8.1f MB/s (%.3f s, %zu work events)\n", mb / ours, ours, reports);
    std::printf("curl CLI: %8.1f MB/s (%.3f s)\n", mb / theirs, theirs);
    std::printf("ratio ours/curl: %.2f (goal >= 0.90)\n", theirs / ours);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    return 1;
  }
}
