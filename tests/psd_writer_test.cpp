// The surgical PSD writer: a save without edits gives every corpus document back byte
// for byte; each kind of edit, applied to the corpus documents it fits, shows in the
// edited layer when the file is read again while every other layer's records and
// channel data stay byte-identical; psd-tools reads the edits too; and refused edits
// or failed writes leave no file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/internal.h"
#include "psd/psd.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::corpus_path;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// The names come back relative to the corpus root, so they can be handed to corpus_path() again.
// Directory iteration has no fixed order, so the list is sorted to make runs visit the documents
// in the same sequence. The extension match is case-sensitive.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus_path(""))) {
    const auto ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".psd" || ext == ".psb"))
      files.push_back(fs::relative(e.path(), corpus_path("")).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A layer as stored: its record's blocks and its channels' bytes (compression key and
// data) exactly as they lie in the file.
struct Stored {
  std::string name;
  // Pairs in file order rather than a map, so a repeated key, or two blocks that changed places,
  // makes the comparison fail.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks;
  std::vector<std::vector<uint8_t>> channels;
  // Compares name, blocks and channels. Rectangle, opacity, visibility and blend mode are not held
  // here, so two layers that differ in those alone still compare equal; expect_attribute_edit
  // checks several of them separately.
  bool operator==(const Stored&) const = default;
};

// Goes past the public interface to the parsed record, because the raw block and channel bytes are
// what must survive a save. The result holds copies and stays usable after the document is gone.
Stored stored(const psd::Document& doc, const psd::Layer& layer) {
  const psd::DocumentImpl& d = psd::DocumentImpl::of(doc);
  const psd::detail::LayerRecord& rec = psd::DocumentImpl::record_of(layer);
  Stored s;
  s.name = layer.name();
  s.blocks = rec.blocks;
  // A channel's offset counts from the start of the document's data, and its length covers the
  // compression key as well as the pixel data.
  for (const auto& c : rec.channels) s.channels.emplace_back(d.data + c.offset, d.data + c.offset + c.length);
  return s;
}

// Keeps the order of walk(), so entry i here is the layer that an edit addresses as index i.
std::vector<Stored> stored_all(const psd::Document& doc) {
  std::vector<Stored> out;
  for (const psd::Layer* l : doc.walk()) out.push_back(stored(doc, *l));
  return out;
}

// What follows the layer and mask section (the merged image) and the resources.
std::vector<uint8_t> merged_bytes(const psd::Document& doc) {
  // Runs from the start of the merged image to the very last byte, so anything trailing the image
  // is compared too.
  const psd::DocumentImpl& d = psd::DocumentImpl::of(doc);
  return std::vector<uint8_t>(d.data + d.image_data_offset, d.data + d.size);
}

// Gives null when the layer has no such block. The loop does not stop at a match, so with a
// repeated key the last block wins. The pointer refers into the layer's own data and must not be
// used after the document is closed.
const std::vector<uint8_t>* block(const psd::Layer& l, const std::string& key) {
  const std::vector<uint8_t>* found = nullptr;
  for (const auto& [k, v] : l.tagged_blocks())
    if (k == key) found = &v;
  return found;
}

// Compares two files in chunks of 1 MiB. A file that cannot be opened never enters the loop and
// has no end-of-file flag, so the answer is false.
bool same_file(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The counts are compared first: they differ when one file ends sooner, and they limit the
    // comparison to the bytes just read, since after a short last chunk the buffers still hold
    // bytes of the chunk before.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  // A file of exactly 1 MiB fills the first read without reaching the end; the second read then
  // gets 0 bytes from both and sets the flag on both. Leaving the loop through a read error
  // instead of the end gives false.
  return fa.eof() && fb.eof();
}

// The corpus document, or nullptr when the reader refuses it (the round-trip test
// lists those).
std::unique_ptr<psd::Document> open_or_null(const std::string& name) {
  // Just psd::Error is turned into null. Another kind of exception passes through and fails the
  // test that called.
  try {
    return psd::Document::open_file(corpus_path(name));
  } catch (const psd::Error&) {
    return nullptr;
  }
}

// A value written out whole, to compare trees.
std::string value_text(const psd::Value& v) {
  // Nested values are rendered recursively, with different brackets for lists and dictionaries and
  // parentheses round strings, so values of different types do not print alike. Numbers go through
  // std::to_string and show six decimals; a smaller difference is not seen.
  switch (v.type()) {
    case psd::Value::Type::Null: return "null";
    case psd::Value::Type::Bool: return v.as_bool() ? "true" : "false";
    case psd::Value::Type::Number: return std::to_string(v.as_number());
    case psd::Value::Type::String: return "(" + v.as_string() + ")";
    case psd::Value::Type::List: {
      std::string out = "[";
      for (const psd::Value& i : v.as_list()) out += value_text(i) + " ";
      return out + "]";
    }
    case psd::Value::Type::Dict: {
      std::string out = "<<";
      for (const auto& [k, i] : v.as_dict()) out += "/" + k + " " + value_text(i) + " ";
      return out + ">>";
    }
  }
  return "";
}

// ---- Saving without edits ---------------------------------------------------------------

TEST(PsdWriter, SavingWithoutEditsGivesEveryCorpusDocumentBackByteForByte) {
  const std::vector<std::string> files = corpus_files();
  // The lower bound keeps the test from passing on an empty or partly checked-out corpus, where
  // the loop would have little or nothing to compare.
  ASSERT_GE(files.size(), 250u);
  TempDir dir;
  int identical = 0;
  std::vector<std::string> not_opened;
  for (const std::string& name : files) {
    std::unique_ptr<psd::Document> doc;
    // Opens the document here rather than through open_or_null because the reason for a refusal is
    // wanted for the list printed at the end.
    try {
      doc = psd::Document::open_file(corpus_path(name));
    } catch (const psd::Error& e) {
      not_opened.push_back(name + ": " + e.what());
      continue;
    }
    // The same path is used for all documents, so from the second one on the save replaces an
    // existing file. PSB documents are written under this .psd name too and still have to match
    // byte for byte.
    const std::string out = dir.path() + "/out.psd";
    psd::save_document(*doc, {}, out);
    if (same_file(out, corpus_path(name)))
      ++identical;
    else
      ADD_FAILURE() << name << ": the unedited save differs from the input";
  }
  std::printf("[ writer   ] %zu documents: %d saved byte-identical unedited, %zu not opened by the reader\n",
              files.size(), identical, not_opened.size());
  for (const auto& n : not_opened) std::printf("             not opened: %s\n", n.c_str());
  // A document the reader refuses counts as accounted for, not as a failure. A document that
  // differs has already been reported by name and makes this sum fall short as well.
  EXPECT_EQ(static_cast<size_t>(identical) + not_opened.size(), files.size());
}

// ---- Edits ------------------------------------------------------------------------------

// One kind of edit: which layer of a document it fits (-1: none), the edits, and what
// the edited document must show. The check gets the walk indices before and after.
struct EditKind {
  // Used as the key of the counts and in the failure trace, so it has to be unique among the
  // kinds. The table fills this struct by position, so the order of the fields matters.
  std::string name;
  std::function<int(const psd::Document&)> target;
  // Gets the unedited document too, because some edits depend on it: clipping is flipped from its
  // present state and new words are built from the old ones.
  std::function<std::vector<psd::LayerEdit>(const psd::Document&, int)> edits;
  // Whether the target's channel data stays as stored (all but new pixels). Every
  // kind here keeps the stack: layer i stays layer i, and only the target changes.
  bool keeps_pixels = true;
  std::function<void(const psd::Document& before, const psd::Document& after, int target, const std::string& doc)> check;
};

// Returns the index in walk() order, which is the index a LayerEdit expects, or -1 when no layer
// fits.
int first_layer(const psd::Document& doc, const std::function<bool(const psd::Layer&)>& fits) {
  const auto walk = doc.walk();
  for (size_t i = 0; i < walk.size(); ++i)
    if (fits(*walk[i])) return static_cast<int>(i);
  return -1;
}

// Sets the layer edits alone; the merged image and the linked files stay at their defaults, which
// leaves both as they are in the document.
psd::DocumentEdits edits_of(std::vector<psd::LayerEdit> layers) {
  psd::DocumentEdits d;
  d.layers = std::move(layers);
  return d;
}

// An edit that names its layer and nothing else. Fields left untouched request no change, so a
// test sets just the one it is about.
psd::LayerEdit edit_of(int layer) {
  psd::LayerEdit e;
  e.layer = layer;
  return e;
}

// Searches by pointer, so the layer and the list must come from the same document. A layer that is
// not in the list gives the list's size, not -1.
int index_in(const std::vector<psd::Layer*>& list, const psd::Layer* l) {
  return static_cast<int>(std::find(list.begin(), list.end(), l) - list.begin());
}

// Every layer of `after` is a layer of `before` stored alike, but for `changed` ones
// (indices into before.walk()) that are missing from after.
void expect_same_layers_except(const psd::Document& before, const psd::Document& after, std::vector<int> gone,
                               const std::string& doc) {
  // The layers are matched as a bag, without regard to order, because an order edit is meant to
  // change their positions. Where the edited node lands is left to the caller to check.
  std::vector<Stored> left = stored_all(before);
  // Erasing from the highest index down keeps the lower ones valid. With {1, 3}, removing 1 first
  // would turn the layer at 3 into the one at 2 and the wrong entry would go next.
  std::sort(gone.rbegin(), gone.rend());
  for (int g : gone) left.erase(left.begin() + g);
  std::vector<Stored> now = stored_all(after);
  ASSERT_EQ(now.size(), left.size()) << doc;
  for (const Stored& s : now) {
    auto it = std::find(left.begin(), left.end(), s);
    ASSERT_NE(it, left.end()) << doc << ": layer \"" << s.name << "\" is not stored as it was";
    // A matched entry is used up, so two identical layers in the result need two identical layers
    // in the source; one cannot stand for both.
    left.erase(it);
  }
}

// The node itself comes first, followed by all that lies below it at any depth, found by climbing
// the parent chain of each layer. The climb meets the node at most once, so no index is listed
// twice.
std::vector<int> subtree(const psd::Document& doc, int node) {
  const auto walk = doc.walk();
  std::vector<int> out{node};
  for (size_t i = 0; i < walk.size(); ++i)
    for (const psd::Layer* p = walk[i]->parent(); p; p = p->parent())
      if (p == walk[node]) out.push_back(static_cast<int>(i));
  return out;
}

// ---- What places a layer, as stored -------------------------------------------------

psd::Value descriptor_at(const std::vector<uint8_t>& data, size_t skip, const char* what) {
  psd::detail::ByteReader r(data.data(), data.size(), what);
  r.skip(skip);
  return psd::detail::parse_descriptor(r);
}

// A null pointer or a value that is not a list gives an empty vector, so a list that vanished from
// the edited layer shows up as a mismatch instead of a crash.
std::vector<double> numbers(const psd::Value* list) {
  std::vector<double> out;
  if (list && list->is_list())
    for (const psd::Value& v : list->as_list()) out.push_back(v.as_number());
  return out;
}

// Joins the bytes highest first and then copies the bit pattern into a double, which gives the
// same result on any host byte order. The bytes 3F F0 followed by six zeros give 1.0.
double be_double(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The eight numbers of a 'PlLd' transform.
std::vector<double> legacy_corners(const std::vector<uint8_t>& b) {
  // Byte 8 holds the length of a string of varying size, so the start has to be computed. With a
  // length of 36 the numbers begin at 8 + 1 + 36 + 16 = 61 and end before byte 125. The block must
  // be at least that long.
  const size_t at = 8 + 1 + b[8] + 16;
  std::vector<double> out;
  for (int i = 0; i < 8; ++i) out.push_back(be_double(&b[at + i * 8]));
  return out;
}

// Each live shape's bounding box: top, left, bottom, right.
std::vector<std::vector<double>> shape_boxes(const std::vector<uint8_t>& vogk) {
  const psd::Value d = descriptor_at(vogk, 8, "vogk");
  std::vector<std::vector<double>> out;
  const psd::Value* list = d.find("keyDescriptorList");
  if (!list || !list->is_list()) return out;
  for (const psd::Value& item : list->as_list()) {
    const psd::Value* box = item.find("keyOriginShapeBBox");
    // An item that carries no bounding box is passed over, so the result can be shorter than the
    // list.
    if (!box) continue;
    std::vector<double> v;
    for (const char* k : {"Top ", "Left", "Btom", "Rght"}) v.push_back(psd::detail::descriptor_number(box->find(k), 0));
    out.push_back(v);
  }
  return out;
}

// Where a type tool object's closing text bounds lie in its data.
size_t type_bounds_at(const std::vector<uint8_t>& tysh) {
  psd::detail::ByteReader r(tysh.data(), tysh.size(), "TySh");
  // 56 bytes in all precede the first descriptor; 6 more separate it from the second.
  r.skip(2 + 48 + 2 + 4);
  psd::detail::parse_descriptor(r);
  r.skip(2 + 4);
  psd::detail::parse_descriptor(r);
  return r.pos();
}

// Returns up to four values and stops where the data ends, so a block with nothing after its
// second descriptor gives an empty list. The test on i * 4 + 4 makes sure a value is read only
// when all its bytes are there.
std::vector<int32_t> type_bounds(const std::vector<uint8_t>& tysh) {
  const size_t at = type_bounds_at(tysh);
  std::vector<int32_t> out;
  for (int i = 0; i < 4 && at + i * 4 + 4 <= tysh.size(); ++i) {
    const uint8_t* p = &tysh[at + i * 4];
    // The bytes are joined as unsigned and then converted, so negative positions come out right:
    // FF FF FF FB reads as -5.
    out.push_back(static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]));
  }
  return out;
}

// The placed layer's corners, a live shape's bounds and a type layer's text bounds
// (when it keeps any) moved by dx, dy.
void expect_moved_placements(const psd::Layer& was, const psd::Layer& now, double dx, double dy, const std::string& doc) {
  // For lists of alternating x and y: even entries move by dx, odd ones by dy.
  auto shifted = [&](std::vector<double> v) {
    for (size_t i = 0; i < v.size(); ++i) v[i] += i % 2 ? dy : dx;
    return v;
  };
  for (const char* key : {"SoLd", "SoLE"}) {
    const auto* b = block(was, key);
    // A block the layer never had puts no demand on the edited layer.
    if (!b) continue;
    const psd::Value d0 = descriptor_at(*b, 12, key), d1 = descriptor_at(*block(now, key), 12, key);
    for (const char* list : {"Trnf", "nonAffineTransform"}) {
      // Either list may be absent. One that was there must have moved, compared exactly: a writer
      // that adds the offset to each stored double gets the same bits as the addition here.
      if (d0.find(list)) {
        EXPECT_EQ(numbers(d1.find(list)), shifted(numbers(d0.find(list)))) << doc << ": " << key << " " << list;
      }
    }
    // Checks the same corners once more through the public smart object reader, so the move is
    // seen by a user of the library and not just in the raw descriptor.
    auto sb = psd::smart_object(was), sa = psd::smart_object(now);
    ASSERT_TRUE(sb && sa) << doc;
    for (int i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(sa->corners[i].x, sb->corners[i].x + dx) << doc;
      EXPECT_DOUBLE_EQ(sa->corners[i].y, sb->corners[i].y + dy) << doc;
    }
  }
  if (const auto* b = block(was, "PlLd")) {
    EXPECT_EQ(legacy_corners(*block(now, "PlLd")), shifted(legacy_corners(*b))) << doc << ": PlLd";
  }
  if (const auto* b = block(was, "vogk")) {
    auto boxes = shape_boxes(*b);
    // Boxes run top, left, bottom, right, so dy goes to the first and third entries, the reverse
    // of what shifted() does.
    for (auto& box : boxes) box = {box[0] + dy, box[1] + dx, box[2] + dy, box[3] + dx};
    EXPECT_EQ(shape_boxes(*block(now, "vogk")), boxes) << doc << ": vogk";
  }
  if (const auto* b = block(was, "TySh")) {
    std::vector<int32_t> bounds = type_bounds(*b);
    // Bounds that are all zero mean that the file keeps none, and they must stay zero; moving them
    // would invent a box at (dx, dy). An empty list also fails this test and is compared as it is.
    if (std::any_of(bounds.begin(), bounds.end(), [](int32_t v) { return v != 0; }))
      bounds = {bounds[0] + int32_t(dx), bounds[1] + int32_t(dy), bounds[2] + int32_t(dx), bounds[3] + int32_t(dy)};
    EXPECT_EQ(type_bounds(*block(now, "TySh")), bounds) << doc << ": TySh bounds";
  }
}

// Mixes characters of one, two, three and four UTF-8 bytes. The last one needs a surrogate pair in
// UTF-16, so a count of characters in place of UTF-16 units would spoil the stored name.
const std::string kNewName = "Überschrift – 見出し 🎨";

// The functions stored in the table outlive this call. Helpers they use are therefore captured by
// value, and the larger shared data, the font name and the new pixels, is static. Capturing a
// local by reference here would leave it dangling.
std::vector<EditKind> edit_kinds() {
  auto plain = [](const psd::Layer& l) { return !l.is_group(); };
  std::vector<EditKind> kinds;
  // The target has to be visible beforehand, otherwise the check would pass on an edit that did
  // nothing. The show kind looks for a hidden layer for the same reason, and accepts groups as
  // well.
  kinds.push_back({"hide", [&](const psd::Document& d) { return first_layer(d, [](const psd::Layer& l) { return l.visible() && !l.is_group(); }); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.visible = false; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_FALSE(a.walk()[t]->visible()) << doc;
                   }});
  kinds.push_back({"show", [&](const psd::Document& d) { return first_layer(d, [](const psd::Layer& l) { return !l.visible(); }); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.visible = true; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_TRUE(a.walk()[t]->visible()) << doc;
                   }});
  kinds.push_back({"opacity", [plain](const psd::Document& d) { return first_layer(d, plain); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.opacity = 77; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_EQ(a.walk()[t]->opacity(), 77) << doc;
                   }});
  // A blend mode is named by its four-character key, and the trailing space belongs to it.
  kinds.push_back({"blend mode", [plain](const psd::Document& d) { return first_layer(d, plain); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.blend_mode = "mul "; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_EQ(a.walk()[t]->blend_mode(), "mul ") << doc;
                   }});
  kinds.push_back({"group blend mode", [](const psd::Document& d) { return first_layer(d, [](const psd::Layer& l) { return l.is_group(); }); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.blend_mode = "scrn"; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_EQ(a.walk()[t]->blend_mode(), "scrn") << doc;
                     // A group's blend mode may be stored twice, in the layer record and in its
                     // divider block. Where the lsct block is long enough to hold one, 12 bytes or
                     // more, both have to agree after the edit; a shorter block has no mode to
                     // compare.
                     if (a.walk()[t]->group_blend_mode() != a.walk()[t]->blend_mode() && block(*a.walk()[t], "lsct") &&
                         block(*a.walk()[t], "lsct")->size() >= 12)
                       ADD_FAILURE() << doc << ": the divider keeps " << a.walk()[t]->group_blend_mode();
                   }});
  // The flag is flipped rather than set, so the edit is a real change whatever state the layer was
  // in.
  kinds.push_back({"clipping", [plain](const psd::Document& d) { return first_layer(d, plain); },
                   [](const psd::Document& d, int t) { auto e = edit_of(t); e.clipping = !d.walk()[t]->clipping(); return std::vector{e}; }, true,
                   [](const psd::Document& b, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_NE(a.walk()[t]->clipping(), b.walk()[t]->clipping()) << doc;
                   }});
  kinds.push_back({"lock", [plain](const psd::Document& d) { return first_layer(d, plain); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.locked = true; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     // The layer may have had no lspf block before, in which case the edit has to
                     // add one. The first byte must be exactly 0x80: the top bit set and the other
                     // seven clear.
                     const auto* b = block(*a.walk()[t], "lspf");
                     ASSERT_TRUE(b && b->size() >= 4) << doc;
                     EXPECT_EQ((*b)[0], 0x80) << doc;
                   }});
  kinds.push_back({"rename", [](const psd::Document& d) { return first_layer(d, [](const psd::Layer&) { return true; }); },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.name = kNewName; return std::vector{e}; }, true,
                   [](const psd::Document&, const psd::Document& a, int t, const std::string& doc) {
                     EXPECT_EQ(a.walk()[t]->name(), kNewName) << doc;
                   }});
  // A move takes along everything that places the layer: its rectangle, masks, a type
  // layer's transform and text bounds, a placed layer's corners, a live shape's
  // bounds; its pixels stay as stored.
  auto check_move = [](const psd::Document& b, const psd::Document& a, int t, const std::string& doc) {
    const psd::Layer& was = *b.walk()[t];
    const psd::Layer& now = *a.walk()[t];
    // Moving by 7 and -3 changes the left edge upward and the top edge downward in number, while
    // an unchanged width shows that the rectangle was shifted and not stretched.
    EXPECT_EQ(now.left(), was.left() + 7) << doc;
    EXPECT_EQ(now.top(), was.top() - 3) << doc;
    EXPECT_EQ(now.width(), was.width()) << doc;
    const auto& mb = psd::DocumentImpl::record_of(was).mask;
    const auto& ma = psd::DocumentImpl::record_of(now).mask;
    // One edge per axis is compared: left for the horizontal move and bottom for the vertical one.
    // A layer without a mask has no rectangle to test.
    if (mb.present) {
      EXPECT_EQ(ma.rect.left, mb.rect.left + 7) << doc;
      EXPECT_EQ(ma.rect.bottom, mb.rect.bottom - 3) << doc;
    }
    // Entries 4 and 5 of the transform are its translation, so the offset is added to them
    // directly. For a text origin at (100, 50) they become 107 and 47.
    if (auto tb = was.transform()) {
      auto ta = now.transform();
      ASSERT_TRUE(ta) << doc;
      EXPECT_DOUBLE_EQ((*ta)[4], (*tb)[4] + 7) << doc;
      EXPECT_DOUBLE_EQ((*ta)[5], (*tb)[5] - 3) << doc;
    }
    // Reads the channels decoded, through the new rectangle, to show that the moved layer still
    // opens to the same pixels. The stored bytes are compared separately in expect_attribute_edit.
    for (int id : was.channel_ids()) {
      const psd::Pixels pb = was.channel(id), pa = now.channel(id);
      EXPECT_EQ(pa.data, pb.data) << doc << ": channel " << id;
    }
    expect_moved_placements(was, now, 7, -3, doc);
  };
  // Two offsets of different size and opposite sign, so that swapped axes or a lost minus sign
  // cannot give the expected result by chance.
  auto moved = [](const psd::Document&, int t) { auto e = edit_of(t); e.dx = 7; e.dy = -3; return std::vector{e}; };
  // Builds a target function that looks for a non-group layer with some width and the given block.
  // The key is kept as a pointer, so it has to be a string literal or something else that lives as
  // long as the table.
  auto with_block = [](const char* key) {
    return [key](const psd::Document& d) {
      return first_layer(d, [key](const psd::Layer& l) { return !l.is_group() && l.width() > 0 && block(l, key); });
    };
  };
  // This kind takes the first layer with pixels, which may have none of the placement blocks. The
  // three kinds after it pick layers that do, so that expect_moved_placements reaches the branches
  // for SoLd, vogk and TySh.
  kinds.push_back({"move", [](const psd::Document& d) { return first_layer(d, [](const psd::Layer& l) { return !l.is_group() && l.width() > 0; }); },
                   moved, true, check_move});
  kinds.push_back({"move placed", with_block("SoLd"), moved, true, check_move});
  kinds.push_back({"move shape", with_block("vogk"), moved, true, check_move});
  kinds.push_back({"move type", with_block("TySh"), moved, true, check_move});
  // New words: shorter and longer, read back through the 'Txt ' and the engine data,
  // whose run lengths must cover the new text (its final paragraph CR included).
  auto typed = [](const psd::Document& d) {
    return first_layer(d, [](const psd::Layer& l) {
      // Reading the text or the engine data can throw on some corpus layers; those are treated as
      // unfit. The size is counted in UTF-8 bytes, not characters.
      try {
        auto t = l.text();
        return t && t->size() >= 4 && l.engine_dict();
      } catch (const psd::Error&) {
        return false;
      }
    });
  };
  auto words = [](const psd::Document& d, int t, bool longer) {
    const std::string old = *d.walk()[t]->text();
    // Steps over continuation bytes (binary 10xxxxxx), so a character of several bytes is not cut
    // in half. For "Über" it stops at 2, and the shorter text becomes "Üab"; "Text" becomes "Tab".
    size_t first = 1;  // the first character, whole
    while (first < old.size() && (old[first] & 0xC0) == 0x80) ++first;
    return longer ? old + " – und noch mehr Wörter" : old.substr(0, first) + "ab";
  };
  auto check_text = [words](bool longer) {
    return [words, longer](const psd::Document& b, const psd::Document& a, int t, const std::string& doc) {
      // The wanted text is built again from the unedited document with the same helper that made
      // the edit, so both sides follow one rule.
      const std::string want = words(b, t, longer);
      EXPECT_EQ(a.walk()[t]->text(), want) << doc;
      const auto engine = a.walk()[t]->engine_dict();
      ASSERT_TRUE(engine) << doc;
      const psd::Value* editor = engine->find("Editor");
      ASSERT_TRUE(editor && editor->find("Text")) << doc;
      // The engine data ends its text with a carriage return that text() does not report, so it
      // has to be added for the comparison.
      EXPECT_EQ(editor->find("Text")->as_string(), want + "\r") << doc;
      // Counts UTF-16 units, starting at 1 for the closing CR. Continuation bytes add nothing, a
      // lead byte of a four-byte character adds 2 for its surrogate pair, and other bytes add 1.
      // "Tab" gives 4, and a single emoji gives 3.
      size_t units = 1;
      for (unsigned char c : want) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
      for (const char* runs : {"StyleRun", "ParagraphRun"}) {
        const psd::Value* run = engine->find(runs);
        // A layer whose engine data lacks one of the run lists is not held to it.
        if (!run || !run->find("RunLengthArray")) continue;
        double total = 0;
        for (const psd::Value& n : run->find("RunLengthArray")->as_list()) {
          // When the text gets shorter, runs that lie wholly past the new end have to go. Keeping
          // them at length 0 would still give the right total, so it is ruled out here.
          EXPECT_GT(n.as_number(), 0) << doc << " " << runs;
          total += n.as_number();
        }
        EXPECT_EQ(total, units) << doc << " " << runs;
        // The two arrays run in parallel: entry i of one is the length of entry i of the other, so
        // dropping a run means dropping it from both.
        EXPECT_EQ(run->find("RunArray")->as_list().size(), run->find("RunLengthArray")->as_list().size()) << doc;
        // Words added at the end join the last run: every run stays, with its style.
        if (longer) {
          const psd::Value* was = b.walk()[t]->engine_dict()->find(runs);
          EXPECT_EQ(run->find("RunArray")->as_list().size(), was->find("RunArray")->as_list().size()) << doc;
        }
      }
    };
  };
  // New styles: the first run takes a font the layer did not have, a size and a
  // colour; every other run's style sheet stays as it was, and the run lengths still
  // cover the text. With new words too, the runs are fitted and keep their styles.
  auto styled = [](const psd::Document& d) {
    return first_layer(d, [](const psd::Layer& l) {
      try {
        // The conditions cover what check_style later reads without asking: a first style run and
        // a font set. They are tested from left to right, so an absent dictionary stops the chain
        // before it is dereferenced.
        auto e = l.engine_dict();
        auto t = l.text();
        const psd::Value* runs = e ? e->find("StyleRun") : nullptr;
        return t && t->size() >= 4 && runs && runs->find("RunArray") && !runs->find("RunArray")->as_list().empty() &&
               e->find("ResourceDict") && e->find("ResourceDict")->find("FontSet");
      } catch (const psd::Error&) {
        return false;
      }
    });
  };
  // The check expects the font set to grow by exactly one, so this has to be a name that no corpus
  // document lists already.
  static const std::string kNewFont = "LayovaTestSerif-BoldItalic";
  auto restyled = [](const psd::Document&, int t) {
    auto e = edit_of(t);
    psd::RunStyle st;
    st.font = kNewFont;
    st.size = 37.25;
    st.color = psd::RunStyle::Rgb{12, 200, 99};
    // A list of one style addresses the first run; runs beyond the end of the list are left as
    // they are.
    e.run_styles = {st};
    // Returns the bare edit rather than a list so that the "words and style" kind can add new text
    // to it before wrapping it up.
    return e;
  };
  auto check_style = [words](bool with_words) {
    return [words, with_words](const psd::Document& b, const psd::Document& a, int t, const std::string& doc) {
      const auto before = b.walk()[t]->engine_dict();
      const auto after = a.walk()[t]->engine_dict();
      ASSERT_TRUE(after) << doc;
      const auto& runs = after->find("StyleRun")->find("RunArray")->as_list();
      const auto& was = before->find("StyleRun")->find("RunArray")->as_list();
      // Restyling must neither split nor merge runs, and words added at the end join the last run,
      // so the count holds with and without new words. The comparison of runs by index further
      // down depends on it.
      ASSERT_EQ(runs.size(), was.size()) << doc;
      const psd::Value& sheet = *runs[0].find("StyleSheet")->find("StyleSheetData");
      const auto& fonts = after->find("ResourceDict")->find("FontSet")->as_list();
      // A style sheet names its font by position in the font set, not by name. The index is
      // checked against the size of the set before it is used.
      const int font = static_cast<int>(sheet.find("Font")->as_number());
      ASSERT_LT(font, static_cast<int>(fonts.size())) << doc;
      EXPECT_EQ(fonts[font].find("Name")->as_string(), kNewFont) << doc;
      // One font is added and none is dropped: removing or reordering entries would make the
      // indices in the other runs point to different fonts.
      EXPECT_EQ(fonts.size(), before->find("ResourceDict")->find("FontSet")->as_list().size() + 1) << doc;
      EXPECT_DOUBLE_EQ(sheet.find("FontSize")->as_number(), 37.25) << doc;
      const auto& rgb = sheet.find("FillColor")->find("Values")->as_list();
      // Four numbers, of which the last three are red, green and blue; hence the c + 1 below.
      ASSERT_EQ(rgb.size(), 4u) << doc;
      // Truncated as well as rounded, each fraction gives the byte back.
      const int want[] = {12, 200, 99};
      for (int c = 0; c < 3; ++c) {
        // A fraction cut to few digits would fail here: 12/255 written as 0.04705 gives 11.998,
        // which rounds to 12 but truncates to 11.
        EXPECT_EQ(static_cast<int>(rgb[c + 1].as_number() * 255), want[c]) << doc;
        EXPECT_EQ(std::lround(rgb[c + 1].as_number() * 255), want[c]) << doc;
      }
      // Starts at 1 because run 0 is the one restyled. The whole run is compared as text,
      // including nested values, so a change anywhere in it is caught and the message can name the
      // run.
      for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_EQ(value_text(runs[i]), value_text(was[i])) << doc << ": style run " << i << " changed";
      const std::string text = with_words ? words(b, t, true) : *b.walk()[t]->text();
      EXPECT_EQ(a.walk()[t]->text(), text) << doc;
      size_t units = 1;
      for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
      double total = 0;
      for (const psd::Value& n : after->find("StyleRun")->find("RunLengthArray")->as_list()) total += n.as_number();
      EXPECT_EQ(total, units) << doc;
    };
  };
  kinds.push_back({"style", styled, [restyled](const psd::Document& d, int t) { return std::vector{restyled(d, t)}; },
                   true, check_style(false)});
  kinds.push_back({"words and style", styled,
                   [restyled, words](const psd::Document& d, int t) {
                     auto e = restyled(d, t);
                     e.text = words(d, t, true);
                     return std::vector{e};
                   },
                   true, check_style(true)});
  kinds.push_back({"text shorter", typed,
                   [words](const psd::Document& d, int t) { auto e = edit_of(t); e.text = words(d, t, false); return std::vector{e}; },
                   true, check_text(false)});
  kinds.push_back({"text longer", typed,
                   [words](const psd::Document& d, int t) { auto e = edit_of(t); e.text = words(d, t, true); return std::vector{e}; },
                   true, check_text(true)});
  // New pixels (8-bit RGB): the rectangle and the colour and transparency channels
  // are the given ones; a user mask stays as stored.
  static const psd::Pixels fresh = [] {
    // Interleaved pixels, four bytes each, 15 pixels and 60 bytes in all. Pixel 6, for instance,
    // is 60, 194, 7, 128. The first row is opaque and the other two half transparent, so the
    // transparency channel has more than one value to get right.
    psd::Pixels px;
    px.width = 5;
    px.height = 3;
    px.left = 2;
    px.top = 1;
    for (int i = 0; i < 15; ++i)
      for (uint8_t v : {uint8_t(i * 10), uint8_t(200 - i), uint8_t(i % 2 ? 7 : 7), uint8_t(i < 5 ? 255 : 128)}) px.data.push_back(v);
    return px;
  }();
  kinds.push_back({"pixels",
                   [](const psd::Document& d) {
                     // The test pixels are 8-bit RGB, so documents of another mode or depth are
                     // left out before a layer is looked for.
                     if (d.color_mode() != psd::ColorMode::RGB || d.depth() != 8) return -1;
                     return first_layer(d, [](const psd::Layer& l) { return !l.is_group(); });
                   },
                   [](const psd::Document&, int t) { auto e = edit_of(t); e.pixels = fresh; return std::vector{e}; }, false,
                   [](const psd::Document& b, const psd::Document& a, int t, const std::string& doc) {
                     const psd::Layer& now = *a.walk()[t];
                     EXPECT_EQ(now.left(), 2) << doc;
                     EXPECT_EQ(now.top(), 1) << doc;
                     EXPECT_EQ(now.width(), 5) << doc;
                     EXPECT_EQ(now.height(), 3) << doc;
                     // Ids 0 to 2 are the colour channels and -1 is transparency. Each must hold
                     // 15 values, one per pixel of the new 5 by 3 rectangle, whatever size the
                     // layer had before.
                     for (int id : {0, 1, 2, -1}) {
                       const psd::Pixels c = now.channel(id);
                       ASSERT_EQ(c.data.size(), 15u) << doc << ": channel " << id;
                       // Picks the matching byte from the interleaved source: transparency, id -1,
                       // is the fourth byte of a pixel. For pixel 2 that is 2 * 4 + 3 = 11, and
                       // for green it is 2 * 4 + 1 = 9.
                       for (size_t i = 0; i < 15; ++i) EXPECT_EQ(c.data[i], fresh.data[i * 4 + (id < 0 ? 3 : id)]) << doc;
                     }
                     for (int id : b.walk()[t]->channel_ids())
                       if (id < -1) {
                         EXPECT_EQ(now.channel(id).data, b.walk()[t]->channel(id).data) << doc << ": mask " << id;
                       }
                   }});
  return kinds;
}

