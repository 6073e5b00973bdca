/*
 * Keeps the process logger, the framework logger and the format name behind one mutex. The getters
 * return copies, so logging runs without this mutex, and a later Set leaves loggers already handed
 * out unchanged. FromContext falls back to the process logger when the context carries none.
 */
#include "log/global.h"

#include <mutex>

namespace morwick::log {
namespace {

const base::ContextKey<Logger> kLoggerKey{"logger"};

// Built on first use, so it is ready even for callers that run during static initialisation.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
Logger& Global() {
  static Logger logger;
  return logger;
}
Logger& Framework() {
  static Logger logger;
  return logger;
}

std::string& FormatSetting() {
  static std::string format;
  return format;
}

}  // namespace

std::string ActiveFormat() {
  std::lock_guard lock(Mu());
  return FormatSetting();
}

void SetActiveFormat(std::string format) {
  std::lock_guard lock(Mu());
  FormatSetting() = std::move(format);
}

Logger ProcessLogger() {
  std::lock_guard lock(Mu());
  return Global();
}

void SetProcessLogger(Logger logger) {
  std::lock_guard lock(Mu());
  Global() = std::move(logger);
}

Logger ControllerFrameworkLogger() {
  std::lock_guard lock(Mu());
  return Framework();
}

void SetControllerFrameworkLogger(Logger logger) {
  std::lock_guard lock(Mu());
  Framework() = std::move(logger);
}

Logger FromContext(const base::Context& ctx) {
  if (const Logger* logger = ctx.Value(kLoggerKey)) return *logger;
  return ProcessLogger().WithValues("source", "global");
}

base::Context NewContext(const base::Context& ctx, Logger logger) {
  return base::WithValue(ctx, kLoggerKey, std::move(logger));
}

}  // namespace morwick::log
