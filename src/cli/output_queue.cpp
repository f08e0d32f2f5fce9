/*
 * Moves encoding and writing off the caller's thread. push() leaves a job in waiting_, an encoder
 * in run() takes it, writes the file and reports it, and finish() waits until no job is waiting or
 * busy. One condition variable serves pushers, encoders and finish() alike, hence notify_all
 * throughout.
 */
#include "cli/output_queue.h"

#include <algorithm>
#include <exception>

namespace layova {

OutputQueue::OutputQueue(int threads, Format format, std::optional<int> quality, OnDone on_done)
    : format_(format), quality_(quality), on_done_(std::move(on_done)) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

OutputQueue::~OutputQueue() {
  finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int OutputQueue::default_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void OutputQueue::push(int row, std::string path, compose::Image picture) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With 4 encoders, 4 pictures can be in work and 1 waiting; the caller blocks holding the next.
  changed_.wait(lock, [&] { return waiting_.empty(); });
  waiting_.push_back(Job{row, std::move(path), std::move(picture)});
  changed_.notify_all();
}

void OutputQueue::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return waiting_.empty() && busy_ == 0; });
}

void OutputQueue::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      // Raised under the same lock that removes the job, so finish() cannot find it neither
      // waiting nor busy.
      ++busy_;
    }
    changed_.notify_all();  // room for the next push
    Done done{job.row, job.path, ""};
    try {
      std::vector<uint8_t> bytes = encode_image(std::move(job.picture), format_, quality_);
      write_file_atomically(job.path, bytes);
    } catch (const std::exception& e) {
      done.error = e.what();
      if (done.error.empty()) done.error = "the picture could not be written";
    }
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      try {
        on_done_(done);
      } catch (...) {
        // A report that fails (stderr closed) must not end the encoder.
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Lowered only after the report, so finish() also waits for on_done_. The callback must not
      // call finish() itself: it would wait for its own job.
      --busy_;
    }
    changed_.notify_all();
  }
}

}  // namespace layova
