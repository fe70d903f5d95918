// LogCapture: keeps the lines a logger writes while the object lives, then sends the
// logger back to standard error. For tests of what a component logs.
//
//   log::LogCapture log(core::Logger().logger());
//   ...
//   EXPECT_NE(log.Contents().find("Message handler is already added"), std::string::npos);
//
// *logger must outlive the capture. Tests that capture run on one thread.
#pragma once

#include <memory>
#include <string>

#include "chain/log/logger.h"
#include "chain/log/output.h"

namespace corvex::log {

class LogCapture {
 public:
  explicit LogCapture(Logger& logger) : logger_(logger), out_(std::make_shared<StringOutput>()) {
    logger_.SetOutput(out_);
  }
  ~LogCapture() { logger_.SetOutput(Stderr()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Contents() const { return out_->Contents(); }

 private:
  Logger& logger_;
  std::shared_ptr<StringOutput> out_;
};

}  // namespace corvex::log
