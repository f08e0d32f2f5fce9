// "/replace_contents" through the real program: a corpus smart object given a new
// picture answers it drawn where an independent drawing through the same four corners
// puts it; a file that is no image and a layer that is no smart object answer clear
// errors naming the file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "document/base64.h"
#include "image/image.h"
#include "placed_drawing.h"
#include "psd/psd.h"
#include "server_suite.h"
#include "test_support.h"

using Json = nlohmann::json;
using testing_support::corpus_path;
using testing_support::HttpReply;

namespace {

// One part of the form. An empty filename makes it a plain field; otherwise it is sent as a file.
struct Part {
  std::string name, filename, content;
};

// Builds the multipart body by hand, so a test can leave out parts or send odd ones. Parts go out
// in the order given.
HttpReply replace_request(int port, const std::vector<Part>& parts) {
  // The boundary must not occur inside any part's content, or the server would cut the part short
  // there.
  const std::string boundary = "----layova-replace-boundary-7Hq";
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The empty line ends the part's headers. The line break after the content belongs to the next
    // delimiter, so the content arrives without it.
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The two extra dashes at the end mark the last delimiter.
  body += "--" + boundary + "--\r\n";
  return testing_support::raw_request(port, "POST", "/replace_contents",
                                      {"Content-Type: multipart/form-data; boundary=" + boundary}, body);
}

std::string file_text(const std::string& path) {
  const std::vector<uint8_t> b = testing_support::read_file(path);
  return std::string(b.begin(), b.end());
}

// The import's id of the first layer (groups left out) that `pick` takes, and it.
std::pair<std::string, psd::Layer*> layer_id(const psd::Document& doc, bool (*pick)(const psd::Document&, psd::Layer&)) {
  // Counts layers in walk order, leaving out groups, the way the import numbers them. With a
  // group, then A, then B, picking B gives "layer_1_1700000000". The pointer leads into `doc`,
  // which has to stay alive while it is used.
  int n = 0;
  for (psd::Layer* l : doc.walk()) {
    if (l->is_group()) continue;
    // The second number is made up, so the route has to find the layer by its first number.
    if (pick(doc, *l)) return {"layer_" + std::to_string(n) + "_1700000000", l};
    ++n;
  }
  // Nothing matched. Callers check for the null pointer or the empty id before sending a request.
  return {"", nullptr};
}

bool embedded_smart_object(const psd::Document& doc, psd::Layer& l) {
  // The kind is tested first because the next line dereferences the smart object's data, which
  // other layers don't have.
  if (l.layer_kind() != psd::LayerKind::SmartObject) return false;
  const auto f = psd::linked_file(doc, psd::smart_object(l)->unique_id, nullptr, false);
  return f && !f->external;
}

// Groups need no test here, as layer_id skips them before asking.
bool plain_layer(const psd::Document&, psd::Layer& l) { return l.layer_kind() != psd::LayerKind::SmartObject; }

image::Image data_uri_image(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.compare(0, prefix.size(), prefix), 0);
  const std::vector<uint8_t> png = testing_support::base64_decode(uri.substr(prefix.size()));
  return image::decode_rgba(png.data(), png.size());
}

class ReplaceContents : public testing_support::ServerSuite {};

bool linked_smart_object(const psd::Document& doc, psd::Layer& l) {
  if (l.layer_kind() != psd::LayerKind::SmartObject) return false;
  const auto f = psd::linked_file(doc, psd::smart_object(l)->unique_id, nullptr, false);
  // The name narrows the choice to one known layer, in case the document links several files.
  return f && f->external && l.name() == "linked-psd";
}

