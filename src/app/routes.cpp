#include "app/routes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <tuple>
#include <variant>

#include "app/error_codes.h"
#include "app/font_store.h"
#include "app/import_queue.h"
#include "app/multipart.h"
#include "app/picture_store.h"
#include "app/first_picture.h"
#include "image/image.h"
#include "app/render_route.h"
#include "app/replace_contents.h"
#include "app/reply_stream.h"
#include "app/save_psd.h"
#include "app/static_files.h"
#include "app/text_rendering.h"
#include "app/text_util.h"
#include "app/upload.h"

namespace fs = std::filesystem;

namespace layova {

namespace {

// The host part of "host[:port]" and the port, -1 when there is none.
std::pair<std::string, int> split_host_port(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {text, -1};
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return {text, -2};
  return {text.substr(0, colon), std::stoi(digits)};
}

bool names_this_server(const std::string& host_port, int port) {
  auto [host, host_port_number] = split_host_port(lower_ascii(host_port));
  return (host == "127.0.0.1" || host == "localhost") && host_port_number == port;
}

const char* status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// An answer given before the request body is read: the connection closes after it, so
// the unread body is never taken for a next request. No description: a bare status.
void refuse(httplib::Response& res, int status, ErrorCode code = ErrorCode::kBadRequest, const std::string& error = "") {
  res.set_header("Connection", "close");
  if (error.empty()) {
    res.status = status;
    return;
  }
  send_error(res, status, code, error);
}

// How an upload route sends the reply of a complete upload.
using ReplySender = void (*)(httplib::Response&, Reply);

// The page's route: the layer pictures and their halvings are kept for the page to
// fetch at the size its view needs (app/picture_store.h); the header names the kept
// document, and is absent when nothing was kept.
constexpr char kPicturesHeader[] = "X-Layova-Pictures";
void send_binary_keeping_pictures(httplib::Response& res, Reply reply) {
  if (reply.document && program_pictures()) {
    std::string id = program_pictures()->keep(*reply.document);
    if (!id.empty()) res.set_header(kPicturesHeader, id);
  }
  if (reply.document) reply.document->levels.clear();
  send_binary(res, std::move(reply));
}

// The page's route with "first=TOKEN" in its query (app/first_picture.h): the import
// hands the document's merged image, shrunk to fit "side" (the page's view), to the
// page's request for it as soon as it has read it.
ImportOptions with_first_picture(const httplib::Request& req, ImportOptions options, bool page_route) {
  const std::string token = req.get_param_value("first");
  if (!page_route || !is_first_picture_token(token)) return options;
  int side = kFirstPictureSide;
  const std::string asked = req.get_param_value("side");
  if (!asked.empty() && asked.size() <= 5 && asked.find_first_not_of("0123456789") == std::string::npos)
    side = std::clamp(std::stoi(asked), kFirstPictureMinSide, kFirstPictureMaxSide);
  options.on_merged = [token, side](image::Image&& merged) {
    image::Image rgba = merged.mode == image::Mode::RGBA ? std::move(merged) : image::convert(merged, image::Mode::RGBA);
    publish_first_picture(token, image::encode_png(image::shrink_to_fit(rgba, side)));
  };
  return options;
}

// Whatever happens to an upload that named a first picture, the request waiting for
// it learns when none will come.
struct FirstPictureEnd {
  std::string token;
  ~FirstPictureEnd() {
    if (is_first_picture_token(token)) finish_first_picture(token);
  }
};

// "/parse" and "/parse_binary": the multipart body is read as it arrives, the field
// "file" going straight to its branch (a document to a spool file, a project or an
// image into memory), and the branch answers once the body is complete, through
// `send`. A body over a limit answers 413; a body that breaks off leaves nothing
// behind and gets no answer. Refusals and failures are JSON on both routes.
void parse_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                 const std::string& spool_dir, const UploadLimits& limits, ReplySender send,
                 const ImportOptions& options) {
  // options.levels marks the page's route. The halvings cost about half again the
  // server's work on a large document, so they are made only when asked for
  // ("levels=1"), by a page that fetches them.
  const bool page_route = options.levels;
  ImportOptions asked = options;
  asked.levels = page_route && req.get_param_value("levels") == "1";
  FirstPictureEnd first_picture_end{page_route ? req.get_param_value("first") : std::string()};
  std::string boundary = multipart_boundary(req.get_header_value(kUploadContentTypeHeader));
  if (boundary.empty()) return refuse(res, 400);
  uint64_t declared = req.get_header_value<uint64_t>("Content-Length");
  if (declared > limits.body) {
    return refuse(res, 413, ErrorCode::kTooLarge,
                  "the upload is larger than the limit of " + std::to_string(limits.body >> 20) + " MB");
  }
  UploadReceiver upload(boundary, spool_dir, limits, declared);
  bool read_all = reader([&](const char* data, size_t size) { return upload.feed(data, size); });
  switch (upload.outcome(read_all)) {
    case UploadReceiver::Outcome::kComplete: return send(res, parse_psd(upload, with_first_picture(req, asked, page_route)));
    case UploadReceiver::Outcome::kTooLarge:
      return refuse(res, 413, ErrorCode::kTooLarge, "the upload is too large: " + upload.limit_passed());
    case UploadReceiver::Outcome::kFailed: {
      // The import's own failure reply: spooling is its first step.
      res.set_header("Connection", "close");
      return send_json(res, coded_error_reply(ErrorCode::kIo, "Failed: ", upload.failure()));
    }
    case UploadReceiver::Outcome::kNoFile:
    case UploadReceiver::Outcome::kMalformed: return refuse(res, 400);
  }
}

// The Content-Disposition of a saved document: the uploaded file's name with the
// extension of the format written (the writer turns a PSD past its limits into a
// PSB), as plain ASCII for old readers and as UTF-8 (RFC 6266) for the rest.
std::string saved_disposition(const std::string& uploaded, const std::vector<uint8_t>& bytes) {
  std::string name = uploaded.substr(uploaded.find_last_of("/\\") == std::string::npos ? 0 : uploaded.find_last_of("/\\") + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty()) name = "document";
  bool big = bytes.size() > 5 && bytes[4] == 0 && bytes[5] == 2;
  name += big ? ".psb" : ".psd";
  std::string ascii, encoded;
  for (unsigned char c : name) {
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';';
    ascii += plain ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// For the upload routes that answer every refusal with its reason ("/save_psd",
// "/replace_contents"): true when the body was read whole with the document in
// "file"; else answers why (413, 500, 400) and gives false.
bool answer_incomplete_upload(httplib::Response& res, UploadReceiver& upload, bool read_all) {
  switch (upload.outcome(read_all)) {
    case UploadReceiver::Outcome::kComplete: return true;
    case UploadReceiver::Outcome::kTooLarge:
      refuse(res, 413, ErrorCode::kTooLarge, "the upload is too large: " + upload.limit_passed());
      return false;
    case UploadReceiver::Outcome::kFailed:
      res.set_header("Connection", "close");
      send_error(res, 500, ErrorCode::kIo, "Failed: " + upload.failure());
      return false;
    case UploadReceiver::Outcome::kNoFile:
      send_error(res, 400, ErrorCode::kBadRequest, "the request holds no field \"file\" (the original document)");
      return false;
    case UploadReceiver::Outcome::kMalformed:
      refuse(res, 400, ErrorCode::kBadRequest, "the multipart body is malformed or ends early");
      return false;
  }
  return false;
}

// The multipart boundary of an upload whose declared body is within the limit, or
// empty once the refusal is answered: 400 saying what the route takes (`usage`) for
// a request that is no multipart form, 413 for a body past the limit.
std::string multipart_boundary_within(const httplib::Request& req, httplib::Response& res, const UploadLimits& limits,
                                      const std::string& usage) {
  std::string boundary = multipart_boundary(req.get_header_value(kUploadContentTypeHeader));
  if (boundary.empty()) {
    refuse(res, 400, ErrorCode::kBadRequest, usage);
    return {};
  }
  if (req.get_header_value<uint64_t>("Content-Length") > limits.body) {
    refuse(res, 413, ErrorCode::kTooLarge, "the upload is larger than the limit of " + std::to_string(limits.body >> 20) + " MB");
    return {};
  }
  return boundary;
}

// "/save_psd": the original document in the field "file", read as "/parse" reads it
// (spooled to disk), and the page's edits as JSON in the field "edits"; the answer is
// the new file, sent from the writer's bytes without a copy.
void save_psd_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                    const std::string& spool_dir, const UploadLimits& limits) {
  const std::string boundary = multipart_boundary_within(
      req, res, limits, "the request must be multipart/form-data with the document in the field \"file\" and the edits in \"edits\"");
  if (boundary.empty()) return;
  UploadReceiver upload(boundary, spool_dir, limits, req.get_header_value<uint64_t>("Content-Length"));
  upload.keep_text_field("edits");
  bool read_all = reader([&](const char* data, size_t size) { return upload.feed(data, size); });
  if (!answer_incomplete_upload(res, upload, read_all)) return;
  const std::string shown = upload.filename().empty() ? "the document" : upload.filename();
  if (upload.kind() != UploadKind::kDocument) {
    return send_error(res, 400, ErrorCode::kBadRequest, shown + ": only a PSD or PSB document can be saved as PSD");
  }
  if (!upload.has_text_field()) {
    return send_error(res, 400, ErrorCode::kBadRequest, "the request holds no field \"edits\" (the edited layer document)");
  }
  try {
    upload.spool().close();
  } catch (const std::exception& e) {
    return send_error(res, 500, ErrorCode::kIo, std::string("Failed: ") + e.what());
  }
  // Saving reads the whole document and may draw type and the merged image: it takes
  // its turn among the imports, as heavy as one.
  std::variant<std::vector<uint8_t>, Reply> saved;
  run_queued([&] { saved = save_psd(upload.spool().path(), upload.text_field()); });
  if (auto* reply = std::get_if<Reply>(&saved)) {
    if (reply->body.is_object() && reply->body.contains("error") && reply->body["error"].is_string())
      reply->body["error"] = shown + ": " + reply->body["error"].get<std::string>();
    return send_json(res, std::move(*reply));
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(std::get<std::vector<uint8_t>>(saved)));
  res.status = 200;
  res.set_header("Content-Disposition", saved_disposition(upload.filename(), *bytes));
  res.set_content_provider(bytes->size(), "image/vnd.adobe.photoshop",
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(reinterpret_cast<const char*>(bytes->data()) + offset,
                                               std::min(length, kReplyChunkBytes));
                           });
}

// "/replace_contents": the original document in "file" (spooled as "/parse" spools
// it), the layer's id in "layer", the new picture in "contents" and "fill" or "fit"
// in "fit"; the answer is the layer's new picture and where it lies (JSON).
void replace_contents_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                            const std::string& spool_dir, const UploadLimits& limits) {
  const std::string boundary = multipart_boundary_within(
      req, res, limits,
      "the request must be multipart/form-data with the document in \"file\", the layer's id in \"layer\", "
      "the new picture in \"contents\" and \"fill\" or \"fit\" in \"fit\"");
  if (boundary.empty()) return;
  UploadReceiver upload(boundary, spool_dir, limits, req.get_header_value<uint64_t>("Content-Length"));
  // A layer id and a word; the picture is read into memory under the flat images' limit.
  constexpr size_t kSmallField = 1024;
  upload.keep_field("layer", kSmallField);
  upload.keep_field("fit", kSmallField);
  upload.keep_field("contents", limits.image);
  bool read_all = reader([&](const char* data, size_t size) { return upload.feed(data, size); });
  if (!answer_incomplete_upload(res, upload, read_all)) return;
  const std::string shown = upload.filename().empty() ? "the document" : upload.filename();
  if (upload.kind() != UploadKind::kDocument)
    return send_error(res, 400, ErrorCode::kBadRequest, shown + ": only a PSD or PSB document holds smart objects");
  const auto& layer = upload.field("layer");
  const auto& fit = upload.field("fit");
  const auto& contents = upload.field("contents");
  if (!layer.found || layer.content.empty())
    return send_error(res, 400, ErrorCode::kBadRequest, "the request holds no field \"layer\" (the smart object's id)");
  if (!contents.found)
    return send_error(res, 400, ErrorCode::kBadRequest, "the request holds no field \"contents\" (the new picture)");
  const std::optional<ContentsFit> how = contents_fit(fit.found ? fit.content : "fill");
  if (!how) return send_error(res, 400, ErrorCode::kBadRequest, "the field \"fit\" must be \"fill\" or \"fit\"");
  try {
    upload.spool().close();
  } catch (const std::exception& e) {
    return send_error(res, 500, ErrorCode::kIo, std::string("Failed: ") + e.what());
  }
  const std::string picture_name = contents.filename.empty() ? "the new picture" : contents.filename;
  // Reading the document and drawing the picture through the placement are an
  // import's work: they take their turn among the imports.
  Reply reply;
  run_queued([&] { reply = replace_contents(upload.spool().path(), layer.content, contents.content, picture_name, *how); });
  if (reply.body.is_object() && reply.body.contains("error") && reply.body["error"].is_string())
    reply.body["error"] = shown + ": " + reply.body["error"].get<std::string>();
  send_json(res, std::move(reply));
}

