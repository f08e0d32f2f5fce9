#include "app/project_file.h"

#include "app/error_codes.h"

namespace layova {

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
  if (!valid)
    return coded_error_reply(ErrorCode::kBadProject, "", scan.error().empty() ? "the project file is no valid JSON" : scan.error());
  if (std::string(scan.top_kind()) != "an object") {
    return coded_error_reply(ErrorCode::kBadProject, "", std::string("the project file holds ") + scan.top_kind() + ", not a JSON object");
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

}  // namespace layova
