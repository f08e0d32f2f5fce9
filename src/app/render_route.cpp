/*
 * Draws an uploaded document with a JSON object of changes and answers the encoded image.
 * render_route settles the request step by step (boundary, declared length, streamed body, import)
 * and passes the document to render_with_changes, which checks the options, applies the edits to a
 * Drawing, renders and encodes. Bad input found along the way is thrown as DocumentError and
 * becomes a JSON reply; the status tells the stage, 400 for the changes and 422 for the import.
 * Each answer leaves through send.
 */
#include "app/render_route.h"

#include <httplib.h>

#include "app/app.h"
#include "app/import_queue.h"
#include "app/routes.h"
#include "app/upload.h"
#include "cli/drawing.h"
#include "image/webp_encode.h"

namespace layova {
namespace {

RenderReply json_error(int status, const std::string& error) {
  return RenderReply{status, "application/json", Json{{"success", false}, {"error", error}}.dump(), ""};
}

void send(httplib::Response& res, const RenderReply& reply) {
  res.status = reply.status;
  // Set only when there is something to report, so a missing header means that no overflow was
  // found.
  if (!reply.overflow.empty()) res.set_header("X-Layova-Overflow", reply.overflow);
  res.set_content(reply.body, reply.content_type);
}

// Lists the edits in a fixed order, words first, then hides, then shows, whatever the order in the
// JSON: a layer named under both "hide" and "show" gets its Show edit last. One bad entry throws
// before the caller has applied anything.
std::vector<Edit> edits_of(const Json& changes) {
  std::vector<Edit> edits;
  if (changes.contains("set")) {
    const Json& set = changes["set"];
    if (!set.is_object()) throw DocumentError("changes.set: an object of layer names and words is expected");
    for (const auto& [layer, words] : set.items()) {
      if (!words.is_string()) throw DocumentError("changes.set[\"" + layer + "\"]: the words must be a string");
      edits.push_back(Edit{Edit::Kind::Words, layer, words.get<std::string>()});
    }
  }
  for (const char* key : {"hide", "show"}) {
    if (!changes.contains(key)) continue;
    const Json& list = changes[key];
    if (!list.is_array()) throw DocumentError(std::string("changes.") + key + ": an array of layer names is expected");
    for (const Json& name : list) {
      if (!name.is_string()) throw DocumentError(std::string("changes.") + key + ": layer names must be strings");
      edits.push_back(Edit{std::string(key) == "hide" ? Edit::Kind::Hide : Edit::Kind::Show, name.get<std::string>(), ""});
    }
  }
  return edits;
}

}  // namespace

RenderReply render_with_changes(LoadedDocument doc, const std::string& changes_text) {
  Json changes = Json::object();
  if (!changes_text.empty()) {
    // With exceptions turned off, malformed text comes back as a discarded value, so it gets the
    // same 400 as valid JSON that is no object.
    changes = Json::parse(changes_text, nullptr, false);
    if (changes.is_discarded() || !changes.is_object()) return json_error(400, "changes: a JSON object is expected");
  }
  Format format = Format::Png;
  double scale = 1;
  std::optional<int> quality;
  try {
    if (changes.contains("format")) {
      const Json& f = changes["format"];
      // A format that is no string becomes an empty name, which matches no branch and ends in the
      // last refusal.
      std::string name = f.is_string() ? f.get<std::string>() : "";
      if (name == "jpeg" || name == "jpg") format = Format::Jpeg;
      else if (name == "webp" && image::webp_available()) format = Format::Webp;
      else if (name == "webp") throw DocumentError("changes.format: webp is not built into this Layova (it was built without libwebp); png or jpeg is expected");
      else if (name != "png") throw DocumentError("changes.format: png, jpeg or webp is expected");
    }
    if (changes.contains("scale")) {
      const Json& s = changes["scale"];
      // The type is tested first because get<double>() throws the JSON library's own error on a
      // string, which the catch below does not take. 0 is refused, 0.5 and 16 pass.
      if (!s.is_number() || !(s.get<double>() > 0) || s.get<double>() > 16) throw DocumentError("changes.scale: a number above 0 and at most 16 is expected");
      scale = s.get<double>();
    }
    if (changes.contains("quality")) {
      const Json& q = changes["quality"];
      if (!q.is_number_integer() || q.get<int>() < 1 || q.get<int>() > 100) throw DocumentError("changes.quality: a whole number from 1 to 100 is expected");
      quality = q.get<int>();
    }
    Fit fit = Fit::Keep;
    if (changes.contains("fit")) {
      const Json& f = changes["fit"];
      // Compared as JSON values, so a number or null equals neither word and is refused without a
      // type test.
      if (f == "shrink") fit = Fit::Shrink;
      else if (f != "keep") throw DocumentError("changes.fit: \"keep\" or \"shrink\" is expected");
    }
    Drawing drawing(std::move(doc));
    drawing.set_fit(fit);
    drawing.apply(edits_of(changes));
    compose::Image img = drawing.render(scale);
    std::vector<uint8_t> bytes = encode_image(std::move(img), format, quality);
    RenderReply reply{200, media_type(format), std::string(bytes.begin(), bytes.end()), ""};
    if (!drawing.overflows().empty()) {
      Json list = Json::array();
      for (const Drawing::Overflow& o : drawing.overflows()) list.push_back(Json{{"layer", o.layer}, {"problem", o.what}});
      reply.overflow = list.dump(-1, ' ', true);
    }
    return reply;
  } catch (const DocumentError& e) {
    return json_error(400, e.what());
  }
}

void render_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                  const std::string& spool_dir, const UploadLimits& limits) {
  // The route table sets the multipart media type aside under this name, so that the
  // server's own multipart parser leaves the body to the upload's reader.
  std::string type = req.has_header(kUploadContentTypeHeader) ? req.get_header_value(kUploadContentTypeHeader) : req.get_header_value("Content-Type");
  std::string boundary = multipart_boundary(type);
  if (boundary.empty()) return send(res, json_error(400, "the request must be multipart/form-data with the document in the field \"file\""));
  // Reads as 0 when the header is absent, as in a chunked request; such a body passes this test
  // and is measured only as it arrives.
  uint64_t declared = req.get_header_value<uint64_t>("Content-Length");
  if (declared > limits.body) return send(res, json_error(413, "the upload is larger than the limit of " + std::to_string(limits.body >> 20) + " MB"));
  UploadReceiver upload(boundary, spool_dir.empty() ? "." : spool_dir, limits, declared);
  // When feed gives false the reader stops early and read_all is false; outcome then tells a
  // passed limit from a failure or a broken body.
  bool read_all = reader([&](const char* data, size_t size) { return upload.feed(data, size); });
  switch (upload.outcome(read_all)) {
    case UploadReceiver::Outcome::kComplete: break;
    case UploadReceiver::Outcome::kTooLarge: return send(res, json_error(413, "the upload is too large: " + upload.limit_passed()));
    case UploadReceiver::Outcome::kFailed: return send(res, json_error(500, "Failed: " + upload.failure()));
    case UploadReceiver::Outcome::kNoFile: return send(res, json_error(400, "the request holds no field \"file\""));
    case UploadReceiver::Outcome::kMalformed: return send(res, json_error(400, "the multipart body is malformed"));
  }
  // render_with_changes answers its own DocumentErrors with 400, so one caught here comes from the
  // import.
  try {
    LoadedDocument doc = document_from_reply(parse_psd(upload), upload.filename().empty() ? "the document" : upload.filename());
    send(res, render_with_changes(std::move(doc), req.get_param_value("changes")));
  } catch (const DocumentError& e) {
    send(res, json_error(422, e.what()));
  }
}

}  // namespace layova
