// Finished pictures encoded and written on threads of their own while the caller draws
// the next: a batch's drawing (one thread, the compositor keeps its state) overlaps
// the encoding of the rows before it, which is most of a row's time. At most a few
// pictures wait or are being encoded, so memory stays flat however many rows come.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/drawing.h"

namespace layova {

class OutputQueue {
 public:
  struct Done {
    int row = 0;
    std::string path;
    std::string error;  // empty when the file was written
  };
  // Called on a queue thread for every picture pushed, one call at a time.
  using OnDone = std::function<void(const Done&)>;

  // `threads` encoders (at least 1). One picture waits while all are busy; a push
  // beyond it blocks until an encoder takes it (drawing is faster than encoding, so
  // one in hand keeps every encoder fed).
  OutputQueue(int threads, Format format, std::optional<int> quality, OnDone on_done);
  // Writes what is pushed, then ends the threads.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Hands over a picture to be encoded and written to `path` (through a temporary file
  // and a rename); blocks while the queue is full.
  void push(int row, std::string path, compose::Image picture);
  // Returns once every picture pushed so far is written (or has failed).
  void finish();

  // One encoder per core: the drawing thread waits on a full queue, so the cores are
  // shared by the drawing and the encoders.
  static int default_threads();

 private:
  struct Job {
    int row;
    std::string path;
    compose::Image picture;
  };
  void run();

  const Format format_;
  const std::optional<int> quality_;
  const OnDone on_done_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> waiting_;
  size_t busy_ = 0;  // jobs taken by an encoder and not yet done
  bool stopping_ = false;
  std::mutex done_mutex_;  // one on_done call at a time
  std::vector<std::thread> threads_;
};

}  // namespace layova
