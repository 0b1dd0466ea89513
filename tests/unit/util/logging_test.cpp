/*
 * Checks the logger from make_std_streams_logger. Trace, debug and info lines must go to the first
 * stream and warn, error and critical to the second. Each line is a bracketed local timestamp with
 * milliseconds, the bracketed level name and the message.
 */
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string read_all(std::FILE* f) {
  // Rewinds first, because the logger's writes leave the position at the end of the file.
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST(Logging, FormatAndStreamSplit) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto logger = halvern::util::make_std_streams_logger(out, err);
  logger->trace("(op) t");
  logger->debug("(op) d");
  logger->info("(run) setup started");
  logger->warn("(op) w");
  logger->error("(op) e");
  logger->critical("(op) c");

  // Each record starts with [YYYY-MM-DD HH:MM:SS.mmm] and a space.
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";
  const std::regex out_re("^" + stamp + R"(\[trace\] \(op\) t\n)" + stamp + R"(\[debug\] \(op\) d\n)" +
                          stamp + R"(\[info\] \(run\) setup started\n$)");
  const std::regex err_re("^" + stamp + R"(\[warn\] \(op\) w\n)" + stamp + R"(\[error\] \(op\) e\n)" +
                          stamp + R"(\[critical\] \(op\) c\n$)");
  const auto out_text = read_all(out);
  const auto err_text = read_all(err);
  EXPECT_TRUE(std::regex_match(out_text, out_re)) << out_text;
  EXPECT_TRUE(std::regex_match(err_text, err_re)) << err_text;
  std::fclose(out);
  std::fclose(err);
}

TEST(Logging, LocalTimeOfTheRecord) {
  std::FILE* out = std::tmpfile();
  auto logger = halvern::util::make_std_streams_logger(out, out);
  const std::time_t before = std::time(nullptr);
  logger->info("x");
  std::tm local{};
  localtime_r(&before, &local);
  char date[32];
  std::strftime(date, sizeof date, "[%Y-%m-%d %H:", &local);
  // rfind from position 0 checks that the text starts with the date and hour of the time taken
  // before the call; minutes are left out, so a record written a little later still matches.
  EXPECT_EQ(read_all(out).rfind(date, 0), 0u);
  std::fclose(out);
}

}  // namespace
