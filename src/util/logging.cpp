#include "util/logging.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>

namespace halvern::util {
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warn";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "critical";
    default: return "off";
  }
}

// Formats the line itself: spdlog's own level names ("warning") are not the ones we print.
class StdStreamsSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdStreamsSink(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);

    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec, millis, level_text(msg.level));
    line.append(msg.payload.begin(), msg.payload.end());
    line.push_back('\n');

    std::FILE* stream = msg.level >= spdlog::level::warn ? err_ : out_;
    std::fwrite(line.data(), 1, line.size(), stream);
    // A line is complete on its stream before the call returns, so nothing is lost when the
    // process ends abruptly (tray "quit", a second instance, a fatal error).
    std::fflush(stream);
  }
  void flush_() override {
    std::fflush(out_);
    std::fflush(err_);
  }

 private:
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

std::shared_ptr<spdlog::logger> make_std_streams_logger(std::FILE* out, std::FILE* err) {
  auto logger = std::make_shared<spdlog::logger>("halvern", std::make_shared<StdStreamsSink>(out, err));
  logger->set_level(spdlog::level::trace);
  return logger;
}

void install_default_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = make_std_streams_logger(stdout, stderr);
    logger->set_level(spdlog::level::info);  // main opens the filter to every level
    spdlog::set_default_logger(std::move(logger));
  });
}

}  // namespace halvern::util
