// The layer document replies and their two writers, layer ids, Base64, and the PNG
// data URIs of images and thumbnails.
#include "app/import/layer_document.h"

#include <gtest/gtest.h>

#include "document/binary_reply.h"
#include "document/json_text.h"
#include "test_support.h"

#include <ctime>
#include <functional>
#include <regex>
#include <string>

namespace layova {
namespace {

// Checks how a LayerDocument turns into what is sent out: Base64 text, PNG data URIs for images
// and thumbnails, JSON with a fixed member order, and a binary reply that refers to picture bytes
// by offset. The picture tests encode an image, decode the result and compare it with the input or
// with header fields read straight from the PNG. The writer tests build one document holding many
// pictures, write it both ways and walk the two JSON trees side by side. Literal expected texts
// pin the spelling and order of members.
struct PngHeader {
  int width = 0, height = 0, bit_depth = 0, color_type = 0;
};

// Checks the prefix and the PNG signature, and reads the IHDR chunk.
PngHeader png_header_of_data_uri(const std::string& uri) {
  // This prefix is 22 characters long, which is why other tests cut it off with substr(22) before
  // decoding.
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.compare(0, prefix.size(), prefix), 0) << uri.substr(0, 40);
  EXPECT_EQ(uri.find_first_of("\r\n"), std::string::npos);
  std::vector<uint8_t> png = testing_support::base64_decode(uri.substr(prefix.size()));
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 length, 4 type, 13 data, 4
  // checksum. EXPECT_GE does not stop the function, so the return below keeps the fixed indexes in
  // range.
  EXPECT_GE(png.size(), 33u);
  if (png.size() < 33) return {};
  EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // PNG stores numbers with the highest byte first. The IHDR data starts at 16: width, then height
  // at 20, bit depth at 24 and colour type at 25.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  return {be32(16), be32(20), png[24], png[25]};
}

// Colour and alpha vary from pixel to pixel, so swapped rows, columns or channels show up. Pixel
// (0,0) has alpha 0 but blue 200, so an exact comparison also proves that colour under full
// transparency survives.
image::Image gradient(int w, int h) {
  image::Image img(w, h, image::Mode::RGBA);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = 200;
      p[3] = static_cast<uint8_t>((x + y) % 256);
    }
  return img;
}

TEST(Base64, Rfc4648TestVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the last two letters of the standard alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out) << c.in;
    // Empty text must decode to an empty vector, whereas the malformed texts below must give a
    // result that tests as false.
    EXPECT_EQ(base64_decode(c.out), std::vector<uint8_t>(c.in.begin(), c.in.end())) << c.out;
  }
  // Text from outside: anything but the alphabet and final padding is refused.
  for (const std::string& bad : std::vector<std::string>{"Z", "Zm9vY", "Zm9v!", "Zg==Zg==", "Zm 9v", std::string("Zm\0v", 4)})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64, EveryByteValueRoundTrips) {
  // 769 bytes leave one byte after the last full group of three, so the text ends in padding.
  // Since 37 is odd, i * 37 runs through the 256 byte values in each block of 256, and i / 256
  // shifts each block by one.
  std::vector<uint8_t> bytes(256 * 3 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + i / 256);
  std::string text = base64_encode(bytes.data(), bytes.size());
  // Each started group of three bytes gives four characters: (769 + 2) / 3 * 4 = 1028.
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(testing_support::base64_decode(text), bytes);
  EXPECT_EQ(base64_decode(text), bytes);
}

TEST(ImageDataUri, IsAnRgbaPngOfTheWholeImage) {
  image::Image img = gradient(37, 11);
  std::string uri = image_data_uri(img);
  PngHeader h = png_header_of_data_uri(uri);
  EXPECT_EQ(h.width, 37);
  EXPECT_EQ(h.height, 11);
  EXPECT_EQ(h.bit_depth, 8);
  EXPECT_EQ(h.color_type, 6);  // truecolour with alpha

  // The pixels, alpha included, come back exactly.
  image::Image back = image::decode(testing_support::base64_decode(uri.substr(22)));
  // The decoder may return another mode, so the pixels are brought to RGBA before the buffers are
  // compared byte by byte.
  back = image::convert(back, image::Mode::RGBA);
  EXPECT_EQ(back.width, 37);
  EXPECT_EQ(back.pixels, img.pixels);
}

