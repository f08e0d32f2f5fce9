#include "app/first_picture.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace layova {

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
  bool finished = false;
  std::optional<std::vector<uint8_t>> png;
  Clock::time_point finished_at;
};

struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Slot> slots;
};

Board& board() {
  static Board b;
  return b;
}

// Drops pictures kept past their time, then the oldest finished ones past the count.
// Slots still waiting for their import stay: the import always finishes them.
void prune(Board& b) {
  const Clock::time_point now = Clock::now();
  for (auto it = b.slots.begin(); it != b.slots.end();)
    it = it->second.finished && now - it->second.finished_at > kFirstPictureKept ? b.slots.erase(it) : std::next(it);
  while (b.slots.size() > kFirstPictureSlots) {
    auto oldest = b.slots.end();
    for (auto it = b.slots.begin(); it != b.slots.end(); ++it)
      if (it->second.finished && (oldest == b.slots.end() || it->second.finished_at < oldest->second.finished_at)) oldest = it;
    if (oldest == b.slots.end()) break;
    b.slots.erase(oldest);
  }
}

}  // namespace

bool is_first_picture_token(const std::string& token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void publish_first_picture(const std::string& token, std::vector<uint8_t> png) {
  Board& b = board();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    Slot& slot = b.slots[token];
    if (slot.finished) return;
    slot.png = std::move(png);
    slot.finished = true;
    slot.finished_at = Clock::now();
    prune(b);
  }
  b.changed.notify_all();
}

void finish_first_picture(const std::string& token) {
  Board& b = board();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    Slot& slot = b.slots[token];
    if (slot.finished) return;
    slot.finished = true;
    slot.finished_at = Clock::now();
    prune(b);
  }
  b.changed.notify_all();
}

std::optional<std::vector<uint8_t>> wait_first_picture(const std::string& token, std::chrono::milliseconds wait) {
  Board& b = board();
  std::unique_lock<std::mutex> lock(b.mutex);
  // Asked before the upload has named it: the slot waits for the import.
  b.slots.try_emplace(token);
  const bool came = b.changed.wait_for(lock, wait, [&] {
    auto it = b.slots.find(token);
    return it == b.slots.end() || it->second.finished;
  });
  auto it = b.slots.find(token);
  if (!came || it == b.slots.end()) {
    // Never named by an upload: nothing will finish it.
    if (it != b.slots.end() && !it->second.finished) b.slots.erase(it);
    return std::nullopt;
  }
  return it->second.png;
}

}  // namespace layova
