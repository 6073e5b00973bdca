/*
 * Collects clean-up functions and runs them under the same lock that guards registration.
 */
#include "keys/cleaner.h"

namespace morwick::keys {

void Cleaner::AddCleanupFunc(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  cleanup_funcs_.push_back(std::move(fn));
}

void Cleaner::Run() {
  std::lock_guard lock(mu_);
  for (const auto& fn : cleanup_funcs_) fn();
}

std::pair<std::shared_ptr<Cleaner>, std::function<void()>> NewCleaner() {
  auto cleaner = std::make_shared<Cleaner>();
  // The returned function holds its own shared pointer, so it stays usable after the caller drops
  // the Cleaner.
  return {cleaner, [cleaner] { cleaner->Run(); }};
}

}  // namespace morwick::keys
