/*
 * Keeps the free indexes on a stack under one mutex, with one condition variable for both
 * borrowers and Close.
 */
#include "keys/index_pool.h"

namespace morwick::keys {

IndexPool::IndexPool(size_t size) : size_(size) {
  // Pushed in descending order so that 0 is lent first: size 3 stores 2, 1, 0.
  for (size_t i = size; i > 0; --i) free_.push_back(i - 1);
}

std::optional<size_t> IndexPool::Acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !free_.empty(); });
  if (closed_) return std::nullopt;
  const size_t index = free_.back();
  free_.pop_back();
  return index;
}

void IndexPool::Release(size_t index) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(index);
  }
  // Borrowers and Close wait for different conditions on this variable, so waking just one could
  // pick a waiter that cannot go on.
  changed_.notify_all();
}

bool IndexPool::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return free_.size() == size_; });
  return true;
}

}  // namespace morwick::keys
