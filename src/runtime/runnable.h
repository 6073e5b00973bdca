// Long-running components: started once with a context, running until it ends.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace morwick::runtime {

// Start blocks while the component runs. It returns when `ctx` ends (normally with
// success) or when the component fails (with an error); returning, with or without
// an error, means the component has stopped.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual base::Status Start(const base::Context& ctx) = 0;
};

// A runnable made from one function; Start calls it.
class FuncRunner : public Runnable {
 public:
  using Func = std::function<base::Status(const base::Context&)>;
  explicit FuncRunner(Func fn) : fn_(std::move(fn)) {}
  base::Status Start(const base::Context& ctx) override { return fn_(ctx); }

 private:
  Func fn_;
};

}  // namespace morwick::runtime