void render_text_route(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader,
                       const std::string& fonts_dir) {
  std::string body;
  bool too_big = false;
  bool read = reader([&](const char* data, size_t size) {
    if (body.size() + size > kMaxRenderTextBytes) too_big = true;
    if (!too_big) body.append(data, size);
    return true;
  });
  if (!read) return send_error(res, 400, ErrorCode::kBadRequest, "the request cannot be read");
  if (too_big)
    return send_error(res, 413, ErrorCode::kTooLarge, "the request is larger than " + std::to_string(kMaxRenderTextBytes) + " bytes");
  use_font_folder(fonts_dir);
  send_json(res, render_text_reply(body));
}

void upload_font_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       const std::string& fonts_dir) {
  if (!req.is_multipart_form_data()) {
    reader([](const char*, size_t) { return true; });
    return send_error(res, 400, ErrorCode::kBadRequest, "a multipart form with a field \"file\" is expected");
  }
  bool in_file = false, found = false, too_big = false;
  std::string filename, content;
  bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        in_file = !found && part.name == "file";
        if (in_file) {
          found = true;
          filename = part.filename;
        }
        return true;
      },
      [&](const char* data, size_t size) {
        if (!in_file || too_big) return true;
        if (content.size() + size > kMaxFontUploadBytes) {
          too_big = true;  // keep reading, keep nothing: the reply says why
          return true;
        }
        content.append(data, size);
        return true;
      });
  if (!read) return send_error(res, 400, ErrorCode::kBadRequest, "the form cannot be read");
  if (!found) return send_error(res, 400, ErrorCode::kBadRequest, "the form has no field \"file\"");
  if (too_big)
    return send_error(res, 413, ErrorCode::kTooLarge, "the font file is larger than " + std::to_string(kMaxFontUploadBytes) + " bytes");
  send_json(res, save_font_upload(fonts_dir, filename, content));
}

