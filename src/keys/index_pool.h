// Lending a fixed set of indexes, each to one holder at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace morwick::keys {

// Lends the indexes 0..size-1. The index returned last is lent first, so that a
// caller that works alone keeps using the same one.
// Thread safety: safe for concurrent use.
class IndexPool {
 public:
  // REQUIRES: size > 0.
  explicit IndexPool(size_t size);

  size_t size() const { return size_; }

  // A free index, waiting while every index is lent; nullopt once Close has begun
  // (also for callers that were waiting).
  std::optional<size_t> Acquire();
  // REQUIRES: `index` was lent by Acquire and not yet given back.
  void Release(size_t index);

  // Refuses every later Acquire and waits until every lent index is back. Returns
  // false when the pool was already closed.
  bool Close();

 private:
  const size_t size_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<size_t> free_;  // guarded by mu_; the last one is lent first
  bool closed_ = false;       // guarded by mu_
};

// Holds an index of an IndexPool and gives it back when destroyed.
class IndexLease {
 public:
  IndexLease(IndexPool& pool, size_t index) : pool_(pool), index_(index) {}
  ~IndexLease() { pool_.Release(index_); }
  IndexLease(const IndexLease&) = delete;
  IndexLease& operator=(const IndexLease&) = delete;

  size_t index() const { return index_; }

 private:
  IndexPool& pool_;
  const size_t index_;
};

}  // namespace morwick::keys