// The checks common to all kinds, followed by the kind's own. Since the stack keeps its order,
// layers are compared by index. An ASSERT in here ends this function and not the test, so the
// caller has to look for a fatal failure.
void expect_attribute_edit(const EditKind& kind, const psd::Document& before, const psd::Document& after, int t,
                           const std::string& doc) {
  const std::vector<Stored> was = stored_all(before), now = stored_all(after);
  ASSERT_EQ(was.size(), now.size()) << doc;
  for (size_t i = 0; i < was.size(); ++i) {
    if (static_cast<int>(i) == t) {
      // Of the target, just the half that the edit should leave alone is compared: channel data
      // for attribute edits, blocks for new pixels. The other half may change and is left to
      // kind.check.
      if (kind.keeps_pixels) {
        EXPECT_EQ(now[i].channels, was[i].channels) << doc << ": the edited layer's channel data changed";
      } else {
        EXPECT_EQ(now[i].blocks, was[i].blocks) << doc << ": the new pixels changed the layer's blocks";
      }
      continue;
    }
    EXPECT_TRUE(now[i] == was[i]) << doc << ": layer " << i << " (\"" << was[i].name << "\") changed";
    const psd::Layer& a = *after.walk()[i];
    const psd::Layer& b = *before.walk()[i];
    // These values live in the layer record and not in Stored, so the comparison above would miss
    // an edit that spilled over onto a neighbour's visibility or position.
    EXPECT_EQ(a.visible(), b.visible()) << doc;
    EXPECT_EQ(a.opacity(), b.opacity()) << doc;
    EXPECT_EQ(a.blend_mode(), b.blend_mode()) << doc;
    EXPECT_EQ(a.left(), b.left()) << doc;
  }
  kind.check(before, after, t, doc);
}