// With alpha 255 throughout, an encoder could drop the channel without losing a pixel value;
// colour type 6 must be kept all the same, in the thumbnail too.
TEST(ImageDataUri, FullyOpaqueImageStillCarriesAlpha) {
  image::Image img(4, 4, image::Mode::RGBA);
  std::fill(img.pixels.begin(), img.pixels.end(), 255);
  EXPECT_EQ(png_header_of_data_uri(image_data_uri(img)).color_type, 6);
  EXPECT_EQ(png_header_of_data_uri(thumbnail_data_uri(img, 80)).color_type, 6);
}

// The longer side is brought down to the box and the other follows: 30x200 in 60 scales by 0.3 to
// 9x60. An image already inside the box, such as 50x40 in 80, keeps its size.
TEST(ThumbnailDataUri, FitsTheBoxKeepsAspectAndNeverEnlarges) {
  struct Case {
    int w, h, side, want_w, want_h;
  } cases[] = {
      {400, 200, 80, 80, 40}, {30, 200, 60, 9, 60}, {100, 100, 60, 60, 60}, {50, 40, 80, 50, 40},
      {80, 80, 80, 80, 80},   {1000, 1, 80, 80, 1},  // the shorter side keeps at least 1 pixel
      {1, 1, 60, 1, 1},
  };
  for (const auto& c : cases) {
    image::Image img = gradient(c.w, c.h);
    const std::vector<uint8_t> before = img.pixels;
    PngHeader h = png_header_of_data_uri(thumbnail_data_uri(img, c.side));
    EXPECT_EQ(h.width, c.want_w) << c.w << "x" << c.h << " in " << c.side;
    EXPECT_EQ(h.height, c.want_h) << c.w << "x" << c.h << " in " << c.side;
    EXPECT_EQ(h.color_type, 6);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.pixels, before) << "the given image stays unchanged";
    // Given the image's own URI, the result is the same PNG whether or not it is reused.
    EXPECT_EQ(thumbnail_data_uri(img, c.side, image_data_uri(img)), thumbnail_data_uri(img, c.side));
  }
}

TEST(ThumbnailDataUri, TransparentEdgesGetNoDarkFringe) {
  // Opaque white on the left half, fully transparent black on the right half: the
  // shrunk pixels along the edge mix coverage, never colour with the invisible black.
  image::Image img(160, 160, image::Mode::RGBA);
  // Columns 0 to 80 are opaque, one more than half. At two to one, thumbnail column 40 covers
  // source columns 80 and 81, one white and one clear, so the edge falls inside a thumbnail pixel.
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 81; ++x) std::fill_n(&img.pixels[(static_cast<size_t>(y) * 160 + x) * 4], 4, 255);
  std::string uri = thumbnail_data_uri(img, 80);
  image::Image thumb = image::convert(image::decode(testing_support::base64_decode(uri.substr(22))), image::Mode::RGBA);
  ASSERT_EQ(thumb.width, 80);
  int partial = 0;
  for (size_t i = 0; i < thumb.pixels.size(); i += 4) {
    uint8_t a = thumb.pixels[i + 3];
    // The colour of a fully transparent pixel is never seen, so it may be anything.
    if (a == 0) continue;
    if (a < 255) ++partial;
    // Averaging colour without weighting by alpha would mix 255 with 0 and land near 128. Red
    // alone is enough to check, as the source is either white or black.
    EXPECT_GE(thumb.pixels[i], 250) << "pixel " << i / 4 << " alpha " << int(a);
  }
  // Without a partly covered pixel the loop above would pass while testing nothing about the edge.
  EXPECT_GT(partial, 0) << "the edge column mixes coverage";
}

TEST(LayerDocumentReply, MembersInOrderWithStatus200) {
  // With no tree, the expected text has neither the groups, depth and colorMode members nor the
  // layer's tree members such as kind and blendKey.
  LayerDocument document{640, 480, {}, std::nullopt};
  LayerRecord background;
  background.id = "bg_layer_main";
  background.name = "Background";
  background.bounds = {0, 0, 640, 480};
  // These are not PNG bytes: the writer encodes what it is given, so 1, 2, 3 becomes AQID and the
  // single 4 becomes BA==.
  background.image = Picture{{1, 2, 3}};
  background.thumbnail = Picture{{4}};
  document.layers.push_back(background);
  Reply r = layer_document_reply(document);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(with_json_body(std::move(r)).body.dump(),
            R"({"success":true,"width":640,"height":480,"layers":[{"id":"bg_layer_main","name":"Background",)"
            R"("type":"image","visible":true,"opacity":1,"clipping":false,"blendMode":"source-over",)"
            R"("bounds":{"left":0,"top":0,"width":640,"height":480},"image":"data:image/png;base64,AQID",)"
            R"("thumbnail":"data:image/png;base64,BA==","rotation":0,"_is_edited":false}]})");
  EXPECT_EQ(with_json_body(layer_document_reply(LayerDocument{1, 2, {}, std::nullopt})).body.dump(),
            R"({"success":true,"width":1,"height":2,"layers":[]})");
}