// Embedded contents placed as they are, and contents linked from outside the document
// placed twice as large: the new picture needs neither.
TEST_F(ReplaceContents, NewPictureLandsWhereAnIndependentDrawingThroughTheCornersPutsIt) {
  const std::string path = corpus_path("placedLayer.psd");
  auto doc = psd::Document::open_file(path);
  for (auto pick : {embedded_smart_object, linked_smart_object}) {
    // The test numbers the layers of its own copy while the program reads the uploaded bytes, so
    // both have to walk the same document in the same order.
    const auto [id, layer] = layer_id(*doc, pick);
    ASSERT_NE(layer, nullptr);
    SCOPED_TRACE(layer->name());
    const auto so = psd::smart_object(*layer);
    // The comparison below maps the picture through the four corners alone, so a warped placement,
    // which bends between them, couldn't be checked this way.
    ASSERT_TRUE(so && so->warp.is_none());
    // The contents' proportions: filling is a plain scale onto the corners.
    const int pw = static_cast<int>(std::lround(so->width * 2)), ph = static_cast<int>(std::lround(so->height * 2));
    // The picture has twice the contents' width and height, so "fill" doesn't distort it, while
    // its pixel size still differs from that of the old contents.
    const std::vector<uint8_t> png = placed_drawing::gradient_png(pw, ph);
    HttpReply r = replace_request(server_->port(), {{"file", "placedLayer.psd", file_text(path)},
                                                    {"layer", "", id},
                                                    {"fit", "", "fill"},
                                                    {"contents", "gradient.png", std::string(png.begin(), png.end())}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["fit"], "fill");
    EXPECT_EQ(body["contents"]["name"], "gradient.png");
    EXPECT_EQ(body["contents"]["width"], pw);
    EXPECT_EQ(body["filters"]["notApplied"], Json::array());
    // layerBounds gives the layer's place in the document before the change, while "bounds" below
    // is the rectangle of the new drawing.
    EXPECT_EQ(body["layerBounds"]["left"], layer->left());
    const image::Image drawn = data_uri_image(body["image"]);
    const Json& b = body["bounds"];
    // The comparison walks the pixels using these sizes, so they have to agree before it runs.
    ASSERT_EQ(drawn.width, b["width"].get<int>());
    ASSERT_EQ(drawn.height, b["height"].get<int>());
    // The bounds hold the placement's corners.
    for (const auto& c : so->corners) {
      EXPECT_LE(b["left"].get<int>(), std::floor(c.x));
      // The right side may fall short by a pixel at most: for a corner at x = 100.3 the drawing
      // must reach at least 101 - 1 = 100.
      EXPECT_GE(b["left"].get<int>() + b["width"].get<int>(), std::ceil(c.x) - 1);
      EXPECT_LE(b["top"].get<int>(), std::floor(c.y));
    }
    const image::Image pic = image::decode_rgba(png.data(), png.size());
    // The comparison fills in these three: the squared error, the number of channel values
    // compared, and the pixels whose coverage is wrong.
    double se = 0;
    size_t samples = 0, wrong = 0;
    placed_drawing::compare_through_corners(pic, placed_drawing::homography(so->corners), drawn.pixels.data(),
                                            b["left"], b["top"], drawn.width, drawn.height, &se, &samples, &wrong);
    // Three samples make one pixel, so this asks for more than 1000 compared pixels. Otherwise a
    // nearly empty drawing could score well.
    ASSERT_GT(samples, 3000u);
    const double db = testing_support::psnr_db(se, double(samples), 99);
    std::printf("/replace_contents, %s, against the independent drawing: %.2f dB over %zu pixels\n",
                layer->name().c_str(), db, samples / 3);
    // For 8-bit values 40 dB means a mean squared error of about 6.5, or roughly 2.5 levels. That
    // leaves room for different resampling but not for a misplaced picture.
    EXPECT_GE(db, 40);
    // Coverage is judged apart from colour, so a drawing with the right colours still fails if it
    // spills over the placement's edge or leaves a gap inside.
    EXPECT_EQ(wrong, 0u) << "pixels covered outside the placement or left clear inside it";
  }
}

TEST_F(ReplaceContents, RefusalsSayWhatIsWrongAndNameTheFile) {
  const std::string path = corpus_path("placedLayer.psd");
  auto doc = psd::Document::open_file(path);
  const std::string smart = layer_id(*doc, embedded_smart_object).first;
  const std::string plain = layer_id(*doc, plain_layer).first;
  // An empty id would be refused as well, but for another reason than the cases mean to test, so
  // both ids are checked first.
  ASSERT_FALSE(smart.empty());
  ASSERT_FALSE(plain.empty());
  const std::string document = file_text(path);
  const std::vector<uint8_t> png = placed_drawing::gradient_png(20, 10);
  const std::string picture(png.begin(), png.end());
  // Each case departs from a valid request in one point, so the answer can be tied to it. The
  // first 60 bytes of the picture still hold the PNG signature and header, 33 bytes together, so
  // "cut.png" is recognised as a PNG and reported as damaged instead of as no image.
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int status;
    const char* code;
    // Every one of these has to occur in the error text, which is how a case can demand both file
    // names at once.
    std::vector<std::string> says;
  } cases[] = {
      {"a text file as the picture",
       {{"file", "placedLayer.psd", document}, {"layer", "", smart}, {"contents", "notes.txt", "these are notes"}},
       422, "bad_image", {"notes.txt", "not a PNG, JPEG or PSD image", "placedLayer.psd"}},
      {"a PNG cut short",
       {{"file", "placedLayer.psd", document}, {"layer", "", smart}, {"contents", "cut.png", picture.substr(0, 60)}},
       422, "bad_image", {"cut.png", "damaged"}},
      {"a layer that is no smart object",
       {{"file", "placedLayer.psd", document}, {"layer", "", plain}, {"contents", "gradient.png", picture}},
       400, "not_a_smart_object", {"no smart object", "gradient.png", "placedLayer.psd"}},
      {"an id that names no layer",
       {{"file", "placedLayer.psd", document}, {"layer", "", "layer_999_1"}, {"contents", "gradient.png", picture}},
       400, "bad_request", {"layer_999_1"}},
      {"no picture",
       {{"file", "placedLayer.psd", document}, {"layer", "", smart}},
       400, "bad_request", {"\"contents\""}},
      {"neither fill nor fit",
       {{"file", "placedLayer.psd", document}, {"layer", "", smart}, {"fit", "", "stretch"}, {"contents", "g.png", picture}},
       400, "bad_request", {"\"fill\" or \"fit\""}},
      {"no document",
       {{"file", "photo.png", picture}, {"layer", "", smart}, {"contents", "g.png", picture}},
       400, "bad_request", {"photo.png", "PSD or PSB"}},
  };
  for (const Case& c : cases) {
    HttpReply r = replace_request(server_->port(), c.parts);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Parsing without exceptions lets an answer that isn't JSON fail on the next line with its
    // text shown, instead of ending the whole test.
    const Json body = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.what << ": " << r.body;
    // The default is the wrong answer on purpose: a reply without "success" reads as true and
    // fails, and a missing "code" below reads as empty and fails too.
    EXPECT_EQ(body.value("success", true), false) << c.what;
    EXPECT_EQ(body.value("code", ""), c.code) << c.what;
    for (const std::string& word : c.says)
      EXPECT_NE(body.value("error", "").find(word), std::string::npos) << c.what << ": " << r.body;
  }
  // The program is still there after them.
  EXPECT_EQ(testing_support::raw_request(server_->port(), "GET", "/get_fonts").status, 200);
}

}  // namespace
