// The pictures of the documents the page has open, kept on disk so the page can fetch
// a layer at the size its view needs instead of decoding every picture whole: each
// layer picture with halvings (document.h, PictureLevels) and the halvings, as PNG
// files in a private folder beside the program. Bounded by a disk budget; removed when
// the page closes the document and when the program stops.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document/document.h"

namespace layova {

// The disk the kept pictures may take by default. A 4000 x 3000 document of eight
// layers keeps about 100 MB (its PNG files and a third more for the halvings), a
// 16000 x 12000 one about 1.5 GB: room for a few large documents open at once. The
// settings file's "PictureSpoolMB=" changes it.
inline constexpr uint64_t kPictureSpoolBudgetBytes = uint64_t{4} << 30;

// The folder's name beside the program starts with this, then the program's process
// id, "_" and 16 random hex digits: one folder per running program, so programs
// sharing a folder never meet, and a program that was killed can be told by its id.
inline constexpr char kPictureFolderPrefix[] = "temp_pictures_";

// Removes the picture folders in `base_dir` of programs no longer running (killed
// before they could remove them). A folder whose program may still run stays. On
// Windows nothing is removed.
void remove_abandoned_pictures(const std::string& base_dir);

class PictureStore {
 public:
  // Nothing is created until a document is kept.
  PictureStore(std::string base_dir, uint64_t budget);
  ~PictureStore();
  PictureStore(const PictureStore&) = delete;
  PictureStore& operator=(const PictureStore&) = delete;

  // Writes the pictures of the layers of `document.levels` (level 0, the picture as
  // the reply carries it, then its halvings) and returns the document's id: 32 hex
  // digits of the store's making. When they do not fit in the budget beside the kept
  // documents, the oldest are removed first; a document larger than the budget alone,
  // or one whose files cannot be written, is not kept: the result is then empty and
  // nothing of it stays on disk.
  std::string keep(const LayerDocument& document);

  // The file of a layer's level, or nullopt when the document, the layer (by its id)
  // or the level is not kept. Ids from outside only ever select among what is kept.
  std::optional<std::string> file(const std::string& document, const std::string& layer, int level);

  // {"document", "layers": [{"id", "levels": [[width, height], ...]}]}, level 0 first;
  // nullopt for a document not kept.
  std::optional<Json> manifest(const std::string& document);

  // Removes a document's files; false when it is not kept.
  bool close(const std::string& document);
  // Removes every file and the folder.
  void close_all();

  uint64_t bytes_kept();
  const std::string& folder() const { return folder_; }

 private:
  struct LayerFiles {
    std::string id;
    std::vector<std::pair<int, int>> sizes;  // level 0 first
  };
  struct Kept {
    std::string id;
    uint64_t bytes = 0;
    std::vector<LayerFiles> layers;
  };
  std::string document_folder(const std::string& id) const;

  std::mutex mutex_;
  std::string folder_;
  uint64_t budget_;
  uint64_t used_ = 0;
  std::deque<Kept> kept_;  // oldest first
};

// The running program's store, made by build_routes (app/routes.h) for the folder and
// budget of its settings; nullptr before.
PictureStore* program_pictures();
void set_program_pictures(const std::string& base_dir, uint64_t budget);

}  // namespace layova
