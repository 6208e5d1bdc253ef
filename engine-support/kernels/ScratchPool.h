#pragma once
// A model's pool of reusable scratch buffer sets. Each concurrent prediction leases one set and gives it
// back when the lease ends, so steady-state predictions allocate (and page-fault) nothing. The pool owns
// the idle sets, a lease owns its set; leasing and returning are thread-safe. The pool must outlive its
// leases.

#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::runtime {

template <typename Buffers>
class ScratchPool {
 public:
  struct Return {
    ScratchPool* pool;
    void operator()(Buffers* buffers) const {
      std::lock_guard lock(pool->mutex_);
      pool->idle_.emplace_back(buffers);
    }
  };
  using Lease = std::unique_ptr<Buffers, Return>;

  // An idle set, else a new one from make() (called without the lock held).
  template <typename Make>
  Lease lease(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Buffers* buffers = idle_.back().release();
        idle_.pop_back();
        return {buffers, Return{this}};
      }
    }
    return {make().release(), Return{this}};
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffers>> idle_;
};

}  // namespace quorvane::runtime