TEST(PsdWriter, EachEditShowsInItsLayerAndLeavesEveryOtherLayerAsStored) {
  const std::vector<EditKind> kinds = edit_kinds();
  std::map<std::string, int> applied;
  for (const std::string& name : corpus_files()) {
    std::unique_ptr<psd::Document> before = open_or_null(name);
    if (!before) continue;
    for (const EditKind& kind : kinds) {
      const int t = kind.target(*before);
      if (t < 0) continue;
      SCOPED_TRACE(kind.name + " on " + name);
      // Each kind is applied to the same unedited document, so the edits do not build on one
      // another and a failure points to a single kind.
      std::vector<uint8_t> bytes = psd::write_document(*before, edits_of(kind.edits(*before, t)));
      auto after = psd::Document::open_memory(std::move(bytes));
      EXPECT_EQ(after->is_psb(), before->is_psb());
      // Layer edits do not redraw the merged image; its bytes have to be carried over even though
      // the edited layer may now look different.
      EXPECT_EQ(merged_bytes(*after), merged_bytes(*before)) << name;
      expect_attribute_edit(kind, *before, *after, t, name);
      ++applied[kind.name];
      // Without this the loop would go on after an ASSERT in a helper and bury the first failure
      // under those that follow from it.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  for (const EditKind& kind : kinds) {
    std::printf("[ writer   ] %-16s applied to %d documents\n", kind.name.c_str(), applied[kind.name]);
    // A kind that fitted no document was never tried, and that has to fail rather than pass
    // unnoticed.
    EXPECT_GT(applied[kind.name], 0) << kind.name;
  }
}

// Order edits: the edited node lands where it was put, the group dividers still pair
// (the reader builds the same tree), and every layer is stored as it was.
TEST(PsdWriter, OrderEditsMoveDeleteAndRegroupKeepingEveryLayerAsStored) {
  std::map<std::string, int> applied;
  for (const std::string& name : corpus_files()) {
    std::unique_ptr<psd::Document> before = open_or_null(name);
    if (!before) continue;
    const auto walk = before->walk();
    const auto& top = before->top_level();
    // With a single top-level node, moving the bottom one to the top would change nothing and
    // deleting it would leave no layers.
    if (top.size() < 2) continue;
    SCOPED_TRACE(name);
    // Writes the edits and reads the result back. A null return means that the edit was refused;
    // the caller then skips its checks and does not count the document.
    auto write = [&](std::vector<psd::LayerEdit> edits) -> std::unique_ptr<psd::Document> {
      try {
        return psd::Document::open_memory(psd::write_document(*before, edits_of(edits)));
      } catch (const psd::Error& e) {
        // Only documents whose dividers do not pair may refuse order edits.
        EXPECT_EQ(e.code(), psd::ErrorCode::Unsupported) << e.what();
        return nullptr;
      }
    };
    // Top-level lists run from bottom to top, so front() is the lowest node. Edits address layers
    // by walk index, hence the lookup.
    const int bottom = index_in(walk, top.front());

    {  // reorder: the bottom node of the top level goes on top
      auto e = edit_of(bottom);
      // Parent -1 stands for the top level. The position counts the siblings without the node
      // being moved: with three nodes, two remain, and position 2 puts it above both.
      e.place = psd::LayerPlacement{-1, static_cast<int>(top.size()) - 1};
      if (auto after = write({e})) {
        expect_same_layers_except(*before, *after, {}, name);
        EXPECT_TRUE(stored(*after, *after->top_level().back()) == stored(*before, *top.front()));
        EXPECT_EQ(after->top_level().size(), top.size());
        ++applied["reorder"];
      }
    }
    {  // delete the top node with all it holds
      const int node = index_in(walk, top.back());
      auto e = edit_of(node);
      e.remove = true;
      if (auto after = write({e})) {
        // Deleting a group takes its members along, so the whole subtree is expected to be gone
        // and nothing else.
        expect_same_layers_except(*before, *after, subtree(*before, node), name);
        EXPECT_EQ(after->top_level().size(), top.size() - 1);
        ++applied[walk[node]->is_group() ? "delete group" : "delete layer"];
      }
    }
    // Into and out of a group: the first group and a top-level layer outside it.
    const int group = first_layer(*before, [](const psd::Layer& l) { return l.is_group(); });
    // A layer without a parent cannot already lie in the group it is to be moved into.
    const int loose = first_layer(*before, [](const psd::Layer& l) { return !l.is_group() && !l.parent(); });
    if (group >= 0 && loose >= 0) {
      auto e = edit_of(loose);
      e.place = psd::LayerPlacement{group, 0};
      if (auto after = write({e})) {
        expect_same_layers_except(*before, *after, {}, name);
        // Walk indices shift when a node moves, so the layer is found again by what it stores and
        // not by its number.
        const Stored moved = stored(*before, *walk[loose]);
        const psd::Layer* g = nullptr;
        for (const psd::Layer* l : after->walk())
          if (stored(*after, *l) == moved) g = l->parent();
        ASSERT_NE(g, nullptr) << "the moved layer is in no group";
        EXPECT_TRUE(stored(*after, *g) == stored(*before, *walk[group]));
        // Position 0 is the bottom of the group, which is the first of its children.
        EXPECT_TRUE(stored(*after, *g->children().front()) == moved);
        ++applied["into a group"];
      }
    }
    const int member = first_layer(*before, [](const psd::Layer& l) { return l.parent() != nullptr; });
    if (member >= 0) {
      auto e = edit_of(member);
      // The member is not among the top-level nodes yet, so all of them stay as siblings and the
      // highest position is their full count: 3 with three nodes, where the reorder above uses 2.
      e.place = psd::LayerPlacement{-1, static_cast<int>(top.size())};
      if (auto after = write({e})) {
        expect_same_layers_except(*before, *after, {}, name);
        EXPECT_TRUE(stored(*after, *after->top_level().back()) == stored(*before, *walk[member]));
        ++applied["out of a group"];
      }
    }
  }
  for (const char* k : {"reorder", "delete layer", "delete group", "into a group", "out of a group"}) {
    std::printf("[ writer   ] %-16s applied to %d documents\n", k, applied[k]);
    EXPECT_GT(applied[k], 0) << k;
  }
}

// Photoshop's corpus files keep no text bounds after the type tool object's warp (all
// zero); a file that keeps some has them moved with the layer.
TEST(PsdWriter, KeptTextBoundsMoveWithTheLayer) {
  std::vector<uint8_t> bytes = read_file(corpus_path("text.psd"));
  auto doc = psd::Document::open_memory(bytes);
  const int t = first_layer(*doc, [](const psd::Layer& l) { return block(l, "TySh") != nullptr; });
  ASSERT_GE(t, 0);
  // The block's bytes serve as a search pattern to find where it lies in the file, so that the
  // bounds can be patched in place without changing any length.
  const std::vector<uint8_t> tysh = *block(*doc->walk()[t], "TySh");
  auto found = std::search(bytes.begin(), bytes.end(), tysh.begin(), tysh.end());
  ASSERT_NE(found, bytes.end());
  const size_t at = static_cast<size_t>(found - bytes.begin()) + type_bounds_at(tysh);
  // All four bounds take 16 bytes, which must lie inside the file before they are overwritten.
  ASSERT_LE(at + 16, bytes.size());
  const int32_t kept[] = {80, 100, 170, 150};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) bytes[at + i * 4 + k] = static_cast<uint8_t>(uint32_t(kept[i]) >> (24 - 8 * k));
  doc = psd::Document::open_memory(bytes);
  auto e = edit_of(t);
  e.dx = -20;
  e.dy = 5;
  auto after = psd::Document::open_memory(psd::write_document(*doc, edits_of({e})));
  // Entries 0 and 2 move by -20 and entries 1 and 3 by 5: 80 to 60, 100 to 105, 170 to 150 and 150
  // to 155.
  EXPECT_EQ(type_bounds(*block(*after->walk()[t], "TySh")), (std::vector<int32_t>{60, 105, 150, 155}));
}

