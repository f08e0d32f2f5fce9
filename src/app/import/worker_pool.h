// A small pool of threads shared by all imports, sized to the machine's cores, for
// the per-layer work (render, PNG encode, thumbnail) that dominates an import.
// Loops run on the pool and on the calling thread together, so a loop always makes
// progress even when every pool thread is busy with another request's loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace layova {

class WorkerPool {
 public:
  // `threads` pool threads besides the callers' own; 0 runs every loop on its caller.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(i) once for every i in [0, count), indices handed out in increasing
  // order, and returns when every call has ended. When calls throw, the first
  // exception is rethrown here after all calls have ended.
  void parallel_for(size_t count, const std::function<void(size_t)>& fn);

  int threads() const { return static_cast<int>(threads_.size()); }

  // The program's pool: one thread fewer than the machine has cores, the caller
  // being the last one. Never destroyed, so requests still running while the
  // process ends find it intact.
  static WorkerPool& shared();

 private:
  struct Loop;
  void run_worker();
  static void run_index(Loop& loop, size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;  // loops with indices left to hand out
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Hands the PSD reader's large drawings (psd::set_parallel_for) to the shared pool.
// Called once at start, before any import.
void share_pool_with_reader();

}  // namespace layova
