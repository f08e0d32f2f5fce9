#include "app/routes.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <functional>
#include <semaphore>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/ascii.h"
#include "app/binary_reply.h"
#include "app/http_server.h"
#include "app/import/json_text.h"
#include "app/import/psd_import.h"
#include "app/import/raster_import.h"
#include "app/import/text_style.h"
#include "app/import/timing.h"
#include "app/memory_policy.h"
#include "psd/psd.h"
#include "text/type_render.h"
#include "app/multipart.h"

namespace fs = std::filesystem;

namespace layova {

std::vector<std::string> BROWSER_SAFE_FONTS = {
    "Arial",   "Helvetica",      "Times New Roman", "Courier New", "Verdana", "Georgia",       "Palatino",
    "Tahoma",  "Trebuchet MS",   "Impact",          "Comic Sans MS", "Lucida Console", "Consolas", "Monaco",
};

namespace {

// Replies are written to the socket in pieces of this size.
constexpr size_t kReplyChunkBytes = size_t{1} << 20;

// The upload routes: "/parse" answers JSON, "/parse_binary" the same reply with its
// images as raw PNG bytes (app/binary_reply.h). Both read their uploads alike.
const char* const kUploadPaths[] = {"/parse", "/parse_binary"};

// Where the Content-Type of a "/parse" request is kept while the server reads its
// body as raw bytes (see the pre-routing handler).
constexpr char kParseContentType[] = "X-Layova-Parse-Content-Type";

// Routes that write to disk or end the program: only this server's own page (or a
// caller that sends no Origin) may use them. A new route of that kind goes here.
const char* const kSameOriginPaths[] = {"/shutdown", "/upload_font"};

const char* const kFontEndings[] = {".ttf", ".otf", ".woff", ".woff2"};

// The route table as the method checks see it: a path pattern and the methods its
// route accepts. Paths matching no entry answer 404; a known path asked with another
// method answers 405 with this Allow list.
struct KnownRoute {
  std::regex pattern;
  const char* allow;
};

const std::vector<KnownRoute>& known_routes() {
  static const std::vector<KnownRoute> routes = {
      {std::regex("/"), "GET, HEAD, OPTIONS"},
      {std::regex("/assets/.+"), "GET, HEAD, OPTIONS"},
      {std::regex("/get_fonts"), "GET, HEAD, OPTIONS"},
      {std::regex("/Layova-Fonts/.+"), "GET, HEAD, OPTIONS"},
      {std::regex("/shutdown"), "POST, OPTIONS"},
      {std::regex("/parse"), "POST, OPTIONS"},
      {std::regex("/parse_binary"), "POST, OPTIONS"},
      {std::regex("/render_text"), "POST, OPTIONS"},
      {std::regex("/get_type_fonts"), "GET, HEAD, OPTIONS"},
      {std::regex("/upload_font"), "POST, OPTIONS"},
  };
  return routes;
}

const char* allowed_methods(const std::string& path) {
  for (const auto& route : known_routes())
    if (std::regex_match(path, route.pattern)) return route.allow;
  return nullptr;
}

bool method_allowed(const char* allow, const std::string& method) {
  std::string list = std::string(", ") + allow + ",";
  return list.find(" " + method + ",") != std::string::npos;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return out.str();
}

// Once a reply at least this large is sent and gone, the memory its import freed goes
// back to the system. The heap keeps freed blocks for the next import's reuse; after a
// very large document that would hold gigabytes while the program waits.
constexpr size_t kReleaseAfterBytes = size_t{512} << 20;

// A reply on its way out, `size` bytes long, held until its last byte is sent.
template <typename T>
std::shared_ptr<const T> outgoing(T* made, size_t size) {
  const bool large = size >= kReleaseAfterBytes;
  return std::shared_ptr<const T>(made, [large](const T* r) {
    delete r;
    if (large) release_free_memory();
  });
}

// A JSON reply on its way out: the reply and the pieces of its text, which point into
// it, kept together until the last byte is sent.
struct OutgoingJson {
  explicit OutgoingJson(Reply r) : reply(std::move(r)), pieces(reply.body) {}
  Reply reply;
  JsonPieces pieces;
};

// JSON replies go out through a content provider with a known length: the server
// never compresses those, and compressing megabytes of Base64 PNG data (which does
// not shrink) took seconds where sending it takes milliseconds. The layer document
// is sent piece by piece from the reply itself, never copied into one text.
void send_json(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  if (!reply.raw_json.empty()) {
    auto text = std::make_shared<std::string>(std::move(reply.raw_json));
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, std::min(length, kReplyChunkBytes));
                             });
    return;
  }
  std::shared_ptr<const OutgoingJson> out;
  {
    timing::Scope scope(timing::kJson);
    auto* made = new OutgoingJson(std::move(reply));
    out = outgoing(made, made->pieces.size());
  }
  res.set_content_provider(out->pieces.size(), "application/json",
                           [out](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string_view piece = out->pieces.at(offset, std::min(length, kReplyChunkBytes));
                             return sink.write(piece.data(), piece.size());
                           });
}

