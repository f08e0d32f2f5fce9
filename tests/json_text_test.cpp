// json_text gives exactly the JSON library's compact text, for layer documents and
// for every kind of value and string.
#include <gtest/gtest.h>

#include <string>

#include "document/json_text.h"
#include "app/import/psd_import.h"
#include "test_support.h"

namespace layova {
namespace {

std::string library_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonText, EveryKindOfValue) {
  Json j = Json::object();
  j["plain"] = "data:image/png;base64,iVBORw0KGgo+/=";
  j["escapes"] = "quote \" backslash \\ tab \t newline \n return \r bell \x07 delete \x7f";
  j["utf8"] = "\xd0\xa1\xd0\xbb\xd0\xbe\xd0\xb9 \xf0\x9f\x98\x80";
  j["invalid utf8"] = std::string("ab\xff\xfe" "cd\xc3");
  j["key \"quoted\"\n"] = "";
  j["numbers"] = Json::array({1.0, 0.2, -0.0, 1e300, 0.1 + 0.2, 255 / 255.0, 51 / 255.0, 0, -7,
                              18446744073709551615ULL, -9223372036854775807LL});
  j["literals"] = Json::array({true, false, nullptr});
  j["empty"] = Json::array({Json::object(), Json::array(), Json::array({Json::object({{"a", Json::array()}})})});
  EXPECT_EQ(json_text(j), library_text(j));
  for (const Json& scalar : {Json("x"), Json(3), Json(nullptr), Json::array(), Json::object()})
    EXPECT_EQ(json_text(scalar), library_text(scalar));
}

TEST(JsonText, LayerDocuments) {
  testing_support::TempDir dir;
  for (const char* file : {"text.psd", "layer_params.psd", "2layers.psd", "clipping-mask.psd"}) {
    auto bytes = testing_support::read_file(testing_support::corpus_path(file));
    Reply reply = with_json_body(import_psd(std::string(bytes.begin(), bytes.end()), dir.path()));
    EXPECT_EQ(json_text(reply.body), library_text(reply.body)) << file;
  }
  Reply failed = import_psd("no document", dir.path());
  EXPECT_EQ(json_text(failed.body), library_text(failed.body));
}

// Reads the pieces back in steps of `step` bytes, as the server's sender does.
std::string read_pieces(const JsonPieces& pieces, size_t step) {
  std::string out;
  for (size_t at = 0; at < pieces.size();) {
    std::string_view v = pieces.at(at, step);
    EXPECT_FALSE(v.empty()) << "no progress at " << at;
    if (v.empty()) break;
    out.append(v);
    at += v.size();
  }
  return out;
}

TEST(JsonPieces, ReadInAnyStepsGiveTheLibraryText) {
  // Long plain strings are pointed to in place, short ones and escapes copied: a mix
  // of both, read in steps that end inside pieces and across them.
  Json j = Json::object();
  j["first"] = std::string(5000, 'A');
  j["short"] = "x";
  j["array"] = Json::array({std::string(4096, 'B'), std::string(4095, 'C'), 1.5, nullptr,
                            std::string(6000, 'D') + "\"", ""});
  j["last"] = std::string(9000, 'E');
  const std::string want = library_text(j);
  JsonPieces pieces(j);
  EXPECT_EQ(pieces.size(), want.size());
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) EXPECT_EQ(read_pieces(pieces, step), want) << step;
  EXPECT_TRUE(pieces.at(want.size(), 10).empty());
  EXPECT_EQ(pieces.at(5, 3), want.substr(5, 3));

  Json scalar = 42;
  JsonPieces small(scalar);
  EXPECT_EQ(read_pieces(small, 1), "42");
}

}  // namespace
}  // namespace layova
