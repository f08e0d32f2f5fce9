// Uploads to "/parse" read as they arrive: the multipart reader over every split of a
// body, the receiver's spool file and limits, and through real requests the 413 past
// a limit (of "/parse" and of "/save_psd"), an upload cut off midway and the server's
// peak memory. No spool file may remain after any of them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/http_server.h"
#include "app/multipart.h"
#include "app/routes.h"
#include "app/upload.h"
#include "server_suite.h"
#include "test_support.h"

namespace fs = std::filesystem;
using layova::MultipartPart;
using layova::MultipartReader;
using layova::UploadReceiver;
using testing_support::HttpReply;
using testing_support::send_all;

namespace {

const std::string kBoundary = "XyZ-7MA4YWxkTrZu0gW";

std::string part(const std::string& disposition, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

std::string close_delimiter() { return "--" + kBoundary + "--\r\n"; }

struct Parsed {
  std::vector<MultipartPart> parts;
  std::vector<std::string> contents;
  bool fed = true;
  bool complete = false;
  std::string error;
};

// Feeds `body` in pieces of `step` bytes.
Parsed parse(const std::string& body, size_t step) {
  Parsed out;
  MultipartReader reader(
      kBoundary,
      [&](const MultipartPart& p) {
        out.parts.push_back(p);
        out.contents.emplace_back();
        return true;
      },
      [&](const char* data, size_t size) {
        out.contents.back().append(data, size);
        return true;
      });
  for (size_t at = 0; at < body.size() && out.fed; at += step)
    out.fed = reader.feed(body.data() + at, std::min(step, body.size() - at));
  out.complete = reader.complete();
  out.error = reader.error();
  return out;
}

std::vector<std::string> spool_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("temp_upload", 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits up to timeout_ms for the spool files in `dir` to be gone.
bool no_spool_file_within(const std::string& dir, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!spool_files(dir).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A kB figure ("VmHWM", "VmRSS") of a process, from /proc/<pid>/status.
long memory_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The head of a POST "/parse" whose field "file" is named `filename`, declaring
// `content_size` bytes of file content (the body's head and tail added).
struct UploadFrame {
  std::string head;
  std::string part_head;
  std::string tail;
};

UploadFrame upload_frame(int port, const std::string& filename, size_t content_size) {
  UploadFrame f;
  f.part_head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                "\"\r\n\r\n";
  f.tail = "\r\n" + close_delimiter();
  f.head = "POST /parse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(f.part_head.size() + content_size + f.tail.size()) + "\r\n\r\n";
  return f;
}

// Content that is no document: the PSD import refuses it at its first bytes, so what
// the server holds while it runs is what the upload itself costs.
std::string junk(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

}  // namespace

TEST(MultipartReader, PartsSurviveEverySplitOfTheBody) {
  // Content holding what looks like delimiters but is none: a CR LF and the boundary
  // without its dashes, dashes and the boundary without the CR LF, a cut-off boundary.
  const std::string file_content = "8BPS\r\n" + kBoundary + "\r\n--" + kBoundary.substr(0, 10) + "--" + kBoundary +
                                   std::string("\0\r\n-\xff", 5) + "\r\n--";
  const std::string body = "preamble to ignore\r\n" + part("form-data; name=\"title\"", "a title") +
                           part("form-data; name=\"file\"; filename=\"Sp\\\"ace \xc3\x84.PSD\"", file_content) +
                           part("form-data; name=\"empty\"; filename=\"\"", "") + close_delimiter() +
                           "epilogue to ignore";
  for (size_t step = 1; step <= body.size(); ++step) {
    Parsed p = parse(body, step);
    ASSERT_TRUE(p.fed && p.complete) << "pieces of " << step << ": " << p.error;
    ASSERT_EQ(p.parts.size(), 3u) << "pieces of " << step;
    EXPECT_EQ(p.parts[0].name, "title");
    EXPECT_EQ(p.parts[0].filename, "");
    EXPECT_EQ(p.contents[0], "a title");
    EXPECT_EQ(p.parts[1].name, "file");
    EXPECT_EQ(p.parts[1].filename, "Sp\"ace \xc3\x84.PSD");
    ASSERT_EQ(p.contents[1], file_content) << "pieces of " << step;
    EXPECT_EQ(p.parts[2].name, "empty");
    EXPECT_EQ(p.contents[2], "");
  }
}

TEST(MultipartReader, MalformedBodiesAreRefusedOrIncomplete) {
  const std::string file = part("form-data; name=\"file\"; filename=\"a.psd\"", "data");
  struct Case {
    const char* what;
    std::string body;
    bool fed;  // false: refused while reading
  };
  const Case cases[] = {
      {"no closing delimiter", file, true},
      {"ends inside a part's content", file.substr(0, file.size() - 3), true},
      {"nothing at all", "", true},
      {"no delimiter, only text", "just text, no parts", true},
      {"a header line without a colon", "--" + kBoundary + "\r\nContent-Disposition form-data\r\n\r\nx\r\n", false},
      {"no form-data disposition", "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n", false},
      {"a delimiter followed by other text", "--" + kBoundary + "xx\r\n", false},
      {"a header block past 16 KB",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(17000, 'n') + "\"\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.body, 7);
    EXPECT_FALSE(p.complete) << c.what;
    EXPECT_EQ(p.fed, c.fed) << c.what;
    if (!c.fed) {
      EXPECT_FALSE(p.error.empty()) << c.what;
    }
  }
}

TEST(MultipartReader, BoundaryFromTheContentType) {
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/octet-stream", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},  // RFC 2046: at most 70
  };
  for (const auto& [type, boundary] : cases) EXPECT_EQ(layova::multipart_boundary(type), boundary) << type;
}

TEST(UploadReceiver, ADocumentGoesToASpoolFileByteForByte) {
  testing_support::TempDir dir;
  const std::string content = junk(3 << 20);  // past the spool file's write block
  const std::string body = part("form-data; name=\"note\"", "x") +
                           part("form-data; name=\"file\"; filename=\"Big.PSB\"", content) + close_delimiter();
  UploadReceiver upload(kBoundary, dir.path());
  for (size_t at = 0; at < body.size(); at += 4093) {
    ASSERT_TRUE(upload.feed(body.data() + at, std::min<size_t>(4093, body.size() - at)));
  }
  ASSERT_EQ(upload.outcome(true), UploadReceiver::Outcome::kComplete);
  EXPECT_EQ(upload.filename(), "Big.PSB");
  EXPECT_EQ(upload.kind(), layova::UploadKind::kDocument);
  EXPECT_TRUE(upload.content().empty()) << "a document is never held in memory";
  upload.spool().close();
  auto on_disk = testing_support::read_file(upload.spool().path());
  EXPECT_TRUE(std::string(on_disk.begin(), on_disk.end()) == content);
  upload.spool().remove();
  EXPECT_TRUE(spool_files(dir.path()).empty());
}

TEST(UploadReceiver, AKeptTextFieldIsHeldBesideTheSpooledDocumentUnderItsLimit) {
  testing_support::TempDir dir;
  const std::string content = junk(100000);
  const std::string edits = R"({"document": {"layers": []}})";
  // The text field comes after the file, split across feeds, and a second field of the
  // same name is passed by.
  const std::string body = part("form-data; name=\"file\"; filename=\"a.psd\"", content) +
                           part("form-data; name=\"edits\"", edits) + part("form-data; name=\"edits\"", "second") +
                           close_delimiter();
  UploadReceiver upload(kBoundary, dir.path());
  upload.keep_text_field("edits");
  for (size_t at = 0; at < body.size(); at += 7) ASSERT_TRUE(upload.feed(body.data() + at, std::min<size_t>(7, body.size() - at)));
  ASSERT_EQ(upload.outcome(true), UploadReceiver::Outcome::kComplete);
  EXPECT_TRUE(upload.has_text_field());
  EXPECT_EQ(upload.text_field(), edits);
  upload.spool().close();
  auto on_disk = testing_support::read_file(upload.spool().path());
  EXPECT_TRUE(std::string(on_disk.begin(), on_disk.end()) == content) << "the document is spooled as before";

  // Past the project limit: 413, and neither the text nor the spool file stays.
  testing_support::TempDir small_dir;
  UploadReceiver small(kBoundary, small_dir.path(), {.project = 10});
  small.keep_text_field("edits");
  EXPECT_FALSE(small.feed(body.data(), body.size()));
  EXPECT_EQ(small.outcome(false), UploadReceiver::Outcome::kTooLarge);
  EXPECT_NE(small.limit_passed().find("edits"), std::string::npos);
  EXPECT_TRUE(small.text_field().empty());
  EXPECT_TRUE(spool_files(small_dir.path()).empty());

  // Not asked for: the field passes by unread, as any other.
  testing_support::TempDir plain_dir;
  UploadReceiver plain(kBoundary, plain_dir.path());
  ASSERT_TRUE(plain.feed(body.data(), body.size()));
  ASSERT_EQ(plain.outcome(true), UploadReceiver::Outcome::kComplete);
  EXPECT_FALSE(plain.has_text_field());
}

TEST(UploadReceiver, LimitsAndBreaksDropWhatWasReceived) {
  struct Case {
    const char* what;
    const char* filename;
    layova::UploadLimits limits;
    bool read_all;  // false: the connection broke off after the first half
    UploadReceiver::Outcome outcome;
  };
  const Case cases[] = {
      {"a body over its limit", "a.psd", {.body = 6000}, true, UploadReceiver::Outcome::kTooLarge},
      {"a project over its limit", "p.layova", {.project = 7000}, true, UploadReceiver::Outcome::kTooLarge},
      {"an image over its limit", "p.JPG", {.image = 7000}, true, UploadReceiver::Outcome::kTooLarge},
      {"a document cut off", "a.psd", {}, false, UploadReceiver::Outcome::kMalformed},
      {"a project cut off", "p.json", {}, false, UploadReceiver::Outcome::kMalformed},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const std::string body =
        part(std::string("form-data; name=\"file\"; filename=\"") + c.filename + "\"", junk(10000)) + close_delimiter();
    UploadReceiver upload(kBoundary, dir.path(), c.limits);
    size_t half = body.size() / 2;
    ASSERT_TRUE(upload.feed(body.data(), half)) << c.what;
    if (upload.kind() == layova::UploadKind::kDocument) {
      EXPECT_EQ(spool_files(dir.path()).size(), 1u) << c.what << ": the document is spooled as it comes";
    }
    bool fed = true;
    if (c.read_all) fed = upload.feed(body.data() + half, body.size() - half);
    EXPECT_EQ(fed, c.outcome != UploadReceiver::Outcome::kTooLarge) << c.what;
    EXPECT_EQ(upload.outcome(c.read_all && fed), c.outcome) << c.what;
    EXPECT_TRUE(spool_files(dir.path()).empty()) << c.what;
    EXPECT_TRUE(upload.content().empty()) << c.what;
  }
}

// The routes in this test process, with small limits, on a free port.
class SmallLimits : public testing::Test {
 protected:
  void SetUp() override {
    layova::AppSettings settings;
    settings.BASE_DIR = dir_.path();
    layova::build_routes(server_, settings, {.body = 1 << 20, .project = 1 << 16, .image = 1 << 16});
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens once bound: requests wait in its queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  testing_support::TempDir dir_;
  layova::HttpServer server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(SmallLimits, AChunkedBodyPastTheLimitAnswers413AndLeavesNoSpoolFile) {
  // Without a Content-Length the limit can only be seen while reading: the spool
  // file exists by then and must go.
  int fd = testing_support::connect_to(port_);
  ASSERT_GE(fd, 0);
  UploadFrame frame = upload_frame(port_, "big.psd", 0);
  std::string head = "POST /parse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  std::string body = chunk(frame.part_head);
  const std::string piece = junk(64 << 10);
  for (int i = 0; i < 20; ++i) body += chunk(piece);  // 1.25 MB: past the limit of 1 MB
  body += chunk(frame.tail) + "0\r\n\r\n";
  send_all(fd, head.data(), head.size());
  send_all(fd, body.data(), body.size());
  std::string reply = testing_support::read_until_closed(fd);
  close(fd);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\"success\":false"), std::string::npos) << reply.substr(0, 400);
  EXPECT_NE(reply.find("\"code\":\"too_large\""), std::string::npos) << reply.substr(0, 400);
  EXPECT_TRUE(no_spool_file_within(dir_.path(), 2000));
}

TEST_F(SmallLimits, AClientThatStallsMidUploadIsDroppedAtTheReadTimeoutAndLeavesNoSpoolFile) {
  server_.set_read_timeout(1, 0);  // taken by each new connection
  const std::string piece = junk(100 << 10);
  UploadFrame frame = upload_frame(port_, "stalled.psd", size_t{900} << 10);
  int fd = testing_support::connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, frame.head.data(), frame.head.size()));
  ASSERT_TRUE(send_all(fd, frame.part_head.data(), frame.part_head.size()));
  ASSERT_TRUE(send_all(fd, piece.data(), piece.size()));
  // The client says nothing more but stays connected: the server gives up on it.
  auto start = std::chrono::steady_clock::now();
  std::string reply = testing_support::read_until_closed(fd);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  EXPECT_LT(waited, 20.0) << "the connection outlived the read timeout";
  EXPECT_EQ(reply.find("\"success\":true"), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(no_spool_file_within(dir_.path(), 2000));
}

TEST_F(SmallLimits, SavePsdKeepsTheLimitsOfParseAndItsEditsThoseOfAProject) {
  struct Case {
    const char* what;
    size_t document, edits;  // sizes of the fields "file" and "edits"
    const char* says;
  } cases[] = {
      {"edits past the project limit", 1000, 70000, "edits"},
      {"a body past the upload limit", size_t{1100} << 10, 10, "upload"},
  };
  for (const Case& c : cases) {
    const std::string body = part("form-data; name=\"file\"; filename=\"a.psd\"", junk(c.document)) +
                             part("form-data; name=\"edits\"", std::string(c.edits, ' ')) + close_delimiter();
    HttpReply r = testing_support::raw_request(port_, "POST", "/save_psd",
                                               {"Content-Type: multipart/form-data; boundary=" + kBoundary}, body);
    EXPECT_EQ(r.status, 413) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("\"code\":\"too_large\""), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_TRUE(no_spool_file_within(dir_.path(), 2000)) << c.what;
  }
}

TEST_F(SmallLimits, AProjectPastItsLimitAnswers413AndASmallerOneIsHandedBack) {
  std::vector<std::string> headers;
  std::string big = "{\"layers\":\"" + std::string(70000, 'x') + "\"}";
  HttpReply r = testing_support::raw_request(port_, "POST", "/parse", headers,
                                             testing_support::multipart_body("file", "p.layova", big, headers));
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("project file"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"code\":\"too_large\""), std::string::npos) << r.body;
  headers.clear();
  r = testing_support::raw_request(port_, "POST", "/parse", headers,
                                   testing_support::multipart_body("file", "p.layova", "{\"a\":1}", headers));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1,\"success\":true}");
}

// The real program, one for the suite.
class StreamedUploads : public testing_support::ServerSuite {};

TEST_F(StreamedUploads, PeakMemoryStaysFarBelowTheUploadSize) {
  const size_t kUpload = size_t{256} << 20;
  const std::string piece = junk(1 << 20);
  int fd = testing_support::connect_to(server_->port());
  ASSERT_GE(fd, 0);
  long rss_before = memory_kb(server_->pid(), "VmRSS");
  UploadFrame frame = upload_frame(server_->port(), "huge.psd", kUpload);
  ASSERT_TRUE(send_all(fd, frame.head.data(), frame.head.size()));
  ASSERT_TRUE(send_all(fd, frame.part_head.data(), frame.part_head.size()));
  for (size_t sent = 0; sent < kUpload; sent += piece.size()) ASSERT_TRUE(send_all(fd, piece.data(), piece.size()));
  ASSERT_TRUE(send_all(fd, frame.tail.data(), frame.tail.size()));
  std::string reply = testing_support::read_until_closed(fd);
  close(fd);
  long peak = memory_kb(server_->pid(), "VmHWM");
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 500"), 0) << reply.substr(0, 300);
  EXPECT_NE(reply.find("\"error\":\"Failed: "), std::string::npos) << reply.substr(0, 300);
  ASSERT_GT(rss_before, 0);
  // The upload passes through buffers of a megabyte or two; an eighth of it is far
  // more than they take.
  EXPECT_LT((peak - rss_before) * 1024, static_cast<long>(kUpload / 8))
      << "resident before " << rss_before << " kB, peak " << peak << " kB";
  EXPECT_TRUE(no_spool_file_within(server_->base_dir(), 2000));
}

TEST_F(StreamedUploads, AnUploadCutOffMidwayLeavesNoSpoolFile) {
  const std::string piece = junk(1 << 20);
  UploadFrame frame = upload_frame(server_->port(), "cut.psd", size_t{64} << 20);
  int fd = testing_support::connect_to(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, frame.head.data(), frame.head.size()));
  ASSERT_TRUE(send_all(fd, frame.part_head.data(), frame.part_head.size()));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send_all(fd, piece.data(), piece.size()));
  // The spool file is there while the upload runs ...
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (spool_files(server_->base_dir()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(spool_files(server_->base_dir()).size(), 1u);
  // ... and gone once the client has left, 56 MB short.
  close(fd);
  EXPECT_TRUE(no_spool_file_within(server_->base_dir(), 5000));
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/get_fonts").status, 200);
}

TEST_F(StreamedUploads, ADeclaredSizePastTheLimitAnswers413BeforeReading) {
  // Nothing of the body is sent: the answer cannot wait for it.
  UploadFrame frame = upload_frame(server_->port(), "a.psd", layova::kMaxUploadBytes);
  int fd = testing_support::connect_to(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, frame.head.data(), frame.head.size()));
  std::string reply = testing_support::read_until_closed(fd);
  close(fd);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\"success\":false"), std::string::npos) << reply;
  EXPECT_TRUE(spool_files(server_->base_dir()).empty());
}
