/*
 * Keeps layer pictures as PNG files in one folder per store, with an in-memory list saying which
 * documents, layers and sizes exist. keep() reserves budget under mutex_, evicting the oldest
 * documents if needed, writes the files without the lock, then lists the document; file() and
 * manifest() answer from that list alone. File names are rebuilt from positions in the list, so
 * the order of a kept document's layers and sizes must not change. A startup sweep removes folders
 * left by processes that have ended.
 */
#include "app/picture_store.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace layova {

namespace {

// Each 32-bit word gives 8 digits, lowest four bits first, so a 32-digit id draws four words.
std::string random_hex(int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    uint32_t word = random();
    for (int nibble = 0; nibble < 8 && static_cast<int>(out.size()) < digits; ++nibble, word >>= 4) out += kHex[word & 15];
  }
  return out;
}

// Level files are named by the layer's place in the kept list and the level: names of
// the store's making, never a text from outside.
std::string level_name(size_t layer, size_t level) {
  // Layer 2 at level 1 becomes "2-1.png".
  return std::to_string(layer) + "-" + std::to_string(level) + ".png";
}

// Writes the bytes whole or throws; a file cut short is removed with its folder.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream's state
  // tested next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Errors are dropped because this also runs on cleanup paths, including the destructor, where the
// folder may never have been created.
void remove_folder(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

// Whether no process of that id runs: only then may its folder go.
bool surely_ended(long pid) {
#ifdef _WIN32
  (void)pid;
  return false;
#else
  // Signal 0 sends nothing and only tests for the process. Failure with EPERM means it exists
  // under another user, so only ESRCH counts as ended; pid > 0 keeps kill() from addressing
  // process groups.
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Being a function-local static, the store is destroyed at normal program exit, and its destructor
// then removes the folder.
std::unique_ptr<PictureStore>& program_store() {
  static std::unique_ptr<PictureStore> store;
  return store;
}

}  // namespace

PictureStore::PictureStore(std::string base_dir, uint64_t budget)
    : folder_((fs::path(base_dir) / (kPictureFolderPrefix + std::to_string(process_id()) + "_" + random_hex(16))).string()),
      budget_(budget) {}

PictureStore::~PictureStore() { close_all(); }

std::string PictureStore::document_folder(const std::string& id) const { return (fs::path(folder_) / id).string(); }

std::string PictureStore::keep(const LayerDocument& document) {
  if (document.levels.empty()) return {};
  std::map<std::string, const LayerRecord*> records;
  for (const LayerRecord& record : document.layers) records[record.id] = &record;
  Kept kept;
  kept.id = random_hex(32);
  for (const PictureLevels& levels : document.levels) {
    auto record = records.find(levels.layer_id);
    // The writing loop below skips the same entries, so the bytes reserved match the bytes
    // written.
    if (record == records.end()) continue;
    kept.bytes += record->second->image.png.size();
    for (const Picture& level : levels.levels) kept.bytes += level.png.size();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before any eviction, so a document too large for the whole budget costs the others
    // nothing.
    if (kept.bytes > budget_) return {};
    // With a budget of 100, kept documents of 60 (oldest) and 30, and a new one of 50, removing
    // the 60 is enough: 30 + 50 fits.
    while (used_ + kept.bytes > budget_ && !kept_.empty()) {
      remove_folder(document_folder(kept_.front().id));
      used_ -= kept_.front().bytes;
      kept_.pop_front();
    }
    // Held for this document while its files are written, outside the lock.
    used_ += kept.bytes;
  }
  const std::string folder = document_folder(kept.id);
  try {
    std::error_code error;
    fs::create_directory(folder_, error);
    fs::permissions(folder_, fs::perms::owner_all, error);
    // A false result means the folder already exists; it is treated as a failure so that two
    // documents never share files.
    if (!fs::create_directory(folder)) throw std::runtime_error("cannot create " + folder);
    for (const PictureLevels& levels : document.levels) {
      auto found = records.find(levels.layer_id);
      if (found == records.end()) continue;
      const LayerRecord& record = *found->second;
      // The place in kept.layers, not in document.levels: skipped entries leave no gap, and file()
      // rebuilds the same name from its own index.
      const size_t index = kept.layers.size();
      LayerFiles& files = kept.layers.emplace_back();
      files.id = levels.layer_id;
      files.sizes.emplace_back(static_cast<int>(record.bounds.width), static_cast<int>(record.bounds.height));
      write_bytes(fs::path(folder) / level_name(index, 0), record.image.png);
      for (size_t level = 0; level < levels.levels.size(); ++level) {
        write_bytes(fs::path(folder) / level_name(index, level + 1), levels.levels[level].png);
        // levels.sizes must have an entry for each halving; the stored sizes are shifted by one
        // because level 0 comes first.
        files.sizes.push_back(levels.sizes[level]);
      }
    }
  } catch (const std::exception&) {
    // The partial files go before the reservation is given back, so the freed budget is not handed
    // out while they still take up disk.
    remove_folder(folder);
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= kept.bytes;
    return {};
  }
  // Listed only after its files are written, so lookups do not find a half-written document.
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied first, because the move on the next line takes kept.id with it.
  const std::string id = kept.id;
  kept_.push_back(std::move(kept));
  return id;
}

std::optional<std::string> PictureStore::file(const std::string& document, const std::string& layer, int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Kept& kept : kept_) {
    if (kept.id != document) continue;
    for (size_t i = 0; i < kept.layers.size(); ++i) {
      if (kept.layers[i].id != layer) continue;
      // sizes has one entry per stored level: a picture with two halvings has three, so levels 0
      // to 2 are valid.
      if (level < 0 || static_cast<size_t>(level) >= kept.layers[i].sizes.size()) return std::nullopt;
      return (fs::path(document_folder(kept.id)) / level_name(i, static_cast<size_t>(level))).string();
    }
  }
  return std::nullopt;
}

