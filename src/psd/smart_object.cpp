// Reading smart objects: the placed-layer blocks of a layer ('SoLd'/'SoLE' hold one
// descriptor, the older 'PlLd' a fixed header then a warp descriptor) and the
// document's linked-layer blocks, which hold the placed files. Nothing here runs
// while a document opens; each function parses what it is asked for.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "psd/descriptor.h"
#include "psd/internal.h"

namespace psd {

using detail::ByteReader;
using detail::descriptor_enum;
using detail::descriptor_number;

namespace {

const std::vector<uint8_t>* find_block(const Layer& layer, const char* key) {
  const std::vector<uint8_t>* found = nullptr;
  for (const auto& [k, bytes] : layer.tagged_blocks())
    if (k == key) found = &bytes;
  return found;
}

bool finite_all(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Eight numbers of a 'Trnf' or 'nonAffineTransform' list: x, y of each corner.
bool read_corners(const Value* v, PlacePoint out[4]) {
  if (!v || !v->is_list() || v->as_list().size() != 8) return false;
  double n[8];
  for (int i = 0; i < 8; ++i) {
    const Value& item = v->as_list()[i];
    if (!item.is_number()) return false;
    n[i] = item.as_number();
  }
  if (!finite_all(n, 8)) return false;
  for (int i = 0; i < 4; ++i) out[i] = {n[2 * i], n[2 * i + 1]};
  return true;
}

std::vector<double> unit_values(const Value* v) {
  std::vector<double> out;
  if (!v || !v->is_dict()) return out;
  if (const Value* list = v->find("values"); list && list->is_list())
    for (const Value& item : list->as_list())
      if (item.is_number()) out.push_back(item.as_number());
  return out;
}

// Points per row of a stored mesh of `count` points: 4 for the plain custom warp; for
// a quilt warp, from its slice positions, whichever reading gives a grid of
// (3n+1) x (3m+1) points.
bool mesh_shape(size_t count, const Value* envelope, int* columns, int* rows) {
  std::vector<int> candidates_x = {4}, candidates_y = {4};
  if (envelope) {
    const auto sx = unit_values(envelope->find("quiltSliceX"));
    const auto sy = unit_values(envelope->find("quiltSliceY"));
    for (int d : {-1, 0, 1, 2}) {
      if (!sx.empty()) candidates_x.push_back(3 * (static_cast<int>(sx.size()) + d) + 1);
      if (!sy.empty()) candidates_y.push_back(3 * (static_cast<int>(sy.size()) + d) + 1);
    }
  }
  for (int cx : candidates_x)
    for (int cy : candidates_y)
      if (cx >= 4 && cy >= 4 && static_cast<size_t>(cx) * cy == count) {
        *columns = cx;
        *rows = cy;
        return true;
      }
  return false;
}

Warp read_warp(const Value& d) {
  Warp w;
  w.style = descriptor_enum(d.find("warpStyle"));
  if (w.style.empty()) w.style = "warpNone";
  w.value = descriptor_number(d.find("warpValue"), 0);
  w.perspective = descriptor_number(d.find("warpPerspective"), 0);
  w.perspective_other = descriptor_number(d.find("warpPerspectiveOther"), 0);
  w.vertical = descriptor_enum(d.find("warpRotate")) == "Vrtc";
  if (const Value* b = d.find("bounds"); b && b->is_dict()) {
    w.top = descriptor_number(b->find("Top "), 0);
    w.left = descriptor_number(b->find("Left"), 0);
    w.bottom = descriptor_number(b->find("Btom"), 0);
    w.right = descriptor_number(b->find("Rght"), 0);
  }
  const Value* envelope = d.find("customEnvelopeWarp");
  if (envelope && envelope->is_dict()) {
    if (const Value* mp = envelope->find("meshPoints"); mp && mp->is_dict()) {
      const auto xs = unit_values(mp->find("Hrzn"));
      const auto ys = unit_values(mp->find("Vrtc"));
      int columns = 0, rows = 0;
      if (xs.size() == ys.size() && mesh_shape(xs.size(), envelope, &columns, &rows) &&
          finite_all(xs.data(), static_cast<int>(xs.size())) && finite_all(ys.data(), static_cast<int>(ys.size()))) {
        w.columns = columns;
        w.rows = rows;
        w.mesh.reserve(xs.size());
        for (size_t i = 0; i < xs.size(); ++i) w.mesh.push_back({xs[i], ys[i]});
      }
    }
  }
  return w;
}

void read_filters(const Value& d, SmartObject& so) {
  const Value* fx = d.find("filterFX");
  if (!fx || !fx->is_dict()) return;
  if (const Value* on = fx->find("enab"); on && on->type() == Value::Type::Bool) so.filters_enabled = on->as_bool();
  const Value* list = fx->find("filterFXList");
  if (!list || !list->is_list()) return;
  for (const Value& item : list->as_list()) {
    if (!item.is_dict()) continue;
    SmartFilter f;
    if (const Value* n = item.find("Nm  "); n && n->is_string()) f.name = n->as_string();
    if (const Value* e = item.find("enab"); e && e->type() == Value::Type::Bool) f.enabled = e->as_bool();
    if (const Value* filter = item.find("Fltr"); filter && filter->is_dict()) {
      if (const Value* c = filter->find("_classID"); c && c->is_string()) f.id = c->as_string();
      for (const auto& [key, v] : filter->as_dict()) {
        const double n = descriptor_number(&v, NAN);
        if (std::isfinite(n)) f.settings[key] = n;
      }
    }
    if (f.name.empty()) f.name = f.id;
    so.filters.push_back(std::move(f));
  }
}

// 'SoLd' / 'SoLE': type 'soLD', version, descriptor version, descriptor.
SmartObject read_placed_descriptor(const std::vector<uint8_t>& block, const std::string& what) {
  ByteReader r(block.data(), block.size(), what);
  const std::string type = r.key4();
  if (type != "soLD") r.fail("placed-layer data of type '" + type + "' instead of 'soLD'");
  r.u32();  // version
  const uint32_t dv = r.u32();
  if (dv != 16) r.fail("descriptor version " + std::to_string(dv) + " instead of 16");
  const Value d = detail::parse_descriptor(r);

  SmartObject so;
  if (const Value* id = d.find("Idnt"); id && id->is_string()) so.unique_id = id->as_string();
  if (!read_corners(d.find("nonAffineTransform"), so.corners) && !read_corners(d.find("Trnf"), so.corners))
    r.fail("no transform of the placed contents");
  if (const Value* w = d.find("warp"); w && w->is_dict()) so.warp = read_warp(*w);
  if (const Value* sz = d.find("Sz  "); sz && sz->is_dict()) {
    so.width = descriptor_number(sz->find("Wdth"), 0);
    so.height = descriptor_number(sz->find("Hght"), 0);
  }
  so.resolution = descriptor_number(d.find("Rslt"), 72);
  so.crop = static_cast<int>(descriptor_number(d.find("Crop"), 0));
  so.page = static_cast<int>(descriptor_number(d.find("PgNm"), 1));
  so.total_pages = static_cast<int>(descriptor_number(d.find("totalPages"), 1));
  so.placed_type = static_cast<int>(descriptor_number(d.find("Type"), 0));
  read_filters(d, so);
  return so;
}

// 'PlLd': type 'plcL', version, unique id (Pascal string), page, total pages,
// anti-alias policy, placed layer type, eight doubles of the transform, warp version,
// warp descriptor version, warp descriptor. It holds no contents size: the warp's
// bounds stand in for it.
SmartObject read_placed_legacy(const std::vector<uint8_t>& block, const std::string& what) {
  ByteReader r(block.data(), block.size(), what);
  const std::string type = r.key4();
  if (type != "plcL") r.fail("placed-layer data of type '" + type + "' instead of 'plcL'");
  r.u32();  // version
  SmartObject so;
  so.unique_id = r.bytes_as_string(r.u8());
  so.page = r.i32();
  so.total_pages = r.i32();
  r.u32();  // anti-alias policy
  so.placed_type = r.i32();
  double n[8];
  for (double& v : n) v = r.f64();
  if (!finite_all(n, 8)) r.fail("a transform that is not a number");
  for (int i = 0; i < 4; ++i) so.corners[i] = {n[2 * i], n[2 * i + 1]};
  r.u32();  // warp version
  r.u32();  // descriptor version
  so.warp = read_warp(detail::parse_descriptor(r));
  so.width = so.warp.right - so.warp.left;
  so.height = so.warp.bottom - so.warp.top;
  return so;
}

LinkedFile::Kind kind_of_file(const LinkedFile& f) {
  const auto& b = f.bytes;
  if (b.size() >= 6 && std::memcmp(b.data(), "8BPS", 4) == 0)
    return b[5] == 2 ? LinkedFile::Kind::PSB : LinkedFile::Kind::PSD;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return LinkedFile::Kind::PNG;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return LinkedFile::Kind::JPEG;
  if (!b.empty()) return LinkedFile::Kind::Other;
  // An external link holds no bytes: its type and name say what it is.
  std::string ext;
  if (auto dot = f.name.rfind('.'); dot != std::string::npos)
    for (char c : f.name.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f.file_type == "8BPS" || ext == "psd") return LinkedFile::Kind::PSD;
  if (f.file_type == "8BPB" || ext == "psb") return LinkedFile::Kind::PSB;
  if (f.file_type == "png " || f.file_type == "PNGf" || ext == "png") return LinkedFile::Kind::PNG;
  if (f.file_type == "JPEG" || f.file_type == "jpg " || ext == "jpg" || ext == "jpeg") return LinkedFile::Kind::JPEG;
  return LinkedFile::Kind::Other;
}

std::string unicode_string(ByteReader& r) {
  const uint32_t units = r.u32();
  r.need(uint64_t(units) * 2);
  std::string s = detail::utf16be_to_utf8(r.cursor(), units);
  r.skip(uint64_t(units) * 2);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// One item of a linked-layer block: type ('liFD' embedded, 'liFE' external, 'liFA'
// alias), version, unique id (Pascal string), file name (Unicode string), file type
// and creator, length of the data, an optional file-open descriptor, for 'liFE' the
// link's descriptor (and from version 4 its date), then the data. When `want` is not
// empty an item of another id is skipped before its data is copied.
std::optional<LinkedFile> read_linked_item(ByteReader r, const std::string& want, bool with_bytes) {
  LinkedFile f;
  const std::string type = r.key4();
  if (type != "liFD" && type != "liFE" && type != "liFA") r.fail("linked file of unknown type '" + type + "'");
  const uint32_t version = r.u32();
  f.unique_id = r.bytes_as_string(r.u8());
  if (!want.empty() && f.unique_id != want) return std::nullopt;
  f.name = unicode_string(r);
  f.file_type = r.key4();
  r.key4();  // creator
  uint64_t length = r.u64();
  if (r.u8() != 0) {  // file-open descriptor
    r.u32();
    detail::parse_descriptor(r);
  }
  f.external = type != "liFD";
  if (type == "liFE") {
    r.u32();
    const Value link = detail::parse_descriptor(r);
    for (const char* key : {"fullPath", "originalPath", "relPath"})
      if (const Value* p = link.find(key); p && p->is_string() && !p->as_string().empty()) {
        f.path = p->as_string();
        break;
      }
    if (version > 3) r.skip(4 + 4 + 8);  // year, month, day, hour, minute, seconds
    r.u64();                              // the external file's size
    // Only version 2 keeps a copy of the linked file here.
    length = version == 2 ? std::min<uint64_t>(length, r.remaining()) : 0;
  } else if (type == "liFA") {
    length = 0;
  }
  if (length > r.remaining())
    r.fail("embedded file '" + f.name + "' of " + std::to_string(length) + " bytes, " +
           std::to_string(r.remaining()) + " left");
  f.size = length;
  // The kind from the file's signature, without copying the rest when not wanted.
  f.bytes.assign(r.cursor(), r.cursor() + std::min<uint64_t>(length, 8));
  f.kind = kind_of_file(f);
  if (with_bytes) f.bytes.assign(r.cursor(), r.cursor() + length);
  else f.bytes.clear();
  return f;
}

const char* const kLinkKeys[] = {"lnk2", "lnk3", "lnkD", "lnkE"};

// Walks every linked-layer item; fn returns true to stop.
template <typename Fn>
void each_linked_item(const Document& doc, std::string* problem, Fn fn) {
  if (problem) problem->clear();
  const DocumentImpl& impl = DocumentImpl::of(doc);
  for (const auto& block : impl.global_blocks) {
    bool linked = false;
    for (const char* k : kLinkKeys) linked = linked || block.key == k;
    if (!linked) continue;
    ByteReader r(block.data, block.size, "linked-layer block '" + block.key + "'");
    try {
      while (r.remaining() >= 8) {
        const uint64_t length = r.u64();
        if (length == 0) break;
        ByteReader item = r.sub(length, r.what() + " item at offset " + std::to_string(r.pos()));
        if (fn(item)) return;
        r.skip(std::min<uint64_t>((4 - length % 4) % 4, r.remaining()));
      }
    } catch (const Error& e) {
      if (problem && problem->empty()) *problem = e.what();
    }
  }
}

}  // namespace

bool Warp::is_none() const {
  if (style == "warpNone" || style.empty()) return true;
  if (style == "warpCustom") {
    if (mesh.empty() || columns < 4 || rows < 4) return true;
    // A mesh whose points lie on the even grid over the bounds moves nothing.
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < columns; ++i) {
        const PlacePoint& p = mesh[size_t(j) * columns + i];
        const double x = left + (right - left) * i / (columns - 1);
        const double y = top + (bottom - top) * j / (rows - 1);
        if (std::abs(p.x - x) > 1e-3 || std::abs(p.y - y) > 1e-3) return false;
      }
    return true;
  }
  return value == 0 && perspective == 0 && perspective_other == 0;
}

const char* linked_kind_name(LinkedFile::Kind kind) {
  switch (kind) {
    case LinkedFile::Kind::PSD: return "psd";
    case LinkedFile::Kind::PSB: return "psb";
    case LinkedFile::Kind::PNG: return "png";
    case LinkedFile::Kind::JPEG: return "jpeg";
    case LinkedFile::Kind::Other: return "other";
  }
  return "other";
}

std::optional<SmartObject> smart_object(const Layer& layer) {
  const std::string where = "layer \"" + layer.name() + "\", placed-layer data";
  for (const char* key : {"SoLd", "SoLE"})
    if (const auto* b = find_block(layer, key)) return read_placed_descriptor(*b, where);
  if (const auto* b = find_block(layer, "PlLd")) return read_placed_legacy(*b, where);
  return std::nullopt;
}

std::vector<LinkedFile> linked_files(const Document& doc, std::string* problem, bool with_bytes) {
  std::vector<LinkedFile> out;
  each_linked_item(doc, problem, [&](const ByteReader& item) {
    if (auto f = read_linked_item(item, {}, with_bytes)) out.push_back(std::move(*f));
    return false;
  });
  return out;
}

std::optional<LinkedFile> linked_file(const Document& doc, const std::string& unique_id, std::string* problem,
                                      bool with_bytes) {
  std::optional<LinkedFile> found;
  if (unique_id.empty()) return found;
  each_linked_item(doc, problem, [&](const ByteReader& item) {
    found = read_linked_item(item, unique_id, with_bytes);
    return found.has_value();
  });
  return found;
}

}  // namespace psd