// The table as the checks see it: each route's pattern, compiled once; a plain path
// is compared as text (the checks run on every request).
struct CompiledRoute {
  bool plain;
  std::regex pattern;
  const Route* route;
};

CompiledRoute compile(const Route& route) {
  const bool plain = route.path.find_first_of("()[]{}.*+?\\|^$") == std::string::npos;
  return CompiledRoute{plain, plain ? std::regex() : std::regex(route.path), &route};
}

// The entry whose path matches `path`; nullptr for none (404).
const Route* find_route(const std::vector<CompiledRoute>& table, const std::string& path) {
  for (const CompiledRoute& entry : table)
    if (entry.plain ? path == entry.route->path : std::regex_match(path, entry.pattern)) return entry.route;
  return nullptr;
}

bool method_allowed(const Route& route, const std::string& method) {
  std::string list = std::string(", ") + allowed_methods(route) + ",";
  return list.find(" " + method + ",") != std::string::npos;
}

}  // namespace

bool host_allowed(const std::string& host, int port) { return names_this_server(host, port); }

bool origin_allowed(const std::string& origin, int port) {
  if (origin.empty()) return true;
  const std::string scheme = "http://";
  return lower_ascii(origin).compare(0, scheme.size(), scheme) == 0 &&
         names_this_server(origin.substr(scheme.size()), port);
}

