// Adjustment layers, artboards and group blend modes, read from a layer record's
// tagged blocks. Each adjustment block becomes a dictionary of plain numbers, lists
// and booleans (the kind's settings in the units Photoshop shows them), so that a
// caller can hand it on without knowing the byte layout.
#include <algorithm>
#include <cmath>

#include "psd/descriptor.h"
#include "psd/fill.h"
#include "psd/internal.h"

namespace psd {

using detail::ByteReader;

namespace {

// Photoshop keeps at most this many points on one curve (the dialog allows 16).
constexpr int kMaxCurvePoints = 64;
// Gradient maps hold at most a few dozen stops; more is damage.
constexpr int kMaxGradientStops = 256;

Value number_list(std::initializer_list<double> v) {
  Value::List out;
  for (double d : v) out.emplace_back(d);
  return Value::list(std::move(out));
}

// A colour record of the older blocks: colour space then four 16-bit components.
// RGB, HSB, CMYK, Lab and grey become RGB 0..255; other spaces read as black.
Value color_record(ByteReader& r) {
  const uint16_t space = r.u16();
  const double c[4] = {double(r.u16()), double(r.u16()), double(r.u16()), double(r.u16())};
  double rgb[3] = {0, 0, 0};
  switch (space) {
    case 0:  // RGB
      for (int i = 0; i < 3; ++i) rgb[i] = c[i] / 257.0;
      break;
    case 1: {  // HSB: hue 0..65535 for 0..360 degrees
      const double h = c[0] / 65536.0 * 6, s = c[1] / 65535.0, v = c[2] / 65535.0;
      const int i = int(std::floor(h)) % 6;
      const double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
      const double table[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
      for (int k = 0; k < 3; ++k) rgb[k] = table[i][k] * 255;
      break;
    }
    case 2:  // CMYK, 65535 = no ink
      for (int i = 0; i < 3; ++i) rgb[i] = c[i] / 65535.0 * c[3] / 65535.0 * 255;
      break;
    case 7: {  // Lab: L 0..10000, a and b signed, -12800..12700
      const detail::Rgb8 c8 = detail::lab_color(c[0] / 100.0, int16_t(uint16_t(c[1])) / 100.0, int16_t(uint16_t(c[2])) / 100.0);
      rgb[0] = c8.r, rgb[1] = c8.g, rgb[2] = c8.b;
      break;
    }
    case 8:  // grey: 0..10000, 10000 = black
      for (int i = 0; i < 3; ++i) rgb[i] = (1 - c[0] / 10000.0) * 255;
      break;
    default:
      break;
  }
  return Value::dict({{"r", std::round(rgb[0])}, {"g", std::round(rgb[1])}, {"b", std::round(rgb[2])}});
}

// An RGBC colour descriptor ({"Rd  ", "Grn ", "Bl  "}) as {r, g, b}.
Value color_descriptor(const Value* v) {
  auto part = [&](const char* key) { return v ? std::round(detail::descriptor_number(v->find(key), 0)) : 0.0; };
  return Value::dict({{"r", part("Rd  ")}, {"g", part("Grn ")}, {"b", part("Bl  ")}});
}

// The versioned descriptor many newer blocks hold: a 32-bit version (16) first.
Value versioned_descriptor(ByteReader& r) {
  const uint32_t version = r.u32();
  if (version != 16) r.fail("descriptor version " + std::to_string(version) + ", expected 16", ErrorCode::Unsupported);
  return detail::parse_descriptor(r);
}

double dnum(const Value& d, const char* key, double fallback = 0) {
  return detail::descriptor_number(d.find(key), fallback);
}

bool dbool(const Value& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->type() == Value::Type::Bool && v->as_bool();
}

// 'levl': version, then 29 records (composite, then one per channel); the first four
// cover RGB documents (composite, red, green, blue), the first five CMYK ones
// (composite, cyan, magenta, yellow, black).
Value levels(ByteReader& r, int records_used) {
  r.u16();  // version 2
  Value::List records;
  for (int i = 0; i < records_used && (i == 0 || r.remaining() >= 10); ++i) {
    const double in_black = r.u16(), in_white = r.u16(), out_black = r.u16(), out_white = r.u16(), gamma = r.u16();
    records.push_back(Value::dict({{"inBlack", in_black}, {"inWhite", in_white}, {"outBlack", out_black},
                                   {"outWhite", out_white}, {"gamma", gamma / 100.0}}));
  }
  return Value::dict({{"channels", Value::list(std::move(records))}});
}

Value curve_points(ByteReader& r) {
  const int count = r.u16();
  if (count > kMaxCurvePoints) r.fail("a curve of " + std::to_string(count) + " points", ErrorCode::TooLarge);
  Value::List points;
  for (int i = 0; i < count; ++i) {
    const double out = r.u16();
    const double in = r.u16();
    points.push_back(number_list({in, out}));
  }
  return Value::list(std::move(points));
}

// 'curv': a filler byte, version, a bitmap of the channels that have a curve (bit 0
// the composite), each curve's points as (output, input); then, when present, the
// 'Crv ' part listing curves by channel index, which is read in preference.
Value curves(ByteReader& r) {
  r.u8();
  r.u16();
  const uint32_t bitmap = r.u32();
  Value::List list;
  for (int ch = 0; ch < 32; ++ch) {
    if (!(bitmap & (1u << ch))) continue;
    Value points = curve_points(r);
    if (ch < 5) list.push_back(Value::dict({{"channel", ch}, {"points", std::move(points)}}));
  }
  if (r.remaining() >= 10 && r.key4() == "Crv ") {
    r.u16();  // version 4
    const uint32_t count = r.u32();
    Value::List extra;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
      const int ch = r.u16();
      Value points = curve_points(r);
      if (ch < 5) extra.push_back(Value::dict({{"channel", ch}, {"points", std::move(points)}}));
    }
    list = std::move(extra);
  }
  return Value::dict({{"curves", Value::list(std::move(list))}});
}

// 'hue2': version, colorize flag, the colorize setting, the master setting, then six
// ranges (reds .. magentas), each four range values and its own setting.
Value hue_saturation(ByteReader& r) {
  r.u16();
  const bool colorize = r.u8() != 0;
  r.u8();
  auto hsl = [&] {
    const double h = r.i16(), s = r.i16(), l = r.i16();
    return Value::dict({{"hue", h}, {"saturation", s}, {"lightness", l}});
  };
  Value colorization = hsl();
  Value master = hsl();
  Value::List ranges;
  for (int i = 0; i < 6 && r.remaining() >= 14; ++i) {
    const double a = r.i16(), b = r.i16(), c = r.i16(), d = r.i16();
    Value setting = hsl();
    setting.set("range", number_list({a, b, c, d}));
    ranges.push_back(std::move(setting));
  }
  return Value::dict({{"colorize", colorize}, {"colorization", std::move(colorization)},
                      {"master", std::move(master)}, {"ranges", Value::list(std::move(ranges))}});
}

// 'blnc': shadows, midtones, highlights, each cyan-red, magenta-green, yellow-blue
// (-100..100), then the preserve-luminosity flag.
Value color_balance(ByteReader& r) {
  Value out = Value::dict();
  for (const char* tone : {"shadows", "midtones", "highlights"}) {
    const double a = r.i16(), b = r.i16(), c = r.i16();
    out.set(tone, number_list({a, b, c}));
  }
  out.set("preserveLuminosity", r.remaining() >= 1 && r.u8() != 0);
  return out;
}

// 'phfl': version 2 with a colour record, or version 3 with an XYZ colour; then the
// density in percent and the preserve-luminosity flag.
Value photo_filter(ByteReader& r) {
  const uint16_t version = r.u16();
  Value color;
  if (version == 3) {
    // XYZ as 32-bit fixed point scaled by 100 (D65 white near 95, 100, 109).
    const double x = r.i32() / 100.0 / 100.0, y = r.i32() / 100.0 / 100.0, z = r.i32() / 100.0 / 100.0;
    double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                     0.0557 * x - 0.2040 * y + 1.0570 * z};
    double rgb[3];
    for (int i = 0; i < 3; ++i) {
      rgb[i] = std::round(255 * detail::srgb_encode(lin[i]));
    }
    color = Value::dict({{"r", rgb[0]}, {"g", rgb[1]}, {"b", rgb[2]}});
  } else {
    color = color_record(r);
  }
  const double density = r.u32();
  const bool preserve = r.remaining() >= 1 && r.u8() != 0;
  return Value::dict({{"color", std::move(color)}, {"density", density}, {"preserveLuminosity", preserve}});
}

// 'mixr': version, monochrome flag, then per output channel (red, green, blue, and
// grey for monochrome) the red, green, blue and an unused source in percent and a
// constant.
Value channel_mixer(ByteReader& r) {
  r.u16();
  const bool mono = r.u16() != 0;
  Value out = Value::dict({{"monochrome", mono}});
  for (const char* ch : {"red", "green", "blue", "gray"}) {
    if (r.remaining() < 10) break;
    const double red = r.i16(), green = r.i16(), blue = r.i16();
    r.i16();
    const double constant = r.i16();
    out.set(ch, number_list({red, green, blue, constant}));
  }
  return out;
}

// 'selc': version, method (0 relative, 1 absolute), then ten records of cyan,
// magenta, yellow and black in percent; the first record is unused.
Value selective_color(ByteReader& r) {
  r.u16();
  const bool absolute = r.u16() == 1;
  r.skip(8);
  Value out = Value::dict({{"absolute", absolute}});
  for (const char* name : {"reds", "yellows", "greens", "cyans", "blues", "magentas", "whites", "neutrals", "blacks"}) {
    const double c = r.i16(), m = r.i16(), y = r.i16(), k = r.i16();
    out.set(name, number_list({c, m, y, k}));
  }
  return out;
}

// 'grdm': version, reverse and dither flags, the gradient's name, colour stops
// (location 0..4096, midpoint 0..100, colour) and transparency stops (location,
// midpoint, opacity 0..255).
Value gradient_map(ByteReader& r) {
  r.u16();
  const bool reverse = r.u8() != 0;
  const bool dither = r.u8() != 0;
  const uint32_t name_units = r.u32();
  r.skip(uint64_t(name_units) * 2);
  const int stops = r.u16();
  if (stops > kMaxGradientStops) r.fail(std::to_string(stops) + " colour stops", ErrorCode::TooLarge);
  Value::List colors;
  for (int i = 0; i < stops; ++i) {
    const double location = r.u32() / 4096.0, midpoint = r.u32() / 100.0;
    Value color = color_record(r);
    r.u16();
    colors.push_back(Value::dict({{"location", location}, {"midpoint", midpoint}, {"color", std::move(color)}}));
  }
  const int alphas = r.u16();
  if (alphas > kMaxGradientStops) r.fail(std::to_string(alphas) + " transparency stops", ErrorCode::TooLarge);
  Value::List opacity;
  for (int i = 0; i < alphas; ++i) {
    const double location = r.u32() / 4096.0, midpoint = r.u32() / 100.0, value = r.u16() / 255.0;
    opacity.push_back(Value::dict({{"location", location}, {"midpoint", midpoint}, {"opacity", value}}));
  }
  return Value::dict({{"reverse", reverse}, {"dither", dither}, {"stops", Value::list(std::move(colors))},
                      {"opacityStops", Value::list(std::move(opacity))}});
}

// 'clrL': a version, then the versioned descriptor naming the table and, for 3D LUT
// files, the file's text ('LUT3DFileData'). The table travels as text when it is a
// .cube file, which the page can apply.
Value color_lookup(ByteReader& r) {
  r.u16();
  Value d = versioned_descriptor(r);
  Value out = Value::dict();
  const Value* name = d.find("LUT3DFileName");
  if (!name) name = d.find("profile");
  out.set("name", name && name->is_string() && name->as_string().size() < 512 ? name->as_string() : "");
  out.set("format", detail::descriptor_enum(d.find("LUTFormat")));
  const Value* data = d.find("LUT3DFileData");
  if (data && data->is_string() && data->as_string().find("LUT_3D_SIZE") != std::string::npos)
    out.set("cube", data->as_string());
  return out;
}

// 'brit' holds the legacy values; newer files keep the settings in the 'CgEd'
// descriptor, with a flag for the legacy formula.
Value brightness_contrast(const detail::LayerRecord& rec) {
  if (const auto* b = rec.block("CgEd")) {
    ByteReader r(b->data(), b->size(), "CgEd");
    Value d = versioned_descriptor(r);
    return Value::dict({{"brightness", dnum(d, "Brgh")}, {"contrast", dnum(d, "Cntr")},
                        {"legacy", dbool(d, "useLegacy")}});
  }
  const auto* b = rec.block("brit");
  ByteReader r(b->data(), b->size(), "brit");
  const double brightness = r.i16(), contrast = r.i16();
  return Value::dict({{"brightness", brightness}, {"contrast", contrast}, {"legacy", true}});
}

struct Kind {
  const char* key;
  const char* name;
};

// Block keys of the adjustments, and the kind names a caller sees.
constexpr Kind kKinds[] = {
    {"brit", "brightnessContrast"}, {"levl", "levels"},        {"curv", "curves"},
    {"expA", "exposure"},           {"vibA", "vibrance"},      {"hue2", "hueSaturation"},
    {"hue ", "hueSaturation"},      {"blnc", "colorBalance"},  {"blwh", "blackWhite"},
    {"phfl", "photoFilter"},        {"mixr", "channelMixer"},  {"clrL", "colorLookup"},
    {"nvrt", "invert"},             {"post", "posterize"},     {"thrs", "threshold"},
    {"grdm", "gradientMap"},        {"selc", "selectiveColor"},
};

Value settings(const std::string& key, ByteReader& r, const detail::LayerRecord& rec) {
  if (key == "brit") return brightness_contrast(rec);
  if (key == "levl") return levels(r, rec.doc->mode == ColorMode::CMYK ? 5 : 4);
  if (key == "curv") return curves(r);
  if (key == "expA") {
    r.u16();
    const double exposure = r.f32(), offset = r.f32(), gamma = r.f32();
    return Value::dict({{"exposure", exposure}, {"offset", offset}, {"gamma", gamma}});
  }
  if (key == "vibA") {
    Value d = versioned_descriptor(r);
    return Value::dict({{"vibrance", dnum(d, "vibrance")}, {"saturation", dnum(d, "Strt")}});
  }
  if (key == "hue2" || key == "hue ") return hue_saturation(r);
  if (key == "blnc") return color_balance(r);
  if (key == "blwh") {
    Value d = versioned_descriptor(r);
    Value out = Value::dict();
    for (const auto& [k, name] : {std::pair{"Rd  ", "red"}, {"Yllw", "yellow"}, {"Grn ", "green"},
                                  {"Cyn ", "cyan"}, {"Bl  ", "blue"}, {"Mgnt", "magenta"}})
      out.set(name, dnum(d, k));
    out.set("tint", dbool(d, "useTint"));
    out.set("tintColor", color_descriptor(d.find("tintColor")));
    return out;
  }
  if (key == "phfl") return photo_filter(r);
  if (key == "mixr") return channel_mixer(r);
  if (key == "clrL") return color_lookup(r);
  if (key == "nvrt") return Value::dict();
  if (key == "post") return Value::dict({{"levels", double(r.u16())}});
  if (key == "thrs") return Value::dict({{"level", double(r.u16())}});
  if (key == "grdm") return gradient_map(r);
  return selective_color(r);
}

}  // namespace

