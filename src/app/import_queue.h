// The import queue of "/parse": at most kMaxConcurrentImports imports run at once,
// each on a thread of its own at a lower scheduling priority; a received upload goes
// to its branch by its kind (a project, a flat image, a document).
#pragma once

#include <functional>

#include "app/import/layer_document.h"
#include "app/import/psd_import.h"
#include "app/upload.h"

namespace layova {

// "/parse" dispatch of a received upload by its kind (upload_kind: the lower-cased
// file name): a project file to the project branch, an image to the raster import, a
// document, already in its spool file, to the PSD import. An error reply's message
// names the uploaded file after its prefix ("Failed: poster.psd: ...").
// `options` reach the document's import (the page's route asks for more).
Reply parse_psd(UploadReceiver& upload, const ImportOptions& options = {});

// Other work as heavy as an import (a document saved with edits) waits for a turn of
// the same queue and runs as an import does; a failure of `work` is thrown again here.
void run_queued(const std::function<void()>& work);

}  // namespace layova
