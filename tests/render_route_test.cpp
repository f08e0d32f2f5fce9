// "/render" through a server of its own (the handler on a route table made here, as
// the program's table will hold it): an uploaded document drawn with JSON changes and
// answered as the image, and the refusals of bad uploads and bad changes.
#include <httplib.h>

#include <chrono>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/render_route.h"
#include "app/upload.h"
#include "image/image.h"
#include "test_support.h"
#ifdef LAYOVA_HAVE_WEBP
#include "webp_decode.h"
#endif

namespace {

using testing_support::HttpReply;

// Gives each test a server on a free port, run by a thread of its own. SetUp installs the
// handlers, binds, starts the thread and waits until the server runs; post() then talks to it over
// a socket, and TearDown stops and joins. The handlers must be in place before listening starts,
// as the server thread reads them from then on.
class RenderRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program's route table does for its upload routes: the multipart media
    // type set aside, so that the server leaves the body to the route's own reader.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // The hook receives the request as const, so renaming a header needs the cast. It has to
      // happen here, before httplib looks at the content type to decide how to read the body.
      auto& request = const_cast<httplib::Request&>(req);
      auto type = request.headers.find("Content-Type");
      if (type != request.headers.end()) {
        // The value is moved out of the header map's reach first, since erasing the entry
        // invalidates the iterator `type`.
        std::string value = type->second;
        request.headers.erase(type);
        request.headers.emplace(layova::kUploadContentTypeHeader, std::move(value));
      }
      // Unhandled lets routing go on to the handler below; Handled would end the request here with
      // no drawing made.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Taking a ContentReader makes httplib leave the body unread, so render_route pulls it in
    // itself.
    server_.Post("/render", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      layova::render_route(req, res, reader, std::filesystem::temp_directory_path().string());
    });
    // Binding is a step apart from listening, so the port number is known before the thread
    // starts. A failed bind gives a negative number, which the next line catches.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until the server is stopped, hence the thread. The loop after it
    // holds SetUp back until the server is running, so that neither a request nor stop() can come
    // too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // stop() has to come before join(), because the thread ends only when listening does.
    server_.stop();
    // If SetUp gave up before starting the thread, there is nothing to join, and join() would
    // throw.
    if (thread_.joinable()) thread_.join();
  }

  HttpReply post(const std::string& query, const std::string& filename, const std::string& content) {
    std::vector<std::string> headers;
    // This call also fills `headers` with what belongs to the body, so it must come before the
    // request that sends them.
    std::string body = testing_support::multipart_body("file", filename, content, headers);
    return testing_support::raw_request(port_, "POST", "/render" + query, headers, body);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string document_bytes() {
  std::vector<uint8_t> b = testing_support::read_file(testing_support::corpus_path("blend-and-clipping.psd"));
  return std::string(b.begin(), b.end());
}

// Decoding to RGBA whatever the format gives pixel vectors of one layout, so a PNG and a WebP
// answer can be compared directly.
image::Image decoded(const std::string& body) {
  return image::decode_rgba(reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

TEST_F(RenderRoute, AnswersTheDrawingWithTheChanges) {
  HttpReply plain = post("", "doc.psd", document_bytes());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("content-type"), "image/png");
  image::Image a = decoded(plain.body);
  EXPECT_EQ(a.width, 512);
  // {"set":{"none":"neu"},"hide":["interior"]}
  HttpReply changed = post("?changes=%7B%22set%22%3A%7B%22none%22%3A%22neu%22%7D%2C%22hide%22%3A%5B%22interior%22%5D%7D", "doc.psd",
                           document_bytes());
  ASSERT_EQ(changed.status, 200) << changed.body;
  // This asks only that the changes alter the drawing, not what exactly they alter.
  EXPECT_NE(decoded(changed.body).pixels, a.pixels);
  // {"format":"jpeg","scale":0.5}
  HttpReply small = post("?changes=%7B%22format%22%3A%22jpeg%22%2C%22scale%22%3A0.5%7D", "doc.psd", document_bytes());
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.header("content-type"), "image/jpeg");
  // Half of the 512 pixels of the unchanged drawing.
  EXPECT_EQ(decoded(small.body).width, 256);
#ifdef LAYOVA_HAVE_WEBP
  // {"format":"webp"}: lossless, the PNG's pixels.
  HttpReply webp = post("?changes=%7B%22format%22%3A%22webp%22%7D", "doc.psd", document_bytes());
  ASSERT_EQ(webp.status, 200) << webp.body;
  EXPECT_EQ(webp.header("content-type"), "image/webp");
  const auto* bytes = reinterpret_cast<const uint8_t*>(webp.body.data());
  // In these checks webp_kind gives 2 for a lossless file and 1 for a lossy one. Without a quality
  // the answer must be lossless, so its pixels can be held against the PNG's.
  EXPECT_EQ(testing_support::webp_kind(bytes, webp.body.size()), 2);
  EXPECT_EQ(testing_support::decode_webp(bytes, webp.body.size()).pixels, a.pixels);
  // {"format":"webp","quality":70}: lossy.
  HttpReply lossy = post("?changes=%7B%22format%22%3A%22webp%22%2C%22quality%22%3A70%7D", "doc.psd", document_bytes());
  ASSERT_EQ(lossy.status, 200) << lossy.body;
  EXPECT_EQ(lossy.header("content-type"), "image/webp");
  // Naming a quality switches to lossy coding, so no pixels are compared here.
  EXPECT_EQ(testing_support::webp_kind(reinterpret_cast<const uint8_t*>(lossy.body.data()), lossy.body.size()), 1);
#endif
}

TEST_F(RenderRoute, RefusesBadChangesAndUploadsNamingWhatIsWrong) {
  struct Case {
    std::string query, filename, content;
    int status;
    // Text that has to occur somewhere in the reply: the unknown layer, the wrong field's path or
    // the file name, so that a user can tell what to correct.
    std::string named;
  };
  // Faults in the changes answer 400. The last document starts with the PSD signature "8BPS" but
  // can't be read any further, and that answers 422 and names the file.
  const std::vector<Case> cases = {
      {"?changes=%7B%22set%22%3A%7B%22Nobody%22%3A%22x%22%7D%7D", "doc.psd", document_bytes(), 400, "Nobody"},
      {"?changes=%7B%22scale%22%3A0%7D", "doc.psd", document_bytes(), 400, "changes.scale"},
      {"?changes=%7B%22format%22%3A%22gif%22%7D", "doc.psd", document_bytes(), 400, "changes.format"},
      {"?changes=%7B%22fit%22%3A%22squeeze%22%7D", "doc.psd", document_bytes(), 400, "changes.fit"},
      {"?changes=not-json", "doc.psd", document_bytes(), 400, "changes"},
      {"", "doc.psd", "8BPS but nothing more", 422, "doc.psd"},
  };
  for (const Case& c : cases) {
    HttpReply r = post(c.query, c.filename, c.content);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_NE(r.body.find(c.named), std::string::npos) << c.query << " " << r.body;
  }
  // The hook sets this content type aside as well, so it's the route's own reader that has to
  // refuse a body that isn't multipart.
  HttpReply no_multipart = testing_support::raw_request(port_, "POST", "/render", {"Content-Type: text/plain"}, "hello");
  EXPECT_EQ(no_multipart.status, 400);
}

// The drawing behind the route, without HTTP: words past their box are named in the
// reply's X-Layova-Overflow header; "fit": "shrink" draws them smaller instead.
TEST(RenderChanges, WordsThatDoNotFitAreNamedInAHeader) {
  const layova::Json project = layova::Json::parse(R"({"success": true, "width": 400, "height": 300, "layers": [
    {"id": "body", "name": "Body", "type": "text", "visible": true, "opacity": 1, "blendMode": "source-over",
     "bounds": {"left": 0, "top": 0, "width": 0, "height": 0}, "image": "",
     "text": {"text": "Body", "runs": [{"length": 4, "font": "ArialMT", "size": 40}],
              "paragraphs": [{"length": 4, "align": "left"}], "transform": [1, 0, 0, 1, 50, 50],
              "box": {"left": 0, "top": 0, "right": 300, "bottom": 100}}}]})");
  // The closing brace is left off on purpose: the first call adds just "}", the second adds the
  // "fit" field and then the brace, so both draw the same words.
  const std::string words = R"({"set": {"Body": "Grüße: these words need many more lines than the box has room for"})";
  layova::RenderReply kept = layova::render_with_changes(layova::load_layer_document(project), words + "}");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // With exceptions off, text that is no JSON gives a discarded value, which fails the array check
  // below and prints the header instead of throwing.
  layova::Json named = layova::Json::parse(kept.overflow, nullptr, false);
  ASSERT_TRUE(named.is_array()) << kept.overflow;
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]["layer"], "Body");
  // The box runs from top 0 to bottom 100 and the transform only moves it, so it holds 100 px.
  EXPECT_NE(named[0]["problem"].get<std::string>().find("its box holds 100 px"), std::string::npos);
  layova::RenderReply shrunk = layova::render_with_changes(layova::load_layer_document(project), words + R"(, "fit": "shrink"})");
  ASSERT_EQ(shrunk.status, 200) << shrunk.body;
  // Once the words are shrunk to fit there is nothing to report, and the overflow text is empty
  // instead of an empty list.
  EXPECT_EQ(shrunk.overflow, "");
  EXPECT_NE(decoded(shrunk.body).pixels, decoded(kept.body).pixels);
}

}  // namespace