// A successful reply of "/parse_binary" goes out as its binary form, with a known
// length (so never compressed), piece by piece from the images themselves. Error
// replies go out as "/parse" sends them.
void send_binary(httplib::Response& res, Reply reply) {
  if (reply.status != 200) return send_json(res, std::move(reply));
  res.status = reply.status;
  auto* made = new BinaryReply(binary_reply(std::move(reply)));
  std::shared_ptr<const BinaryReply> out = outgoing(made, made->size());
  res.set_content_provider(out->size(), kBinaryReplyType, [out](size_t offset, size_t length, httplib::DataSink& sink) {
    std::string_view piece = out->at(offset, std::min(length, kReplyChunkBytes));
    return sink.write(piece.data(), piece.size());
  });
}

void send_file(const std::string& folder, const std::string& relative, httplib::Response& res) {
  std::optional<std::string> file = safe_join(folder, relative);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_content(read_whole_file(*file), content_type_for(*file));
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

bool is_upload_path(const std::string& path) {
  for (const char* p : kUploadPaths)
    if (path == p) return true;
  return false;
}

bool same_origin_only(const std::string& path) {
  for (const char* p : kSameOriginPaths)
    if (path == p) return true;
  return false;
}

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

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> custom_fonts(const std::string& fonts_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::symlink_status(fonts_dir, ec).type() == fs::file_type::not_found) return names;
  for (const auto& entry : fs::directory_iterator(fonts_dir)) {
    std::u8string u8 = entry.path().filename().u8string();
    std::string name(u8.begin(), u8.end());
    std::string lower = lower_ascii(name);
    for (const char* ending : kFontEndings) {
      if (ends_with(lower, ending)) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

std::optional<std::string> safe_join(const std::string& folder, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
#ifdef _WIN32
  if (relative.find_first_of("\\:") != std::string::npos) return std::nullopt;
#endif
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  fs::path normal = rel.lexically_normal();
  for (const auto& part : normal)
    if (part == "..") return std::nullopt;

  // Resolve symbolic links on both sides: the file must still lie inside the folder.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(root / normal, ec);
  if (ec) return std::nullopt;
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end != root.end() || target_at == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target.string();
}

bool host_allowed(const std::string& host, int port) { return names_this_server(host, port); }

bool origin_allowed(const std::string& origin, int port) {
  if (origin.empty()) return true;
  const std::string scheme = "http://";
  return lower_ascii(origin).compare(0, scheme.size(), scheme) == 0 &&
         names_this_server(origin.substr(scheme.size()), port);
}

std::string content_type_for(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  std::string lower = lower_ascii(fs::path(name).filename().string());
  for (const auto& [ending, type] : kTypes)
    if (ends_with(lower, ending)) return type;
  return "application/octet-stream";
}

std::string render_index(const std::string& template_text, const std::string& version) {
  static const std::regex placeholder(R"(\{\{\s*version\s*\}\})");
  return std::regex_replace(template_text, placeholder, html_escape(version));
}

namespace {

// Follows the project file through the JSON reader's events without building a
// document: checks that it is one object, notes whether it has a top-level
// "success" member, and stops at a nesting deeper than kMaxProjectDepth.
class ProjectScan : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  bool number_integer(number_integer_t) override { return value("a number"); }
  bool number_unsigned(number_unsigned_t) override { return value("a number"); }
  bool number_float(number_float_t, const string_t&) override { return value("a number"); }
  bool string(string_t&) override { return value("a string"); }
  bool binary(binary_t&) override { return value("binary data"); }
  bool start_object(std::size_t) override { return open("an object"); }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      ++members_;
      if (name == "success") has_success_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The reader's text without its "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    size_t tag_end = what.find("] ");
    error_ = what[0] == '[' && tag_end != std::string::npos ? what.substr(tag_end + 2) : what;
    return false;
  }

  const std::string& error() const { return error_; }
  const char* top_kind() const { return top_kind_; }
  bool has_success() const { return has_success_; }
  bool has_members() const { return members_ > 0; }

 private:
  bool value(const char* kind) {
    if (!top_kind_) top_kind_ = kind;
    return true;
  }
  bool open(const char* kind) {
    value(kind);
    if (++depth_ > kMaxProjectDepth) {
      error_ = "the project file nests deeper than " + std::to_string(kMaxProjectDepth) + " levels";
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  size_t members_ = 0;
  bool has_success_ = false;
  const char* top_kind_ = nullptr;
  std::string error_;
};

}  // namespace

Reply parse_project_file(std::string content) {
  // A UTF-8 byte order mark is allowed before the text and dropped from the reply.
  size_t start = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  ProjectScan scan;
  bool valid = Json::sax_parse(content.begin() + static_cast<std::ptrdiff_t>(start), content.end(), &scan);
  if (!valid) return error_reply("", scan.error().empty() ? "the project file is no valid JSON" : scan.error());
  if (std::string(scan.top_kind()) != "an object") {
    return error_reply("", std::string("the project file holds ") + scan.top_kind() + ", not a JSON object");
  }
  // The page's own text goes back unchanged (numbers of any length included), with
  // "success" added before the closing brace when the object has none. The text is
  // edited where it lies: a project can be as large as the document it came from.
  size_t close = content.find_last_not_of(" \t\r\n");
  content.resize(close);
  if (!scan.has_success()) content += scan.has_members() ? ",\"success\":true" : "\"success\":true";
  content += '}';
  if (start > 0) content.erase(0, start);
  Reply reply;
  reply.status = 200;
  reply.raw_json = std::move(content);
  return reply;
}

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

// Runs an import on a thread of its own at a lower scheduling priority, so that the
// page's small requests (static files, the font list) are answered at once while
// imports keep every core busy. The shared worker pool is started by the first import
// and its threads inherit that priority.
Reply run_import(const std::function<Reply()>& import) {
  Reply reply;
  std::exception_ptr failure;
  std::thread worker([&] {
    lower_thread_priority();
    try {
      reply = import();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace

Reply parse_psd(UploadReceiver& upload) {
  if (upload.kind() == UploadKind::kProject) return parse_project_file(std::move(upload.content()));
  ImportSlot turn;
  if (upload.kind() == UploadKind::kImage) return run_import([&] { return parse_raster_image(upload.content()); });
  return run_import([&] { return import_psd(upload.spool()); });
}

// Type layers: the renderer's route, the faces it can draw, and font uploads.

namespace {

#ifdef O_BINARY
constexpr int kBinaryFlag = O_BINARY;
#else
constexpr int kBinaryFlag = 0;
#endif

void send_error(httplib::Response& res, int status, const std::string& description) {
  send_json(res, Reply{status, Json{{"success", false}, {"error", description}}});
}

// The fonts folder joins the renderer's fonts on first use (it exists by then: the
// set-up creates it).
void ensure_font_folder() {
  static std::once_flag once;
  std::call_once(once, [] { text::add_font_folder(FONTS_DIR); });
}

Json font_use_json(const text::FontUse& use) {
  return Json{{"requested", use.requested}, {"family", use.family}, {"exact", use.exact}, {"missing", use.missing}};
}

}  // namespace

Reply render_text_reply(const std::string& body) {
  Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return Reply{400, Json{{"success", false}, {"error", "the request is no JSON object"}}};
  auto member_int = [&](const char* key, int fallback) {
    auto it = request.find(key);
    return it != request.end() && it->is_number() ? static_cast<int>(std::clamp(it->get<double>(), -1e6, 1e6)) : fallback;
  };
  try {
    auto record = request.find("text");
    if (record == request.end()) throw text::Error("text: the text style record is missing");
    text::TypeSpec spec = type_spec_from_json(*record, member_int("left", 0), member_int("top", 0));
    // Drawn over the document and as far again around it: a layer may be moved
    // partly off the canvas, but never grows without bound.
    int width = std::clamp(member_int("width", kRenderTextDefaultSide), 1, kRenderTextMaxSide);
    int height = std::clamp(member_int("height", kRenderTextDefaultSide), 1, kRenderTextMaxSide);
    ensure_font_folder();
    text::Rendering drawn = text::render_type(spec, text::Clip{-width, -height, width * 3, height * 3});
    // The layer's own effects around the new words, drawn by the reader as at import.
    if (auto fx = record->find("effects"); fx != record->end() && !fx->is_null() && drawn.width > 0) {
      if (!fx->is_string()) throw text::Error("text.effects: the effects text the import gave is expected");
      std::optional<std::vector<uint8_t>> data = base64_decode(fx->get_ref<const std::string&>());
      if (!data) throw text::Error("text.effects: not Base64");
      psd::Pixels px;
      px.width = drawn.width;
      px.height = drawn.height;
      px.left = drawn.left;
      px.top = drawn.top;
      px.data = std::move(drawn.rgba);
      try {
        psd::draw_layer_effects(*data, px, width, height);
      } catch (const psd::Error& e) {
        throw text::Error(std::string("text.effects: ") + e.what());
      }
      drawn.left = px.left;
      drawn.top = px.top;
      drawn.width = px.width;
      drawn.height = px.height;
      drawn.rgba = std::move(px.data);
    }
    Json reply = object_with_room();
    reply["success"] = true;
    if (drawn.width > 0) {
      image::Image img;
      img.width = drawn.width;
      img.height = drawn.height;
      img.mode = image::Mode::RGBA;
      img.pixels = std::move(drawn.rgba);
      reply["image"] = image_data_uri(img);
    } else {
      reply["image"] = nullptr;
    }
    reply["bounds"] = Json{{"left", drawn.left}, {"top", drawn.top}, {"width", drawn.width}, {"height", drawn.height}};
    Json fonts = Json::array();
    for (const text::FontUse& use : drawn.fonts) fonts.push_back(font_use_json(use));
    reply["fonts"] = std::move(fonts);
    return Reply{200, std::move(reply)};
  } catch (const text::Error& e) {
    return Reply{400, Json{{"success", false}, {"error", e.what()}}};
  }
}

std::string font_file_name(const std::string& client_name, const std::string& kind) {
  // The client's name is only a hint: its last path part, reduced to letters,
  // digits, '-', '_' and blanks, without its ending; the ending comes from the
  // signature. Nothing else of it reaches the file system.
  std::string base = client_name;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  std::string clean;
  for (char c : base) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ' ';
    if (keep && clean.size() < kMaxFontNameChars) clean += c;
  }
  while (!clean.empty() && clean.front() == ' ') clean.erase(clean.begin());
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  if (clean.empty()) clean = "font";
  return clean + "." + kind;
}

Reply save_font_upload(const std::string& fonts_dir, const std::string& client_name, const std::string& content) {
  if (content.size() > kMaxFontUploadBytes)
    return Reply{413, Json{{"success", false}, {"error", "the font file has " + std::to_string(content.size()) +
                                                            " bytes, more than the " + std::to_string(kMaxFontUploadBytes) + " allowed"}}};
  std::string kind = text::font_signature(content);
  if (kind.empty())
    return Reply{400, Json{{"success", false}, {"error", "the file is no TrueType, OpenType, WOFF or WOFF2 font (its first bytes say otherwise)"}}};
  std::string name = font_file_name(client_name, kind);
  std::string stem = name.substr(0, name.size() - kind.size() - 1);
  // A new file every time, never one that is there already (nor through a link).
  for (int attempt = 0; attempt < kFontNameAttempts; ++attempt) {
    std::string candidate = attempt == 0 ? name : stem + "-" + std::to_string(attempt + 1) + "." + kind;
    std::string path = (fs::path(fonts_dir) / candidate).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kBinaryFlag, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Reply{500, Json{{"success", false}, {"error", "cannot save " + candidate + ": " + std::strerror(errno)}}};
    }
    size_t done = 0;
    while (done < content.size()) {
      auto n = ::write(fd, content.data() + done, static_cast<unsigned>(std::min<size_t>(content.size() - done, 1 << 20)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bool written = done == content.size();
    if (::close(fd) != 0) written = false;
    if (!written) {
      std::remove(path.c_str());
      return Reply{500, Json{{"success", false}, {"error", "cannot write " + candidate}}};
    }
    ensure_font_folder();
    if (!text::add_font_file(path)) {
      std::remove(path.c_str());
      return Reply{400, Json{{"success", false}, {"error", candidate + " has a font signature but no font can be read from it"}}};
    }
    return Reply{200, Json{{"success", true}, {"name", candidate}}};
  }
  return Reply{500, Json{{"success", false}, {"error", "every name tried for " + name + " exists"}}};
}

namespace {

void render_text_route(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
  std::string body;
  bool too_big = false;
  bool read = reader([&](const char* data, size_t size) {
    if (body.size() + size > kMaxRenderTextBytes) too_big = true;
    if (!too_big) body.append(data, size);
    return true;
  });
  if (!read) return send_error(res, 400, "the request cannot be read");
  if (too_big) return send_error(res, 413, "the request is larger than " + std::to_string(kMaxRenderTextBytes) + " bytes");
  send_json(res, render_text_reply(body));
}

void get_type_fonts_route(const httplib::Request&, httplib::Response& res) {
  ensure_font_folder();
  Json faces = Json::array();
  Json families = Json::array();
  for (const text::FontFace& f : text::available_fonts()) {
    if (families.empty() || families.back() != f.family) families.push_back(f.family);
    faces.push_back(Json{{"family", f.family}, {"style", f.style}, {"postscriptName", f.postscript_name}});
  }
  send_json(res, Reply{200, Json{{"families", std::move(families)}, {"faces", std::move(faces)}}});
}

void upload_font_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  if (!req.is_multipart_form_data()) {
    reader([](const char*, size_t) { return true; });
    return send_error(res, 400, "a multipart form with a field \"file\" is expected");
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
  if (!read) return send_error(res, 400, "the form cannot be read");
  if (!found) return send_error(res, 400, "the form has no field \"file\"");
  if (too_big) return send_error(res, 413, "the font file is larger than " + std::to_string(kMaxFontUploadBytes) + " bytes");
  send_json(res, save_font_upload(FONTS_DIR, filename, content));
}

}  // namespace

namespace {

// An answer given before the request body is read: the connection closes after it, so
// the unread body is never taken for a next request.
void refuse(httplib::Response& res, int status, const std::string& error = "") {
  res.set_header("Connection", "close");
  if (error.empty()) {
    res.status = status;
    return;
  }
  Reply reply = error_reply("", error);
  reply.status = status;
  send_json(res, std::move(reply));
}

// A request refused for who sent it, before its body is read.
void forbid(httplib::Response& res, const std::string& why) { refuse(res, 403, why); }

// How an upload route sends the reply of a complete upload.
using ReplySender = void (*)(httplib::Response&, Reply);

// "/parse" and "/parse_binary": the multipart body is read as it arrives, the field
// "file" going straight to its branch (a document to a spool file, a project or an
// image into memory), and the branch answers once the body is complete, through
// `send`. A body over a limit answers 413; a body that breaks off leaves nothing
// behind and gets no answer. Refusals and failures are JSON on both routes.
void parse_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                 const UploadLimits& limits, ReplySender send) {
  std::string boundary = multipart_boundary(req.get_header_value(kParseContentType));
  if (boundary.empty()) return refuse(res, 400);
  uint64_t declared = req.get_header_value<uint64_t>("Content-Length");
  if (declared > limits.body) {
    return refuse(res, 413, "the upload is larger than the limit of " + std::to_string(limits.body >> 20) + " MB");
  }
  UploadReceiver upload(boundary, BASE_DIR, limits, declared);
  bool read_all = reader([&](const char* data, size_t size) { return upload.feed(data, size); });
  switch (upload.outcome(read_all)) {
    case UploadReceiver::Outcome::kComplete: return send(res, parse_psd(upload));
    case UploadReceiver::Outcome::kTooLarge: return refuse(res, 413, "the upload is too large: " + upload.limit_passed());
    case UploadReceiver::Outcome::kFailed: {
      // The import's own failure reply: spooling is its first step.
      res.set_header("Connection", "close");
      return send_json(res, error_reply("Failed: ", upload.failure()));
    }
    case UploadReceiver::Outcome::kNoFile:
    case UploadReceiver::Outcome::kMalformed: return refuse(res, 400);
  }
}

}  // namespace

httplib::Server& http_app() {
  static HttpServer server;
  static const bool built = (build_routes(server), true);
  (void)built;
  return server;
}

void build_routes(httplib::Server& server, const UploadLimits& limits) {
  std::sort(BROWSER_SAFE_FONTS.begin(), BROWSER_SAFE_FONTS.end());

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
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      const char* allow = allowed_methods(req.path);
      if (allow && !method_allowed(allow, req.method)) {
        res.status = 405;
        res.set_header("Allow", allow);
      }
    }
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::to_string(res.status) + " " + status_text(res.status) + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  // A request without Content-Length and without Transfer-Encoding has an empty body
  // (RFC 9112), but this server version would wait for the connection to close and
  // answer 400 after its read timeout: a bare POST "/shutdown" would take seconds.
  // The request is the server's own object; saying what the message means is safe.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Who is asking, before anything else: the Host must name this server, and routes
    // that write to disk or end the program take no request from another site's page.
    if (!host_allowed(req.get_header_value("Host"), req.local_port)) {
      forbid(res, "the Host header must name this server (127.0.0.1:" + std::to_string(req.local_port) + ")");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A preflight changes nothing and is answered for every route; the request it
    // announces is refused here.
    if (req.method != "OPTIONS" && same_origin_only(req.path) &&
        !origin_allowed(req.get_header_value("Origin"), req.local_port)) {
      forbid(res, "requests from another site's page may not use " + req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto& request = const_cast<httplib::Request&>(req);
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      request.set_header("Content-Length", "0");
    }
    // The upload routes read their multipart body themselves (app/multipart.h), as raw
    // bytes. This server version hands a multipart body only to its own parser, which
    // cost more than the import of a large document, so the media type is set aside here.
    request.headers.erase(kParseContentType);
    if (is_upload_path(req.path)) {
      auto type = request.headers.find("Content-Type");
      if (type != request.headers.end()) {
        std::string value = type->second;
        request.headers.erase(type);
        request.headers.emplace(kParseContentType, std::move(value));
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // CORS preflight on every route.
  server.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    const char* allow = allowed_methods(req.path);
    if (!allow) {
      res.status = 404;
      return;
    }
    res.status = 204;
    res.set_header("Allow", allow);
    res.set_header("Access-Control-Allow-Methods", allow);
    std::string wanted = req.get_header_value("Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Headers", wanted.empty() ? "*" : wanted);
    res.set_header("Access-Control-Max-Age", "86400");
  });

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::string page = render_index(read_whole_file((fs::path(TEMPLATE_DIR) / "index.html").string()), VERSION);
    res.set_content(page, "text/html; charset=utf-8");
  });

  server.Get("/assets/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    send_file(ASSETS_DIR, req.matches[1].str(), res);
  });

  server.Get("/get_fonts", [](const httplib::Request&, httplib::Response& res) {
    Json catalogue = Json::object();
    catalogue["system"] = BROWSER_SAFE_FONTS;
    catalogue["custom"] = custom_fonts(FONTS_DIR);
    send_json(res, Reply{200, std::move(catalogue)});
  });

  server.Get("/Layova-Fonts/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    send_file(FONTS_DIR, req.matches[1].str(), res);
  });

  server.Post("/shutdown", [](const httplib::Request&, httplib::Response& res) {
    std::thread(kill_server).detach();
    send_json(res, Reply{200, Json{{"success", true}}});
  });

  server.Post("/parse", [limits](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { parse_route(req, res, reader, limits, send_json); });
  server.Post("/parse_binary", [limits](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    parse_route(req, res, reader, limits, send_binary);
  });

  ensure_font_folder();  // the import's missing-font notes see the fonts folder too
  server.Post("/render_text", render_text_route);
  server.Get("/get_type_fonts", get_type_fonts_route);
  server.Post("/upload_font", upload_font_route);
}

}  // namespace layova
