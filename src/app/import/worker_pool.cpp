/*
 * Spreads a loop's indices over the pool's threads and the calling thread. parallel_for queues a
 * shared Loop under mutex_ and wakes workers; they and the caller claim indices from its atomic
 * counter, and run_index counts each ended call under done_mutex until the last one releases the
 * caller. A worker goes back to the queue's front after each index.
 */
#include "app/import/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "psd/psd.h"

namespace layova {

struct WorkerPool::Loop {
  // Borrowed from the caller: parallel_for waits for every call to end, and a worker arriving
  // later draws an index past the end and leaves fn alone.
  const std::function<void(size_t)>* fn;
  size_t count;
  std::atomic<size_t> next{0};
  // Guarded by done_mutex.
  std::mutex done_mutex;
  std::condition_variable done;
  size_t finished = 0;
  std::exception_ptr error;
};

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run_worker(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  // hardware_concurrency() may return 0; raising it to 1 first gives 0 pool threads instead of an
  // unsigned wrap-around.
  static WorkerPool* pool = new WorkerPool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

void share_pool_with_reader() {
  psd::set_parallel_for([](size_t count, const std::function<void(size_t)>& fn) {
    WorkerPool::shared().parallel_for(count, fn);
  });
}

void WorkerPool::run_index(Loop& loop, size_t index) {
  std::exception_ptr error;
  try {
    (*loop.fn)(index);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(loop.done_mutex);
  if (error && !loop.error) loop.error = error;
  if (++loop.finished == loop.count) loop.done.notify_all();
}

void WorkerPool::run_worker() {
  for (;;) {
    std::shared_ptr<Loop> loop;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !loops_.empty(); });
      // Even when stopping, a worker leaves only once the queue is empty.
      if (loops_.empty()) return;
      loop = loops_.front();
    }
    size_t index = loop->next.fetch_add(1);
    if (index < loop->count) {
      run_index(*loop, index);
      continue;
    }
    // Every index of this loop is handed out: stop offering it.
    std::lock_guard lock(mutex_);
    // The caller or another worker may have removed it already, so it is searched for, not popped.
    auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it != loops_.end()) loops_.erase(it);
  }
}

void WorkerPool::parallel_for(size_t count, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  auto loop = std::make_shared<Loop>();
  loop->fn = &fn;
  loop->count = count;
  if (!threads_.empty() && count > 1) {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(loop);
    }
    // The caller takes a share itself: with 8 threads and count 4, three wake-ups are enough.
    if (count - 1 >= threads_.size())
      wake_.notify_all();
    else
      for (size_t i = 0; i + 1 < count; ++i) wake_.notify_one();
  }
  for (size_t index; (index = loop->next.fetch_add(1)) < count;) run_index(*loop, index);
  {
    std::unique_lock lock(loop->done_mutex);
    loop->done.wait(lock, [&] { return loop->finished == count; });
  }
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it != loops_.end()) loops_.erase(it);
  }
  if (loop->error) std::rethrow_exception(loop->error);
}

}  // namespace layova