TEST(PsdWriter, LayerIdFindsTheLayerPhotoshopNumbered) {
  auto doc = psd::Document::open_file(corpus_path("group.psd"));
  bool any = false;
  const auto walk = doc->walk();
  for (size_t i = 0; i < walk.size(); ++i) {
    const auto* b = block(*walk[i], "lyid");
    if (!b || b->size() < 4) continue;
    // The id is decoded here from the raw block, highest byte first, so the lookup is tested
    // against the file and not against the library's own reading of it.
    const uint32_t id = (uint32_t((*b)[0]) << 24) | (uint32_t((*b)[1]) << 16) | (uint32_t((*b)[2]) << 8) | (*b)[3];
    EXPECT_EQ(psd::layer_index_by_id(*doc, id), static_cast<int>(i));
    any = true;
  }
  // If no layer had an id, the loop would have compared nothing.
  EXPECT_TRUE(any);
  // An id that no layer carries gives -1, not an exception.
  EXPECT_EQ(psd::layer_index_by_id(*doc, 0xFFFFFFF0u), -1);
}

// A new merged image: read back as given (its alpha too where the document keeps
// transparency), with the layers and the other extra channels as stored.
TEST(PsdWriter, ANewMergedImageReadsBackWithEverythingElseAsStored) {
  int replaced = 0;
  for (const std::string& name : corpus_files()) {
    std::unique_ptr<psd::Document> before;
    std::optional<psd::Pixels> merged;
    // Covers reading the merged image as well as opening the file, since either can throw; such
    // documents are passed over and not counted.
    try {
      before = psd::Document::open_file(corpus_path(name));
      if (before->color_mode() != psd::ColorMode::RGB || before->depth() != 8) continue;
      merged = before->merged();
    } catch (const psd::Error&) {
      continue;
    }
    if (!merged) continue;
    SCOPED_TRACE(name);
    psd::Pixels fresh;
    fresh.width = before->width();
    fresh.height = before->height();
    fresh.data.resize(size_t(fresh.width) * fresh.height * 4);
    // Colours vary with row, column and channel, so shifted rows or swapped channels show. At
    // width 100, byte 841 is channel 1 of column 10 in row 2: 6 + 2 + 1 = 9. Larger sums wrap at
    // 256. Alpha is 255 throughout, so one comparison serves documents with and without
    // transparency.
    for (size_t i = 0; i < fresh.data.size(); ++i)
      fresh.data[i] = static_cast<uint8_t>(i % 4 == 3 ? 255 : (i / 4 / fresh.width) * 3 + (i / 4 % fresh.width) / 5 + i % 4);
    psd::DocumentEdits edits;
    edits.merged = fresh;
    auto after = psd::Document::open_memory(psd::write_document(*before, edits));
    auto seen = after->merged();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->data.size(), fresh.data.size());
    EXPECT_TRUE(seen->data == fresh.data);
    EXPECT_TRUE(stored_all(*after) == stored_all(*before));
    ++replaced;
  }
  std::printf("[ writer   ] merged image replaced in %d documents\n", replaced);
  // The lower bound guards against a run in which nearly all documents were skipped by the
  // conditions above.
  EXPECT_GT(replaced, 20);
}