// A document with every kind of picture member, each picture's bytes told apart by
// their first byte; a name that reads as a data URI is text all the same.
LayerDocument every_picture_member() {
  uint8_t next = 0;
  // Braced lists are evaluated left to right, so the numbering follows the order written: the
  // image is 0, the word's fill 10 and the group's mask 11. Each picture is 4 bytes long, which
  // makes later offsets easy to work out.
  auto picture = [&next] { return Picture{{next++, 0x50, 0x4e, 0x47}}; };
  LayerDocument document{30, 20, {}, TreeDocument{}};
  LayerRecord layer;
  layer.id = "layer_1";
  layer.name = "data:image/png;base64,AAAA";
  layer.opacity = 1.0;
  // Null is set on purpose: it puts a text member in the output, while the Background layer in the
  // test above leaves text unset and gets none.
  layer.text = nullptr;
  layer.image = picture();
  layer.thumbnail = layer.image;  // within the thumbnail's size: the same PNG
  TreeMembers& tree = layer.tree.emplace();
  tree.kind = "pixel";
  tree.blend_key = "mul ";
  tree.interior_effects = InteriorEffects{picture(), picture()};
  tree.clip_mask = picture();
  tree.effects_below = EffectsBelow{picture(), {{picture(), "scrn"}, {picture(), "lddg"}}};
  tree.ink = Inks{picture(), picture()};
  document.layers.push_back(layer);
  LayerRecord word;
  word.id = "ocr_0";
  word.type = "text";
  word.text = Json{{"text", "Hi"}};
  word.image = picture();
  word.background_fill = BackgroundFill{{1, 2, 3, 4}, picture(), {2, 3, 1, 2}};
  document.layers.push_back(word);  // no thumbnail: null
  GroupRecord group;
  group.id = "group_0";
  group.artboard = nullptr;
  group.mask = picture();
  document.tree->groups.push_back(group);
  return document;
}