const char* allowed_methods(const Route& route) {
  return route.method == Route::Method::kGet ? "GET, HEAD, OPTIONS" : "POST, OPTIONS";
}

std::vector<Route> route_table(const AppSettings& settings, const UploadLimits& limits) {
  using M = Route::Method;
  const AppSettings s = settings;
  std::vector<Route> routes;
  auto get = [&](std::string path, httplib::Server::Handler handle) {
    routes.push_back(Route{std::move(path), M::kGet, false, false, std::move(handle), nullptr});
  };

  get("/", [s](const httplib::Request&, httplib::Response& res) {
    std::string page = render_index(read_whole_file((fs::path(s.TEMPLATE_DIR) / "index.html").string()), s.VERSION);
    res.set_content(page, "text/html; charset=utf-8");
  });
  get("/assets/(.+)", [s](const httplib::Request& req, httplib::Response& res) {
    send_file(s.ASSETS_DIR, req.matches[1].str(), res);
  });
  get("/get_fonts", [s](const httplib::Request&, httplib::Response& res) {
    send_json(res, Reply{200, font_catalogue(s.FONTS_DIR)});
  });
  get("/Layova-Fonts/(.+)", [s](const httplib::Request& req, httplib::Response& res) {
    send_file(s.FONTS_DIR, req.matches[1].str(), res);
  });
  routes.push_back(Route{"/shutdown", M::kPost, /*same_origin=*/true, false,
                         [](const httplib::Request&, httplib::Response& res) {
                           std::thread(kill_server).detach();
                           send_json(res, Reply{200, Json{{"success", true}}});
                         },
                         nullptr});
  // "/parse" answers JSON, "/parse_binary" the same reply with its images as raw PNG
  // bytes (app/binary_reply.h). Both read their uploads alike.
  // The page's route also has the layer pictures' halvings made and kept.
  for (auto [path, send, levels] : {std::tuple<const char*, ReplySender, bool>{"/parse", send_json, false},
                                    {"/parse_binary", send_binary_keeping_pictures, true}}) {
    ImportOptions options;
    options.levels = levels;
    routes.push_back(Route{path, M::kPost, false, /*upload=*/true, nullptr,
                           [s, limits, send, options](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
                             parse_route(req, res, reader, s.BASE_DIR, limits, send, options);
                           }});
  }
  // The kept pictures of the page's open documents (app/picture_store.h): the list of
  // a document's layers and level sizes, one level's PNG file, and closing it. Only
  // the program's own page may use them; ids only ever select among what is kept.
  const std::string kDocument = "/picture/([0-9a-f]{32})";
  routes.push_back(Route{kDocument, M::kGet, /*same_origin=*/true, false,
                         [](const httplib::Request& req, httplib::Response& res) {
                           std::optional<Json> manifest = program_pictures() ? program_pictures()->manifest(req.matches[1].str()) : std::nullopt;
                           if (!manifest) return send_error(res, 404, ErrorCode::kBadRequest, "no such document is open");
                           send_json(res, Reply{200, std::move(*manifest)});
                         },
                         nullptr});
  routes.push_back(Route{kDocument + "/([A-Za-z0-9_]{1,64})/([0-9]{1,2})", M::kGet, /*same_origin=*/true, false,
                         [](const httplib::Request& req, httplib::Response& res) {
                           std::optional<std::string> file;
                           if (program_pictures())
                             file = program_pictures()->file(req.matches[1].str(), req.matches[2].str(), std::stoi(req.matches[3].str()));
                           std::string bytes;
                           try {
                             if (file) bytes = read_whole_file(*file);
                           } catch (const std::exception&) {
                             file.reset();  // closed while it was asked for
                           }
                           if (!file) return send_error(res, 404, ErrorCode::kBadRequest, "no such picture is kept");
                           res.set_header("Cache-Control", "private, max-age=3600");
                           res.set_content(std::move(bytes), "image/png");
                         },
                         nullptr});
  // The document's own merged image while the import runs (app/first_picture.h): 404
  // when the document stores none.
  routes.push_back(Route{"/first_picture/([0-9a-f]{32})", M::kGet, /*same_origin=*/true, false,
                         [](const httplib::Request& req, httplib::Response& res) {
                           std::optional<std::vector<uint8_t>> png = wait_first_picture(req.matches[1].str());
                           if (!png) return send_error(res, 404, ErrorCode::kBadRequest, "the document shows no picture of its own");
                           res.set_content(std::string(png->begin(), png->end()), "image/png");
                         },
                         nullptr});
  routes.push_back(Route{kDocument + "/close", M::kPost, /*same_origin=*/true, false,
                         [](const httplib::Request& req, httplib::Response& res) {
                           if (!program_pictures() || !program_pictures()->close(req.matches[1].str()))
                             return send_error(res, 404, ErrorCode::kBadRequest, "no such document is open");
                           send_json(res, Reply{200, Json{{"success", true}}});
                         },
                         nullptr});
  // "/render": an upload as to "/parse", drawn with the changes in its query and
  // answered as the image (app/render_route.h).
  routes.push_back(Route{"/render", M::kPost, false, /*upload=*/true, nullptr,
                         [s, limits](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                           render_route(req, res, reader, s.BASE_DIR, limits);
                         }});
  // "/save_psd": an upload as to "/parse" with the page's edits beside it, answered
  // as the document with the edits written into it (app/save_psd.h).
  routes.push_back(Route{"/save_psd", M::kPost, false, /*upload=*/true, nullptr,
                         [s, limits](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                           save_psd_route(req, res, reader, s.BASE_DIR, limits);
                         }});
  // "/replace_contents": an upload as to "/parse" with a smart object's id and its new
  // picture beside it, answered as the layer's new picture (app/replace_contents.h).
  routes.push_back(Route{"/replace_contents", M::kPost, false, /*upload=*/true, nullptr,
                         [s, limits](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                           replace_contents_route(req, res, reader, s.BASE_DIR, limits);
                         }});
  routes.push_back(Route{"/render_text", M::kPost, false, false, nullptr,
                         [s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                           render_text_route(req, res, reader, s.FONTS_DIR);
                         }});
  get("/get_type_fonts", [s](const httplib::Request&, httplib::Response& res) {
    use_font_folder(s.FONTS_DIR);
    send_json(res, Reply{200, type_fonts()});
  });
  routes.push_back(Route{"/upload_font", M::kPost, /*same_origin=*/true, false, nullptr,
                         [s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                           upload_font_route(req, res, reader, s.FONTS_DIR);
                         }});
  return routes;
}