// ---- Refusals and failed writes -------------------------------------------------------

// A smart object's embedded file replaced: the new bytes, name and type read back
// from the linked-layer block, the other linked items and every placement as stored,
// in a PSD (4-byte block lengths) and a PSB (8-byte ones).
TEST(PsdWriter, ANewEmbeddedFileReadsBackWithThePlacementAsStored) {
  // Just the eight signature bytes are real PNG; the rest is filler. The writer has to store the
  // file as given, without decoding it. The total is 1009 bytes.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  for (int i = 0; i < 1001; ++i) png.push_back(static_cast<uint8_t>(i * 7));  // odd: the item needs padding
  for (const char* name : {"placedLayer.psd", "placedLayer.psb"}) {
    SCOPED_TRACE(name);
    auto before = psd::Document::open_file(corpus_path(name));
    const std::vector<psd::LinkedFile> files = psd::linked_files(*before);
    const psd::LinkedFile* embedded = nullptr;
    for (const auto& f : files)
      if (!f.external) embedded = &f;
    ASSERT_NE(embedded, nullptr);
    psd::DocumentEdits edits;
    edits.linked_files.push_back({embedded->unique_id, "Neue Größe.png", "png ", png});
    auto after = psd::Document::open_memory(psd::write_document(*before, edits));
    std::string problem;
    const std::vector<psd::LinkedFile> now = psd::linked_files(*after, &problem);
    // An empty text means that the reader of the linked files had nothing to report, so the
    // changed lengths and the padding still let it walk the whole block.
    EXPECT_EQ(problem, "");
    ASSERT_EQ(now.size(), files.size());
    // Compared by index, so the items must also keep their order.
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(now[i].unique_id, files[i].unique_id);
      if (files[i].unique_id == embedded->unique_id) {
        EXPECT_EQ(now[i].bytes, png);
        EXPECT_EQ(now[i].name, "Neue Größe.png");
        EXPECT_EQ(now[i].file_type, "png ");
        EXPECT_EQ(now[i].kind, psd::LinkedFile::Kind::PNG);
      } else {
        EXPECT_EQ(now[i].bytes, files[i].bytes);
        EXPECT_EQ(now[i].name, files[i].name);
        EXPECT_EQ(now[i].path, files[i].path);
      }
    }
    const auto walk_before = before->walk(), walk_after = after->walk();
    ASSERT_EQ(walk_before.size(), walk_after.size());
    for (size_t i = 0; i < walk_before.size(); ++i) {
      const auto so_before = psd::smart_object(*walk_before[i]), so_after = psd::smart_object(*walk_after[i]);
      ASSERT_EQ(so_before.has_value(), so_after.has_value());
      if (!so_before) continue;
      for (int c = 0; c < 4; ++c) {
        // The placement has to stay exactly as it was; a replaced file must not refit the layer,
        // whatever its size.
        EXPECT_EQ(so_after->corners[c].x, so_before->corners[c].x);
        EXPECT_EQ(so_after->corners[c].y, so_before->corners[c].y);
      }
      EXPECT_EQ(so_after->width, so_before->width);
      // Layers show the pixels stored with them, not the embedded file, so replacing the file
      // leaves both the rendered layer and the merged image as they were.
      EXPECT_EQ(walk_after[i]->render()->data, walk_before[i]->render()->data) << walk_before[i]->name();
    }
    EXPECT_EQ(after->merged()->data, before->merged()->data);

    // A link to a file outside the document, or an id no file has, is refused.
    for (const auto& f : files) {
      if (!f.external) continue;
      psd::DocumentEdits linked;
      linked.linked_files.push_back({f.unique_id, "", "", png});
      EXPECT_THROW(psd::write_document(*before, linked), psd::Error);
    }
    psd::DocumentEdits unknown;
    unknown.linked_files.push_back({"no-such-id", "", "", png});
    EXPECT_THROW(psd::write_document(*before, unknown), psd::Error);
  }
}