std::optional<Adjustment> Layer::adjustment() const {
  const detail::LayerRecord& rec = impl_->rec;
  if (rec.section != detail::Section::None) return std::nullopt;
  for (const Kind& k : kKinds) {
    const auto* b = rec.block(k.key);
    if (!b) continue;
    ByteReader r(b->data(), b->size(), rec.where() + " '" + k.key + "'");
    Adjustment a;
    a.kind = k.name;
    a.params = settings(k.key, r, rec);
    return a;
  }
  return std::nullopt;
}

// 'artb' (or 'artd', 'abdd'): a versioned descriptor with the rectangle
// ('artboardRect'), the background type (1 white, 2 black, 3 transparent, 4 the
// colour 'Clr ').
std::optional<Artboard> Layer::artboard() const {
  const detail::LayerRecord& rec = impl_->rec;
  if (rec.kind != "group") return std::nullopt;
  const std::vector<uint8_t>* b = nullptr;
  for (const char* key : {"artb", "artd", "abdd"})
    if (!b) b = rec.block(key);
  if (!b) return std::nullopt;
  ByteReader r(b->data(), b->size(), rec.where() + " artboard");
  Value d = versioned_descriptor(r);
  Artboard a;
  if (const Value* rect = d.find("artboardRect")) {
    a.left = int(std::lround(dnum(*rect, "Left")));
    a.top = int(std::lround(dnum(*rect, "Top ")));
    a.right = int(std::lround(dnum(*rect, "Rght")));
    a.bottom = int(std::lround(dnum(*rect, "Btom")));
  }
  const int type = int(dnum(d, "artboardBackgroundType", 1));
  a.background = type != 3;
  Value c = type == 2 ? Value::dict({{"r", 0}, {"g", 0}, {"b", 0}})
            : type == 4 ? color_descriptor(d.find("Clr "))
                        : Value::dict({{"r", 255}, {"g", 255}, {"b", 255}});
  a.r = uint8_t(std::clamp(c.find("r")->as_number(), 0.0, 255.0));
  a.g = uint8_t(std::clamp(c.find("g")->as_number(), 0.0, 255.0));
  a.b = uint8_t(std::clamp(c.find("b")->as_number(), 0.0, 255.0));
  return a;
}

// A group's section divider ('lsct'/'lsdk': type, then '8BIM' and the blend key when
// 12 bytes or more) holds its blend mode; the record's own key is often "norm" there.
std::string Layer::group_blend_mode() const {
  const detail::LayerRecord& rec = impl_->rec;
  const auto* sect = rec.block("lsct");
  if (!sect) sect = rec.block("lsdk");
  if (sect && sect->size() >= 12 && std::equal(sect->begin() + 4, sect->begin() + 8, "8BIM"))
    return std::string(sect->begin() + 8, sect->begin() + 12);
  return rec.blend_mode;
}

}  // namespace psd
