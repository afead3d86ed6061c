// Producer cost of one log line: ours against spdlog's asynchronous logger, both writing a
// comparable JSON line with one write(2) per line to the same descriptor on /dev/null, and
// the cost of a filtered-out debug line. bench/logger/run alternates the two and prints the
// ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"

namespace {

constexpr const char* kVin = "WVWZZZ1JZXW000001";
constexpr const char* kMessage = "Collected cost metrics";

int dev_null = -1;

// The sink both loggers write to: one write(2) of the finished line.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    (void)!::write(dev_null, line.data(), line.size());
  }
  void flush_() override {}
};

std::shared_ptr<spdlog::async_logger> peer;          // never waits: drops the oldest
std::shared_ptr<spdlog::async_logger> peer_default;  // spdlog's default: waits when full

void SetUp() {
  dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::internal::SetOutput(dev_null);
  logger::GetLogger();
  (void)logger::SetGlobalLevel("info");

  // spdlog's default queue size and one writer thread. `peer` uses overrun_oldest so that,
  // like ours, it never waits for the writer when it falls behind; `peer_default` is the
  // asynchronous logger as spdlog makes it by default (block: wait for room).
  spdlog::init_thread_pool(8192, 1);
  peer = std::make_shared<spdlog::async_logger>("peer", std::make_shared<FdSink>(),
                                                spdlog::thread_pool(),
                                                spdlog::async_overflow_policy::overrun_oldest);
  peer_default = std::make_shared<spdlog::async_logger>("peer-default", std::make_shared<FdSink>(),
                                                        spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
  for (auto* l : {&peer, &peer_default}) {
    // The keys of our line; spdlog puts its own time and caller after the formatted text.
    (*l)->set_pattern(R"({"level":"%l",%v,"time":"%Y-%m-%dT%H:%M:%S%z","caller":"%g:%#"})",
                      spdlog::pattern_time_type::local);
    (*l)->set_level(spdlog::level::info);
  }
}

// spdlog has no fields: the field and the message go into the formatted text, the way an
// application would write a JSON line with it.
void PeerLine(spdlog::async_logger& logger, spdlog::level::level_enum level) {
  logger.log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level,
             R"("vin":"{}","message":"{}")", kVin, kMessage);
}

void BM_Ours_InfoLine(benchmark::State& state) {
  for (auto _ : state) logger::Info().Str("vin", kVin).Msg(kMessage);
  if (state.thread_index() == 0) logger::internal::Flush();
}

void BM_Spdlog_InfoLine(benchmark::State& state) {
  for (auto _ : state) PeerLine(*peer, spdlog::level::info);
}

void BM_SpdlogDefault_InfoLine(benchmark::State& state) {
  for (auto _ : state) PeerLine(*peer_default, spdlog::level::info);
}

void BM_Ours_FilteredDebug(benchmark::State& state) {
  for (auto _ : state) logger::Debug().Str("vin", kVin).Msg(kMessage);
}

void BM_Spdlog_FilteredDebug(benchmark::State& state) {
  for (auto _ : state) PeerLine(*peer, spdlog::level::debug);
}

BENCHMARK(BM_Ours_InfoLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog_InfoLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogDefault_InfoLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Ours_FilteredDebug)->Threads(1)->UseRealTime();
BENCHMARK(BM_Spdlog_FilteredDebug)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  SetUp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Like the service: no orderly stop of either writer.
  _exit(0);
}
