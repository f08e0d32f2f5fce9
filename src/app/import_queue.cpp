#include "app/import_queue.h"

#include <exception>
#include <functional>
#include <semaphore>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/error_codes.h"
#include "app/import/psd_import.h"
#include "app/import/raster_import.h"
#include "app/project_file.h"

namespace layova {

namespace {

// One of kMaxConcurrentImports turns to import, held for the length of one import.
class ImportSlot {
 public:
  ImportSlot() { slots().acquire(); }
  ~ImportSlot() { slots().release(); }
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;

 private:
  static std::counting_semaphore<kMaxConcurrentImports>& slots() {
    static std::counting_semaphore<kMaxConcurrentImports> free_slots(kMaxConcurrentImports);
    return free_slots;
  }
};

// Runs work on a thread of its own at a lower scheduling priority, so that the page's
// small requests (static files, the font list) are answered at once while imports
// keep every core busy. The shared worker pool is started by the first import and its
// threads inherit that priority. A failure of the work is thrown again here.
void run_at_lower_priority(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread worker([&] {
    lower_thread_priority();
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

Reply run_import(const std::function<Reply()>& import) {
  Reply reply;
  run_at_lower_priority([&] { reply = import(); });
  return reply;
}

// The imports' prefixes of a failure's message ("Failed: " of the PSD import,
// "Import Error: " of the raster import); the project branch has none.
constexpr std::string_view kFailurePrefixes[] = {"Failed: ", "Import Error: "};

// A failure's message names the uploaded file, right after its prefix: the import read
// a spool file or bytes in memory, whose names say nothing to the person who chose it.
Reply naming_the_file(Reply reply, const std::string& filename) {
  if (reply.status == 200 || filename.empty() || !reply.body.is_object()) return reply;
  auto error = reply.body.find("error");
  if (error == reply.body.end() || !error->is_string()) return reply;
  std::string& text = error->get_ref<std::string&>();
  size_t at = 0;
  for (std::string_view prefix : kFailurePrefixes)
    if (text.compare(0, prefix.size(), prefix) == 0) at = prefix.size();
  text.insert(at, filename + ": ");
  return reply;
}

Reply dispatch(UploadReceiver& upload, const ImportOptions& options) {
  if (upload.kind() == UploadKind::kProject) return parse_project_file(std::move(upload.content()));
  ImportSlot turn;
  if (upload.kind() == UploadKind::kImage) return run_import([&] { return parse_raster_image(upload.content()); });
  return run_import([&] { return import_psd(upload.spool(), options); });
}

}  // namespace

void run_queued(const std::function<void()>& work) {
  ImportSlot turn;
  run_at_lower_priority(work);
}

Reply parse_psd(UploadReceiver& upload, const ImportOptions& options) {
  return naming_the_file(dispatch(upload, options), upload.filename());
}

}  // namespace layova