TEST(LayerDocumentWriters, EveryPictureIsADataUriInJsonAndItsBytesInTheBinaryReply) {
  // Both as the page reads them: parsed from the texts that go out.
  const Json json = Json::parse(json_text(document_json(every_picture_member())));
  // The document is built afresh for each writer; its picture counter restarts at 0, so both hold
  // the same bytes.
  BinaryReply binary = binary_reply(layer_document_reply(every_picture_member()));
  Json with_references = Json::parse(binary.json());
  EXPECT_EQ(binary.json().find("base64,AQ"), std::string::npos);

  // The two replies differ only where a picture is: a data URI in one, a reference to
  // the same bytes in the other.
  std::string at_uri;
  int pictures = 0;
  // A std::function captured by reference lets the lambda call itself. It returns void because the
  // ASSERT macros leave by a plain return, which ends only the current level of the walk.
  std::function<void(const Json&, const Json&, const std::string&)> compare = [&](const Json& uri, const Json& ref,
                                                                                     const std::string& where) {
    // This comes before the type check below, since a picture is a string on one side and an
    // object on the other.
    if (ref.is_object() && ref.contains("pngOffset")) {
      ++pictures;
      ASSERT_TRUE(uri.is_string()) << where;
      const uint64_t offset = ref["pngOffset"], length = ref["pngLength"];
      std::string bytes;
      for (uint64_t at = 0; at < length;) {
        // Offsets count from the first picture byte, which lies 16 bytes plus the JSON's length
        // into the reply. A call may return fewer bytes than asked for, so the loop goes on until
        // the length is reached; the empty check stops it from spinning forever.
        std::string_view piece = binary.at(16 + binary.json().size() + offset + at, length - at);
        ASSERT_FALSE(piece.empty()) << where;
        bytes += piece;
        at += piece.size();
      }
      EXPECT_EQ(uri, "data:image/png;base64," + base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
          << where;
      return;
    }
    ASSERT_EQ(uri.type(), ref.type()) << where;
    if (uri.is_object()) {
      // The loop below tests only the end of uri, so equal sizes are needed to keep the second
      // iterator in range. Pairing by position also makes a difference in member order fail.
      ASSERT_EQ(uri.size(), ref.size()) << where;
      for (auto a = uri.begin(), b = ref.begin(); a != uri.end(); ++a, ++b) {
        ASSERT_EQ(a.key(), b.key()) << where;
        compare(a.value(), b.value(), where + "." + a.key());
      }
    } else if (uri.is_array()) {
      ASSERT_EQ(uri.size(), ref.size()) << where;
      for (size_t i = 0; i < uri.size(); ++i) compare(uri[i], ref[i], where + "[" + std::to_string(i) + "]");
    } else {
      EXPECT_EQ(uri, ref) << where;
    }
  };
  compare(json, with_references, "");
  // image, thumbnail, 2 interior, clip mask, 3 below, 2 inks; the word's image and
  // fill; the group's mask.
  EXPECT_EQ(pictures, 13);
  EXPECT_EQ(binary.images().size(), 12u) << "the thumbnail shares its image's bytes";
  const Json& layer = with_references["layers"][0];
  // Equal references mean the same offset and length, so the page reads the same bytes for both.
  EXPECT_EQ(layer["thumbnail"], layer["image"]);
  EXPECT_EQ(layer["name"], "data:image/png;base64,AAAA");
  EXPECT_EQ(json["layers"][1]["thumbnail"], nullptr);
  // The mask is the twelfth picture, so its first byte is 11, and 0b 50 4e 47 encodes to C1BORw==.
  EXPECT_EQ(json["groups"][0]["mask"], "data:image/png;base64,C1BORw==");
  // Member order as the page has always received it.
  std::vector<std::string> keys;
  for (auto it = layer.begin(); it != layer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "visible", "opacity", "clipping", "blendMode", "bounds",
                                            "text", "image", "thumbnail", "rotation", "_is_edited", "kind", "parent",
                                            "blendKey", "interiorEffects", "clipMask", "effectsBelow", "ink"}));
  // The comparison runs from the fill to the end of the JSON, so it pins the closing members too.
  // Ten 4-byte pictures precede the fill, giving offset 40, and the mask follows at 44.
  EXPECT_EQ(binary.json().substr(binary.json().find("\"backgroundFill\"")),
            R"("backgroundFill":{"left":1,"top":2,"width":3,"height":4,"image":{"pngOffset":40,"pngLength":4},)"
            R"("wordBounds":{"left":2,"top":3,"width":1,"height":2}}}],"groups":[{"id":"group_0","name":"",)"
            R"("parent":null,"visible":true,"opacity":1.0,"clipping":false,"blendKey":"","blendMode":"",)"
            R"("artboard":null,"mask":{"pngOffset":44,"pngLength":4}}],"depth":8,"colorMode":"rgb"})");
}

// The description follows the prefix with nothing added between them, so a separator such as the
// colon and space belongs to the prefix, and an empty prefix leaves the description alone.
TEST(ErrorReply, PrefixThenDescriptionWithStatus500) {
  struct Case {
    std::string prefix, description, body;
  } cases[] = {
      {"Failed: ", "bad signature", R"({"success":false,"error":"Failed: bad signature"})"},
      {"Import Error: ", "not an image", R"({"success":false,"error":"Import Error: not an image"})"},
      {"", "syntax error", R"({"success":false,"error":"syntax error"})"},
  };
  for (const auto& c : cases) {
    Reply r = error_reply(c.prefix, c.description);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.dump(), c.body);
  }
}

TEST(TimedLayerId, PrefixNumberAndCurrentUnixSeconds) {
  // Reading the clock on both sides of the call keeps the test right when the second changes in
  // between.
  long long before = std::time(nullptr);
  std::string id = timed_layer_id("layer_", 12);
  long long after = std::time(nullptr);
  std::smatch m;
  // The match must succeed before m[1] is read, because std::stoll throws on an empty group.
  ASSERT_TRUE(std::regex_match(id, m, std::regex("layer_12_([1-9][0-9]*)"))) << id;
  long long t = std::stoll(m[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_TRUE(std::regex_match(timed_layer_id("ocr_", 0), std::regex("ocr_0_[1-9][0-9]*")));
}

}  // namespace
}  // namespace layova
