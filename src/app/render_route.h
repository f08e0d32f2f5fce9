// "/render": a document uploaded as to "/parse" (the multipart field "file", the same
// limits) drawn with changes as the command line draws it, answered as the image.
// The changes come as JSON in the query parameter "changes":
//   {"set": {"LAYER": "new words", ...}, "hide": ["LAYER", ...], "show": [...],
//    "format": "png" | "jpeg" | "webp", "scale": 1, "quality": 92}
// A quality makes WebP lossy at it; without one WebP is lossless. "fit": "shrink"
// draws words that do not fit smaller until they do ("keep", the default, keeps the
// size); words that still do not fit are named in the reply's header X-Layova-Overflow,
// a JSON array (ASCII) of {"layer", "problem"}.
// LAYER is a layer's name or its path through its groups ("Group/Layer").
#pragma once

#include <string>

#include "app/upload.h"
#include "document/compose_input.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace layova {

struct RenderReply {
  int status = 200;
  std::string content_type;  // image/png, image/jpeg or image/webp; application/json for an error
  std::string body;
  std::string overflow;  // X-Layova-Overflow's value; empty when every word fits
};

// Draws the document with the changes (a JSON text; empty: none). Bad changes, or a
// layer they name that is missing, answer 400 with {"success": false, "error"}.
RenderReply render_with_changes(LoadedDocument doc, const std::string& changes);

// The route's handler: reads the upload, imports it (taking an import turn as "/parse"
// does), draws it and answers the image. Upload refusals answer as "/parse" does
// (400 malformed, 413 too large) in JSON.
// The upload's spool file goes into `spool_dir`.
void render_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                  const std::string& spool_dir, const UploadLimits& limits = {});

}  // namespace layova