void build_routes(httplib::Server& server, const AppSettings& settings, const UploadLimits& limits) {
  // Shared by the handlers below, which the server keeps as long as it lives.
  auto routes = std::make_shared<const std::vector<Route>>(route_table(settings, limits));
  auto table = std::make_shared<std::vector<CompiledRoute>>();
  for (const Route& route : *routes) table->push_back(compile(route));
  // The compiled table points into `routes`: keep both alive together.
  auto lookup = [routes, table](const std::string& path) { return find_route(*table, path); };

  server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  server.set_payload_max_length(static_cast<size_t>(limits.body));
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});

  // A failure that escapes a handler answers a bare 500: no details leave the program.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
    res.content_length_ = 0;
    res.content_provider_ = nullptr;
    res.headers.erase("Content-Type");
    res.set_header("Access-Control-Allow-Origin", "*");
  });

  // Every error reply without a body of its own: a known path asked with a method
  // its route does not take becomes 405 with an Allow header; then a short text.
  server.set_error_handler(httplib::Server::HandlerWithResponse([lookup](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      const Route* route = lookup(req.path);
      if (route && !method_allowed(*route, req.method)) {
        res.status = 405;
        res.set_header("Allow", allowed_methods(*route));
      }
    }
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::to_string(res.status) + " " + status_text(res.status) + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  server.set_pre_routing_handler([lookup](const httplib::Request& req, httplib::Response& res) {
    // Who is asking, before anything else: the Host must name this server, and routes
    // that write to disk or end the program take no request from another site's page.
    if (!host_allowed(req.get_header_value("Host"), req.local_port)) {
      refuse(res, 403, ErrorCode::kForbidden,
             "the Host header must name this server (127.0.0.1:" + std::to_string(req.local_port) + ")");
      return httplib::Server::HandlerResponse::Handled;
    }
    const Route* route = lookup(req.path);
    // A preflight changes nothing and is answered for every route; the request it
    // announces is refused here.
    if (req.method != "OPTIONS" && route && route->same_origin &&
        !origin_allowed(req.get_header_value("Origin"), req.local_port)) {
      refuse(res, 403, ErrorCode::kForbidden, "requests from another site's page may not use " + req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without Content-Length and without Transfer-Encoding has an empty body
    // (RFC 9112), but this server version would wait for the connection to close and
    // answer 400 after its read timeout: a bare POST "/shutdown" would take seconds.
    // The request is the server's own object; saying what the message means is safe.
    auto& request = const_cast<httplib::Request&>(req);
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      request.set_header("Content-Length", "0");
    }
    // The upload routes read their multipart body themselves (app/multipart.h), as raw
    // bytes. This server version hands a multipart body only to its own parser, which
    // cost more than the import of a large document, so the media type is set aside here.
    request.headers.erase(kUploadContentTypeHeader);
    if (route && route->upload) {
      auto type = request.headers.find("Content-Type");
      if (type != request.headers.end()) {
        std::string value = type->second;
        request.headers.erase(type);
        request.headers.emplace(kUploadContentTypeHeader, std::move(value));
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // CORS preflight on every route.
  server.Options(".*", [lookup](const httplib::Request& req, httplib::Response& res) {
    const Route* route = lookup(req.path);
    if (!route) {
      res.status = 404;
      return;
    }
    const char* allow = allowed_methods(*route);
    res.status = 204;
    res.set_header("Allow", allow);
    res.set_header("Access-Control-Allow-Methods", allow);
    std::string wanted = req.get_header_value("Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Headers", wanted.empty() ? "*" : wanted);
    res.set_header("Access-Control-Max-Age", "86400");
  });

  for (const Route& route : *routes) {
    if (route.method == Route::Method::kGet) {
      server.Get(route.path, route.handle);  // the server answers HEAD from it too
    } else if (route.read) {
      server.Post(route.path, route.read);
    } else {
      server.Post(route.path, route.handle);
    }
  }

  use_font_folder(settings.FONTS_DIR);  // the import's missing-font notes see the fonts folder too
  set_program_pictures(settings.BASE_DIR, settings.PICTURE_SPOOL_MB < 0
                                              ? kPictureSpoolBudgetBytes
                                              : static_cast<uint64_t>(settings.PICTURE_SPOOL_MB) << 20);
}

}  // namespace layova
