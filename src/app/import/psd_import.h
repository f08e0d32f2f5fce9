// The PSD branch of "/parse": turns an uploaded Photoshop document into a layer
// document, one record per renderable layer, topmost first.
#pragma once

#include <functional>
#include <string>

#include "app/import/layer_document.h"
#include "app/import/spool_file.h"
#include "image/image.h"
#include "psd/psd.h"

namespace layova {

// What the page's route asks of an import beyond the reply "/parse" gives.
struct ImportOptions {
  // Each layer picture's halvings (LayerDocument::levels).
  bool levels = false;
  // Called with the document's own merged image as soon as it is read, before any
  // layer is drawn; not called for a document that stores none. On the import's
  // thread; a failure it throws is ignored.
  std::function<void(image::Image&&)> on_merged;
};

// Imports the uploaded bytes through a spool file of its own in `spool_dir`
// (removed on every way out). Failure: error reply "Failed: {e}".
Reply import_psd(const std::string& upload, const std::string& spool_dir);
// Imports the document written to `spool` (closed here), then removes the file; the
// removal runs on every way out, after the reply is built.
Reply import_psd(SpoolFile& spool, const ImportOptions& options = {});
// Imports the document at `path`, which stays where it is (the benchmark imports the
// file it is given, as the route imports the spool file its upload was written to).
Reply import_psd_file(const std::string& path, const ImportOptions& options = {});

// Horizontal resolution from image resource 1005 (16.16 fixed point), else 72.0.
double get_psd_resolution(const psd::Document& doc);

}  // namespace layova