TEST(PsdWriter, RefusedEditsAndFailedWritesLeaveNothingBehind) {
  TempDir dir;
  auto doc = psd::Document::open_file(corpus_path("group.psd"));
  const std::string target = dir.path() + "/saved.psd";
  // The target exists beforehand with known contents, so a save that opens or truncates it before
  // the edits are checked is found out.
  testing_support::write_file(target, "the file that was there");
  const int n = static_cast<int>(doc->walk().size());
  struct Case {
    std::string name;
    psd::LayerEdit edit;
    // A part of the expected message, so that a refusal for some other reason does not count as a
    // pass.
    std::string says;
  };
  std::vector<Case> cases;
  // Indices run from 0 to n - 1, so n is the first one past the end.
  cases.push_back({"unknown layer", edit_of(n), "no layer " + std::to_string(n)});
  cases.push_back({"negative layer", edit_of(-1), "no layer -1"});
  {
    auto e = edit_of(0);
    // Four characters, the right length for a key, so it has to be refused for being unknown and
    // not for its size.
    e.blend_mode = "what";
    cases.push_back({"unknown blend mode", e, "no blend mode"});
  }
  {
    const int group = first_layer(*doc, [](const psd::Layer& l) { return l.is_group(); });
    ASSERT_GE(group, 0);
    auto e = edit_of(group);
    // A group placed inside itself would have no place in the tree any more.
    e.place = psd::LayerPlacement{group, 0};
    cases.push_back({"group into itself", e, "into itself"});
    auto f = edit_of(0);
    f.place = psd::LayerPlacement{-1, 99};
    cases.push_back({"position out of range", f, "position 99"});
  }
  for (const Case& c : cases) {
    try {
      psd::save_document(*doc, edits_of({c.edit}), target);
      ADD_FAILURE() << c.name << ": saved";
    } catch (const psd::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
    // The single entry is the target. A temporary file left over from the attempt would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
    const auto kept = read_file(target);
    // The old contents must still be there: a refused save neither empties nor replaces the file
    // it was aimed at.
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the file that was there") << c.name;
  }
  // A folder that does not exist: an I/O error naming the file, nothing written.
  const std::string nowhere = dir.path() + "/missing/saved.psd";
  try {
    psd::save_document(*doc, {}, nowhere);
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const psd::Error& e) {
    EXPECT_EQ(e.code(), psd::ErrorCode::Io);
    // The message must contain the full path, so that a user can tell which file could not be
    // written.
    EXPECT_NE(std::string(e.what()).find(nowhere), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PsdWriter, DamagedDocumentIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::vector<uint8_t> bytes = read_file(corpus_path("group.psd"));
  // Half a file ends in the middle of its data and has to be refused on opening, before any save
  // can be tried.
  bytes.resize(bytes.size() / 2);
  EXPECT_THROW(psd::Document::open_memory(bytes), psd::Error);
  // A document whose group dividers do not pair (the bounding divider of group.psd's
  // group made a plain layer) takes attribute edits but refuses order edits rather
  // than guess where the members belong.
  bytes = read_file(corpus_path("group.psd"));
  const uint8_t divider[] = {'l', 's', 'c', 't'};
  bool patched = false;
  // After the four key bytes come a four-byte length and a four-byte divider type, highest byte
  // first, so the type's low byte lies at i + 11. Type 3 is the bounding divider and 0 a plain
  // layer. The first match is changed and the search ends.
  for (size_t i = 0; i + 12 <= bytes.size() && !patched; ++i)
    if (std::equal(divider, divider + 4, bytes.begin() + i) && bytes[i + 11] == 3) {
      bytes[i + 11] = 0;
      patched = true;
    }
  ASSERT_TRUE(patched);
  // The document still has to open; the unpaired divider matters when layers are to be moved or
  // removed.
  auto broken = psd::Document::open_memory(bytes);
  const std::string target = dir.path() + "/saved.psd";
  auto e = edit_of(0);
  e.remove = true;
  try {
    psd::save_document(*broken, edits_of({e}), target);
    ADD_FAILURE() << "an order edit was written where the dividers do not pair";
  } catch (const psd::Error& err) {
    EXPECT_EQ(err.code(), psd::ErrorCode::Unsupported) << err.what();
    EXPECT_NE(std::string(err.what()).find("dividers"), std::string::npos) << err.what();
  }
  // Neither the target nor a temporary file may exist after the refusal.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Hiding a layer does not depend on how the dividers pair, so the same document must still
  // accept it.
  auto hide = edit_of(0);
  hide.visible = false;
  auto hidden = psd::Document::open_memory(psd::write_document(*broken, edits_of({hide})));
  EXPECT_FALSE(hidden->walk()[0]->visible());
}

// ---- The psd-tools peer ------------------------------------------------------------------

// A Python script run on the file by the Python the peer's scripts use: what it
// prints, after "FAILED: " when it fails.
std::string run_peer(const std::string& script, const std::string& path) {
  TempDir dir;
  testing_support::write_file(dir.path() + "/peer.py", script);
  const std::string out = dir.path() + "/out.txt";
  // The path is put in single quotes for the shell, so spaces in it are fine but a single quote is
  // not.
  const std::string cmd = "/usr/bin/python3 " + dir.path() + "/peer.py '" + path + "' > " + out + " 2>&1";
  const int status = std::system(cmd.c_str());
  const auto b = read_file(out);
  return (status != 0 ? "FAILED: " : "") + std::string(b.begin(), b.end());
}

// psd-tools, run by the Python the peer's scripts use, prints name, visibility and
// opacity of every layer of a file, one line each.
std::string peer_layers(const std::string& path) {
  // Carriage returns in the text become "/" so that a layer stays on one line. Writing UTF-8 to
  // the byte stream keeps the output independent of the locale. Layers that are not type layers
  // end with an empty last field.
  const std::string script =
      "import sys\n"
      "from psd_tools import PSDImage\n"
      "for l in PSDImage.open(sys.argv[1]).descendants():\n"
      // psd-tools leaves a surrogate pair of the Unicode name as two code points.
      "    name = l.name.encode('utf-16-be', 'surrogatepass').decode('utf-16-be')\n"
      "    text = getattr(l, 'text', '').replace('\\r', '/') if l.kind == 'type' else ''\n"
      "    sys.stdout.buffer.write(('%s|%d|%d|%s\\n' % (name, l.visible, l.opacity, text)).encode('utf-8'))\n";
  return run_peer(script, path);
}

// psd-tools' reading of every type layer's first style run: font name, size and fill
// colour (bytes), the run lengths' sum and the text's length in UTF-16 units with the
// engine's closing CR, one line each.
std::string peer_styles(const std::string& path) {
  // The script prints the run length total and the text's unit count side by side, so a test can
  // require both to be the same number. The first fill value is dropped and the other three are
  // rounded back to bytes.
  const std::string script =
      "import sys\n"
      "from psd_tools import PSDImage\n"
      "for l in PSDImage.open(sys.argv[1]).descendants():\n"
      "    if l.kind != 'type':\n"
      "        continue\n"
      "    e = l.engine_dict\n"
      "    sheet = e['StyleRun']['RunArray'][0]['StyleSheet']['StyleSheetData']\n"
      "    font = l.resource_dict['FontSet'][int(sheet['Font'])]['Name'].value\n"
      "    rgb = ','.join(str(round(float(v) * 255)) for v in list(sheet['FillColor']['Values'])[1:])\n"
      "    total = sum(int(n) for n in e['StyleRun']['RunLengthArray'])\n"
      "    units = len(l.text.encode('utf-16-be')) // 2 + 1\n"
      "    sys.stdout.buffer.write(('%s|%g|%s|%d|%d\\n' % (font, float(sheet['FontSize']), rgb, total, units)).encode('utf-8'))\n";
  return run_peer(script, path);
}

TEST(PsdWriter, PsdToolsReadsTheEdits) {
  // Tries the import first, because a machine without the library says nothing about the writer;
  // the test is then skipped and not failed.
  if (std::system("/usr/bin/python3 -c 'import psd_tools' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "psd-tools is not installed for /usr/bin/python3 (Debian: python3-psd-tools); "
                    "the peer cannot check the written files";
  TempDir dir;
  int checked = 0;
  for (const char* name : {"group.psd", "group.psb", "text.psd", "layers-minimal/type-layer.psd"}) {
    if (!fs::exists(corpus_path(name))) continue;
    auto doc = psd::Document::open_file(corpus_path(name));
    const int t = first_layer(*doc, [](const psd::Layer& l) { return !l.is_group(); });
    ASSERT_GE(t, 0) << name;
    auto e = edit_of(t);
    e.name = kNewName;
    e.visible = false;
    e.opacity = 51;
    // The output keeps the input's extension, so that a PSB is also named as one.
    const std::string out = dir.path() + "/edited" + fs::path(name).extension().string();
    psd::save_document(*doc, edits_of({e}), out);
    std::string seen = peer_layers(out);
    // The fields are name, visible as 0 and opacity as 51, followed by the separator before the
    // text.
    EXPECT_NE(seen.find(kNewName + "|0|51|"), std::string::npos) << name << ":\n" << seen;
    // New words in a type layer, as psd-tools reads them from the engine data.
    const int typed = first_layer(*doc, [](const psd::Layer& l) { return l.kind() == "type"; });
    // A document without a type layer ends here and is not counted, so the final check requires at
    // least one that went through the text edits too.
    if (typed < 0) continue;
    auto w = edit_of(typed);
    // The carriage return separates two paragraphs; the script prints it as "/".
    w.text = "Neue Wörter\rzweite Zeile";
    // Starts again from the unedited document and overwrites the first output, so the rename and
    // the new opacity are not in this file.
    psd::save_document(*doc, edits_of({w}), out);
    seen = peer_layers(out);
    EXPECT_NE(seen.find("|Neue Wörter/zweite Zeile\n"), std::string::npos) << name << ":\n" << seen;
    // New words with a new font, size and colour for the first run: psd-tools finds the
    // font in the font set, and the run lengths cover the words.
    psd::RunStyle st;
    st.font = "LayovaTestSerif-Bold";
    st.size = 41.5;
    st.color = psd::RunStyle::Rgb{200, 17, 90};
    w.run_styles = {st};
    // Replaces the words set before; the edit still addresses the same layer and now carries text
    // and style together.
    w.text = "Größer, länger und bunter";
    psd::save_document(*doc, edits_of({w}), out);
    seen = peer_styles(out);
    // The new text has 25 UTF-16 units, and the closing CR makes 26, both as the sum of the run
    // lengths and as the length of the text.
    EXPECT_NE(seen.find("LayovaTestSerif-Bold|41.5|200,17,90|26|26\n"), std::string::npos) << name << ":\n" << seen;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