std::optional<Json> PictureStore::manifest(const std::string& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Kept& kept : kept_) {
    if (kept.id != document) continue;
    Json layers = Json::array();
    for (const LayerFiles& files : kept.layers) {
      Json sizes = Json::array();
      for (auto [w, h] : files.sizes) sizes.push_back(Json::array({w, h}));
      layers.push_back(Json{{"id", files.id}, {"levels", std::move(sizes)}});
    }
    return Json{{"success", true}, {"document", kept.id}, {"layers", std::move(layers)}};
  }
  return std::nullopt;
}

bool PictureStore::close(const std::string& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->id != document) continue;
    remove_folder(document_folder(it->id));
    used_ -= it->bytes;
    kept_.erase(it);
    return true;
  }
  return false;
}

void PictureStore::close_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Subtracted one by one rather than set to zero: used_ may also hold the reservation of a keep()
  // still writing, which subtracts it itself if it fails.
  for (const Kept& kept : kept_) used_ -= kept.bytes;
  kept_.clear();
  remove_folder(folder_);
}

uint64_t PictureStore::bytes_kept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

void remove_abandoned_pictures(const std::string& base_dir) {
  std::error_code error;
  const std::string prefix = kPictureFolderPrefix;
  // If the folder cannot be opened, the error overload gives an empty range and nothing is
  // removed.
  for (const auto& entry : fs::directory_iterator(base_dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // The search starts after the prefix, which has underscores of its own:
    // "temp_pictures_4321_ab" yields "4321".
    const size_t end = name.find('_', prefix.size());
    const std::string digits = name.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    // Nine digits at most keep std::stol in range even where long has 32 bits.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (surely_ended(std::stol(digits))) remove_folder(entry.path().string());
  }
}

PictureStore* program_pictures() { return program_store().get(); }

void set_program_pictures(const std::string& base_dir, uint64_t budget) {
  remove_abandoned_pictures(base_dir);
  // Replacing an earlier store destroys it and its folder, so pointers taken from
  // program_pictures() before this call must no longer be used.
  program_store() = std::make_unique<PictureStore>(base_dir, budget);
}

}  // namespace layova
