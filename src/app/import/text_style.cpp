/*
 * Translates the type data of a PSD layer into a JSON record, and such a record back into a
 * text::TypeSpec. Reading takes two passes over one TypeLayerData: extract_text_data() fills a
 * single-style summary from the first font and first run, then type_spec_from_layer() collects the
 * runs and paragraphs, which add_type_layout() writes beside the summary. Engine values of an
 * unexpected kind are tolerated and defaults stand in for them. The way back,
 * type_spec_from_json(), is strict about kinds and throws text::Error naming the member, and it
 * uses the summary's font, size and colour only when the record has no runs.
 */
#include "app/import/text_style.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/ascii.h"

namespace layova {

namespace {

using psd::Value;

// The size a record keeps when the layer's own size is absent or unreadable.
inline constexpr int kStartSize = 24;
// Above this many times the layer height a computed size is taken to be wrong (a
// transform the reader misread, a huge point size): the size falls back to 80 % of
// the height. Layers of 10 pixels or less are too small to judge.
inline constexpr int kClampMinHeight = 10;
inline constexpr int kClampFactor = 3;
inline constexpr double kClampFallback = 0.8;

// Truncates toward zero; values with no whole-number form count as unreadable.
long long truncate_whole(double x) {
  // 2^63 and below: the range of long long that doubles reach exactly.
  if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0)
    throw psd::Error("not a finite number: " + std::to_string(x));
  // The lower bound is let through because -2^63 is itself a long long, while 2^63 is one past the
  // largest; casting a value outside the range would be undefined.
  return static_cast<long long>(std::trunc(x));
}

// A value as a number: numbers and booleans as they are, texts that spell a decimal
// number (surrounding blanks allowed) as that number.
double to_number(const Value& v) {
  if (v.type() == Value::Type::Bool) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_number();
  if (v.is_string()) {
    std::string_view s = v.as_string();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string text(s);
    // strtod also reads hexadecimal, which no decimal number spells.
    bool hex = text.find_first_of("xX") != std::string::npos;
    char* end = nullptr;
    // strtod() leaves end where it stopped, so "12.5" is taken whole while "12px" is refused
    // below. It also accepts "inf" and "nan"; a font size spelled so gets past here and is stopped
    // by truncate_whole().
    double d = text.empty() || hex ? 0 : std::strtod(text.c_str(), &end);
    if (!text.empty() && !hex && end == text.c_str() + text.size()) return d;
    throw psd::Error("not a number: \"" + v.as_string() + "\"");
  }
  throw psd::Error("not a number");
}

// A colour value: a number (or boolean), nothing else.
double channel_value(const Value& v) {
  if (v.type() == Value::Type::Bool) return v.as_bool() ? 1.0 : 0.0;
  return v.as_number();
}

// The font set: ResourceDict's when it has entries, else DocumentResources'; nullptr
// when neither has any. Throws when a value on the way has the wrong kind.
const Value::List* find_font_set(const Value& engine) {
  for (const char* key : {"ResourceDict", "DocumentResources"}) {
    const Value* resources = engine.find(key);
    if (!resources) continue;
    // Called for its check alone: the result is dropped, and a value that is no dictionary ends
    // the search with an exception.
    resources->as_dict();
    const Value* font_set = resources->find("FontSet");
    if (!font_set) continue;
    const Value::List& list = font_set->as_list();
    // An empty list does not end the search, so an empty FontSet in ResourceDict still lets
    // DocumentResources supply the fonts.
    if (!list.empty()) return &list;
  }
  return nullptr;
}

// Takes the first entry of the font set as the layer's font, whatever font the runs point to. The
// values are read before the first store, so one of the wrong kind leaves the record's defaults
// untouched.
void font_step(const Value& engine, Json& record) {
  const Value::List* font_set = find_font_set(engine);
  if (!font_set) return;
  const Value& first = font_set->front();
  first.as_dict();
  std::string name = "Undefined";
  if (const Value* n = first.find("Name")) name = n->as_string();

  // "Arial-BoldMT" is stored as "Arial" with bold set; a name without a hyphen is kept whole,
  // since substr() then runs to the end. The style is looked for in the entire name, so "Semibold"
  // counts as bold too.
  record["font"] = name.substr(0, name.find('-'));
  const std::string lower = lower_ascii(name);
  if (lower.find("bold") != std::string::npos) record["bold"] = true;
  if (lower.find("italic") != std::string::npos || lower.find("oblique") != std::string::npos)
    record["italic"] = true;
}

// Size in whole pixels: points times resolution / 72, times the transform's first value. 12 points
// at 144 dpi with a scale of 1.5 give 12 * 2 * 1.5 = 36. A layer 20 pixels high keeps that, as its
// limit is 60; one 11 pixels high allows only 33, so the result is trunc(8.8) = 8.
long long font_size_px(const Value& font_size, const TypeLayerData& data, double resolution, int layer_height) {
  double pt = to_number(font_size);
  double px = pt * (resolution / 72.0);
  double scale = 1.0;
  // Throwing here, instead of assuming a scale of 1, makes the record keep its starting size.
  if (data.transform_unreadable) throw psd::Error("the type transform cannot be read");
  if (data.transform) {
    if (data.transform->empty()) throw psd::Error("the type transform has no values");
    scale = data.transform->front();
  }
  long long computed = truncate_whole(px * scale);
  if (layer_height > kClampMinHeight && computed > static_cast<long long>(kClampFactor) * layer_height)
    return truncate_whole(layer_height * kClampFallback);
  return computed;
}

// Fill colour values by count: five are (ignored, c, m, y, k), four are (1.0, r, g, b),
// three are (r, g, b), all fractions. Any other form leaves the colour alone.
void set_color(const Value& fill_color, Json& record) {
  fill_color.as_dict();
  const Value* values_entry = fill_color.find("Values");
  static const Value::List kNoValues;
  // A missing Values entry is treated as an empty list, which matches no form below and so leaves
  // the colour as it was.
  const Value::List& values = values_entry ? values_entry->as_list() : kNoValues;
  double r, g, b;
  if (values.size() == 5) {
    double c = channel_value(values[1]), m = channel_value(values[2]);
    double y = channel_value(values[3]), k = channel_value(values[4]);
    // Ink fractions become light: c = 0 and k = 0.5 give r = 255 * 1 * 0.5 = 127.5, stored as 127.
    // engine_color() rounds the same value to 128, so the summary colour and a run's colour may
    // differ by one.
    r = (255 * (1 - c)) * (1 - k);
    g = (255 * (1 - m)) * (1 - k);
    b = (255 * (1 - y)) * (1 - k);
  } else if (values.size() == 4 && values[0].is_number() && values[0].as_number() == 1.0) {
    r = channel_value(values[1]) * 255;
    g = channel_value(values[2]) * 255;
    b = channel_value(values[3]) * 255;
  } else if (values.size() == 3) {
    r = channel_value(values[0]) * 255;
    g = channel_value(values[1]) * 255;
    b = channel_value(values[2]) * 255;
  } else {
    return;
  }
  // The object is completed before it is stored, so a channel that truncate_whole() refuses cannot
  // leave a half-changed colour in the record.
  Json color = Json::object();
  color["r"] = truncate_whole(r);
  color["g"] = truncate_whole(g);
  color["b"] = truncate_whole(b);
  record["color"] = std::move(color);
}

void style_step(const Value& engine, const TypeLayerData& data, double resolution, int layer_height,
                Json& record) {
  const Value* style_run = engine.find("StyleRun");
  if (!style_run) return;
  style_run->as_dict();
  const Value* run_array = style_run->find("RunArray");
  if (!run_array || run_array->as_list().empty()) return;
  // Only the first run counts; later runs with their own sizes and colours do not.
  const Value& run = run_array->as_list().front();
  run.as_dict();
  static const Value kEmptyDict = Value::dict();
  const Value* style_sheet = run.find("StyleSheet");
  const Value* sheet_data = style_sheet ? (style_sheet->as_dict(), style_sheet->find("StyleSheetData")) : nullptr;
  // A run without sheet data is treated as having an empty one, so neither size nor colour
  // changes. The normal style sheet is not consulted here, unlike in type_spec_from_layer().
  if (!sheet_data) sheet_data = &kEmptyDict;
  sheet_data->as_dict();

  // The size is stored before the colour is read: a bad size skips the colour.
  if (const Value* font_size = sheet_data->find("FontSize"))
    record["size"] = font_size_px(*font_size, data, resolution, layer_height);
  if (const Value* fill_color = sheet_data->find("FillColor")) set_color(*fill_color, record);
}

}  // namespace

// Starts from a full set of defaults, so the record has the same members whatever the engine data
// holds. The steps below only overwrite them.
Json extract_text_data(const TypeLayerData& data, double resolution, int layer_height) {
  Json record = Json::object();
  record["text"] = data.text ? *data.text : std::string();
  record["font"] = "Undefined";
  record["size"] = kStartSize;
  record["color"] = Json{{"r", 0}, {"g", 0}, {"b", 0}};
  record["bgColor"] = nullptr;
  record["bold"] = false;
  record["italic"] = false;

  if (!data.engine_dict) return record;
  const Value& engine = *data.engine_dict;
  if (!engine.is_dict() || engine.as_dict().empty()) return record;

  // Each step gives up silently on the first value of an unexpected kind.
  try {
    font_step(engine, record);
  } catch (const std::exception&) {
  }
  // Guarded apart from the font step, so an unreadable font does not cost the size and colour. A
  // size stored before the colour failed stays in the record.
  try {
    style_step(engine, data, resolution, layer_height, record);
  } catch (const std::exception&) {
  }
  return record;
}

namespace {

// What the style extraction reads of a type layer; a transform the reader cannot
// produce counts as unreadable.
TypeLayerData read_type_layer(const psd::Layer& layer) {
  TypeLayerData data;
  // Only the transform is guarded; an exception raised while reading the text or the engine
  // dictionary reaches the caller.
  data.text = layer.text();
  data.engine_dict = layer.engine_dict();
  try {
    data.transform = layer.transform();
  } catch (const std::exception&) {
    // The flag tells an unreadable transform from an absent one: font_size_px() throws for the
    // first and uses a scale of 1 for the second.
    data.transform_unreadable = true;
  }
  return data;
}

}  // namespace

Json extract_text_data(const psd::Layer& layer, double resolution, int layer_height) {
  return extract_text_data(read_type_layer(layer), resolution, layer_height);
}

namespace {

// Engine data readers that never throw: a value of another kind gives the default.
double number_or(const Value* v, double fallback) {
  if (!v) return fallback;
  // Infinities and NaN count as unreadable too, which keeps them out of the casts and range checks
  // of the callers. A text gives the fallback even when it spells a number, unlike in to_number().
  if (v->is_number()) return std::isfinite(v->as_number()) ? v->as_number() : fallback;
  if (v->type() == Value::Type::Bool) return v->as_bool() ? 1 : 0;
  return fallback;
}

bool bool_or(const Value* v, bool fallback) {
  if (!v) return fallback;
  if (v->type() == Value::Type::Bool) return v->as_bool();
  if (v->is_number()) return v->as_number() != 0;
  return fallback;
}

// Follows the keys down nested dictionaries. A null start, a missing key or a value on the way
// that is no dictionary gives nullptr, so calls can be chained without checks between them. The
// last value found may be of any kind, which the caller still has to test.
const Value* at_path(const Value* v, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!v || !v->is_dict()) return nullptr;
    v = v->find(key);
  }
  return v;
}

// The pointer refers into the list itself, so it is good only while the engine dictionary lives
// and is unchanged.
const Value* list_item(const Value* list, size_t i) {
  if (!list || !list->is_list() || i >= list->as_list().size()) return nullptr;
  return &list->as_list()[i];
}

// A run or paragraph sheet's member, else the normal sheet's.
struct Sheet {
  const Value* own = nullptr;
  const Value* normal = nullptr;
  // A member present in the own sheet wins even when its kind is wrong: a FontSize that is no
  // number then gives the reader's default, not the normal sheet's size.
  const Value* get(const char* key) const {
    if (own && own->is_dict())
      if (const Value* v = own->find(key)) return v;
    if (normal && normal->is_dict()) return normal->find(key);
    return nullptr;
  }
};

// Engine colours: {Type, Values} with fractions, four values being alpha then RGB,
// three RGB, five (ignored, C, M, Y, K).
bool engine_color(const Value* color, uint8_t& r, uint8_t& g, uint8_t& b) {
  // The outputs are written only at the very end, so after a false return the caller's colour
  // stands as it was.
  const Value* values = at_path(color, {"Values"});
  if (!values || !values->is_list()) return false;
  std::vector<double> v;
  // An entry that is no number counts as 0 and is not dropped, because the form is chosen by the
  // count of values.
  for (const Value& x : values->as_list()) v.push_back(number_or(&x, 0));
  double rr, gg, bb;
  // The first of four values is skipped whatever it is, while set_color() demands 1.0 there.
  if (v.size() == 4) {
    rr = v[1], gg = v[2], bb = v[3];
  } else if (v.size() == 3) {
    rr = v[0], gg = v[1], bb = v[2];
  } else if (v.size() == 5) {
    rr = (1 - v[1]) * (1 - v[4]), gg = (1 - v[2]) * (1 - v[4]), bb = (1 - v[3]) * (1 - v[4]);
  } else {
    return false;
  }
  // Clamping before the scaling keeps the result within 0 to 255, so the cast cannot wrap. A
  // fraction of 0.5 gives lround(127.5) = 128.
  auto to_byte = [](double f) { return static_cast<uint8_t>(std::lround(std::clamp(f, 0.0, 1.0) * 255)); };
  r = to_byte(rr), g = to_byte(gg), b = to_byte(bb);
  return true;
}

std::vector<size_t> run_lengths(const Value* run_data) {
  std::vector<size_t> out;
  const Value* lengths = at_path(run_data, {"RunLengthArray"});
  if (!lengths || !lengths->is_list()) return out;
  for (const Value& v : lengths->as_list()) {
    double n = number_or(&v, 0);
    // An unusable length becomes 0 and keeps its place, because lengths are matched to runs by
    // index. Fractions are cut: 3.7 gives 3.
    out.push_back(n > 0 && n < 1e9 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// Styles and paragraphs differ in the names of the set, the index and the data member, but share
// this path. A missing or negative index picks entry 0; one just past the end gives nullptr, which
// Sheet accepts as having no normal sheet.
const Value* normal_sheet(const Value& engine, const char* set_key, const char* index_key, const char* data_key) {
  const Value* resources = at_path(&engine, {"ResourceDict"});
  const Value* set = at_path(resources, {set_key});
  double index = number_or(at_path(resources, {index_key}), 0);
  const Value* sheet = list_item(set, index >= 0 ? static_cast<size_t>(index) : 0);
  return at_path(sheet, {data_key});
}

// These names are the record's spelling. The table kAligns in type_spec_from_json() maps them
// back, so both have to change together.
const char* align_name(text::Align a) {
  switch (a) {
    case text::Align::Left: return "left";
    case text::Align::Right: return "right";
    case text::Align::Center: return "center";
    case text::Align::JustifyLeft: return "justify-left";
    case text::Align::JustifyRight: return "justify-right";
    case text::Align::JustifyCenter: return "justify-center";
    case text::Align::JustifyAll: return "justify-all";
  }
  return "left";
}

// type_spec_from_json() compares against these words and those of position_name(), so a changed
// spelling here would be read back as normal.
const char* caps_name(text::Run::Caps c) {
  return c == text::Run::Caps::Small ? "small" : c == text::Run::Caps::All ? "all" : "normal";
}

const char* position_name(text::Run::Position p) {
  return p == text::Run::Position::Superscript ? "superscript"
         : p == text::Run::Position::Subscript ? "subscript"
                                                 : "normal";
}

// The modes tried when a record names one: type_spec_from_json() compares the name with
// anti_alias_name() of each entry, so a mode absent from this list would be refused. The order has
// no meaning, unlike that of kModes.
constexpr text::TypeSpec::AntiAlias kAntiAliasModes[] = {
    text::TypeSpec::AntiAlias::None, text::TypeSpec::AntiAlias::Sharp, text::TypeSpec::AntiAlias::Crisp,
    text::TypeSpec::AntiAlias::Strong, text::TypeSpec::AntiAlias::Smooth};

const char* anti_alias_name(text::TypeSpec::AntiAlias a) {
  switch (a) {
    case text::TypeSpec::AntiAlias::None: return "none";
    case text::TypeSpec::AntiAlias::Sharp: return "sharp";
    case text::TypeSpec::AntiAlias::Crisp: return "crisp";
    case text::TypeSpec::AntiAlias::Strong: return "strong";
    case text::TypeSpec::AntiAlias::Smooth: return "smooth";
  }
  return "smooth";
}

}  // namespace

// Reads the engine values through the tolerant helpers above, so a damaged member costs only
// itself. Sizes and indents are copied unscaled and the transform is kept apart, whereas the
// summary's size has the resolution and scale multiplied in.
text::TypeSpec type_spec_from_layer(const TypeLayerData& data) {
  text::TypeSpec spec;
  spec.text = data.text ? *data.text : std::string();
  // Fewer than six values leave the spec's own default transform; values after the sixth are
  // ignored.
  if (data.transform && data.transform->size() >= 6)
    for (int i = 0; i < 6; ++i) spec.transform[i] = (*data.transform)[i];
  if (!data.engine_dict || !data.engine_dict->is_dict()) return spec;
  const Value& engine = *data.engine_dict;

  // Run lengths count the engine's own text, which ends with a paragraph CR.
  if (const Value* editor_text = at_path(&engine, {"Editor", "Text"}); editor_text && editor_text->is_string())
    spec.text = editor_text->as_string();

  std::vector<std::string> font_names;
  const Value* font_set = at_path(&engine, {"ResourceDict", "FontSet"});
  if (font_set && font_set->is_list())
    for (const Value& f : font_set->as_list()) {
      const Value* name = at_path(&f, {"Name"});
      // A nameless font is stored as an empty text so that later fonts keep their index, which is
      // what a run's Font refers to.
      font_names.push_back(name && name->is_string() ? name->as_string() : std::string());
    }

  const Value* normal_style = normal_sheet(engine, "StyleSheetSet", "TheNormalStyleSheet", "StyleSheetData");
  const Value* style_run = at_path(&engine, {"StyleRun"});
  std::vector<size_t> lengths = run_lengths(style_run);
  const Value* runs = at_path(style_run, {"RunArray"});
  for (size_t i = 0; runs && runs->is_list() && i < runs->as_list().size(); ++i) {
    // For a run without a sheet of its own the path yields nullptr, and the normal style then
    // supplies what it can.
    Sheet sheet{at_path(&runs->as_list()[i], {"StyleSheet", "StyleSheetData"}), normal_style};
    text::Run run;
    // A run beyond the end of RunLengthArray is kept, with length 0.
    run.length = i < lengths.size() ? lengths[i] : 0;
    // -1 stands for no font given. In that case, or with an index out of range or an empty name,
    // the run keeps the default font of text::Run.
    double font_index = number_or(sheet.get("Font"), -1);
    if (font_index >= 0 && font_index < static_cast<double>(font_names.size()) &&
        !font_names[static_cast<size_t>(font_index)].empty())
      run.font = font_names[static_cast<size_t>(font_index)];
    run.size = number_or(sheet.get("FontSize"), 12);
    engine_color(sheet.get("FillColor"), run.r, run.g, run.b);
    run.faux_bold = bool_or(sheet.get("FauxBold"), false);
    run.faux_italic = bool_or(sheet.get("FauxItalic"), false);
    run.tracking = number_or(sheet.get("Tracking"), 0);
    // This AutoLeading is a switch, while the paragraph's member of the same name below is a
    // number that defaults to 1.2.
    run.auto_leading = bool_or(sheet.get("AutoLeading"), true);
    run.leading = number_or(sheet.get("Leading"), 0);
    run.baseline_shift = number_or(sheet.get("BaselineShift"), 0);
    // Numbers other than 1 and 2 give normal; the position below is chosen by the same pattern.
    int caps = static_cast<int>(number_or(sheet.get("FontCaps"), 0));
    run.caps = caps == 1 ? text::Run::Caps::Small : caps == 2 ? text::Run::Caps::All : text::Run::Caps::Normal;
    int position = static_cast<int>(number_or(sheet.get("FontBaseline"), 0));
    run.position = position == 1   ? text::Run::Position::Superscript
                   : position == 2 ? text::Run::Position::Subscript
                                   : text::Run::Position::Normal;
    run.underline = bool_or(sheet.get("Underline"), false);
    run.strikethrough = bool_or(sheet.get("Strikethrough"), false);
    run.horizontal_scale = number_or(sheet.get("HorizontalScale"), 1);
    run.vertical_scale = number_or(sheet.get("VerticalScale"), 1);
    spec.runs.push_back(std::move(run));
  }

  // Paragraphs are read as the runs were: own sheet first, then the normal one, with lengths
  // matched by index.
  const Value* normal_para = normal_sheet(engine, "ParagraphSheetSet", "TheNormalParagraphSheet", "Properties");
  const Value* para_run = at_path(&engine, {"ParagraphRun"});
  lengths = run_lengths(para_run);
  const Value* paras = at_path(para_run, {"RunArray"});
  for (size_t i = 0; paras && paras->is_list() && i < paras->as_list().size(); ++i) {
    Sheet sheet{at_path(&paras->as_list()[i], {"ParagraphSheet", "Properties"}), normal_para};
    text::Paragraph para;
    para.length = i < lengths.size() ? lengths[i] : 0;
    int justification = static_cast<int>(number_or(sheet.get("Justification"), 0));
    // The cast relies on text::Align numbering its members 0 to 6 as the engine does; a number
    // outside that range gives Left.
    para.align = justification >= 0 && justification <= 6 ? static_cast<text::Align>(justification) : text::Align::Left;
    para.first_line_indent = number_or(sheet.get("FirstLineIndent"), 0);
    para.start_indent = number_or(sheet.get("StartIndent"), 0);
    para.end_indent = number_or(sheet.get("EndIndent"), 0);
    para.space_before = number_or(sheet.get("SpaceBefore"), 0);
    para.space_after = number_or(sheet.get("SpaceAfter"), 0);
    para.auto_leading = number_or(sheet.get("AutoLeading"), 1.2);
    spec.paragraphs.push_back(para);
  }

  // Paragraph text: the first shape's box, in the text's own space.
  const Value* shape = list_item(at_path(&engine, {"Rendered", "Shapes", "Children"}), 0);
  const Value* cookie = at_path(shape, {"Cookie", "Photoshop"});
  // Without a ShapeType of 1 and exactly four bounds the box is not set here, and
  // add_type_layout() writes an unset box as null. The bounds are taken in the order left, top,
  // right, bottom.
  if (number_or(at_path(cookie, {"ShapeType"}), 0) == 1) {
    const Value* bounds = at_path(cookie, {"BoxBounds"});
    if (bounds && bounds->is_list() && bounds->as_list().size() == 4) {
      const auto& b = bounds->as_list();
      spec.box = text::Box{number_or(&b[0], 0), number_or(&b[1], 0), number_or(&b[2], 0), number_or(&b[3], 0)};
    }
  }
  // The engine's AntiAlias: 0 none, 1 crisp, 2 strong, 3 smooth, 4 sharp.
  using AntiAlias = text::TypeSpec::AntiAlias;
  // The position in this table is the engine's number, so the entries cannot be reordered.
  static const AntiAlias kModes[] = {AntiAlias::None, AntiAlias::Crisp, AntiAlias::Strong, AntiAlias::Smooth,
                                     AntiAlias::Sharp};
  double mode = number_or(at_path(&engine, {"AntiAlias"}), 3);
  // The range is checked before the cast: 2.7 picks entry 2, strong, while 4.5 or -1 gives smooth.
  // A missing member counts as 3, which is smooth as well.
  spec.antialias = mode >= 0 && mode <= 4 ? kModes[static_cast<int>(mode)] : AntiAlias::Smooth;
  return spec;
}

// Writes the spec, except for its text, under the names that type_spec_from_json() reads back. Of
// the members stored here, only missingFonts is not read back.
void add_type_layout(Json& record, const text::TypeSpec& spec) {
  Json runs = Json::array();
  std::vector<std::string> missing;
  for (const text::Run& r : spec.runs) {
    Json run = Json::object();
    run["length"] = r.length;
    run["font"] = r.font;
    run["size"] = r.size;
    run["color"] = Json{{"r", r.r}, {"g", r.g}, {"b", r.b}};
    run["fauxBold"] = r.faux_bold;
    run["fauxItalic"] = r.faux_italic;
    run["tracking"] = r.tracking;
    run["autoLeading"] = r.auto_leading;
    run["leading"] = r.leading;
    run["baselineShift"] = r.baseline_shift;
    run["caps"] = caps_name(r.caps);
    run["position"] = position_name(r.position);
    run["underline"] = r.underline;
    run["strikethrough"] = r.strikethrough;
    run["horizontalScale"] = r.horizontal_scale;
    run["verticalScale"] = r.vertical_scale;
    runs.push_back(std::move(run));
    // The list holds each absent font once, in order of first use. Only absent fonts are
    // remembered, so a font that was found is looked up again for the next run that uses it.
    if (std::find(missing.begin(), missing.end(), r.font) == missing.end()) {
      // A lookup that throws text::Error counts as a missing font, so one bad name does not stop
      // the whole record.
      try {
        if (text::find_font(r.font).missing) missing.push_back(r.font);
      } catch (const text::Error&) {
        missing.push_back(r.font);
      }
    }
  }
  Json paragraphs = Json::array();
  for (const text::Paragraph& p : spec.paragraphs) {
    paragraphs.push_back(Json{{"length", p.length},
                              {"align", align_name(p.align)},
                              {"firstLineIndent", p.first_line_indent},
                              {"startIndent", p.start_indent},
                              {"endIndent", p.end_indent},
                              {"spaceBefore", p.space_before},
                              {"spaceAfter", p.space_after},
                              {"autoLeading", p.auto_leading}});
  }
  record["runs"] = std::move(runs);
  record["paragraphs"] = std::move(paragraphs);
  record["transform"] = spec.transform;
  if (spec.box)
    record["box"] = Json{{"left", spec.box->left}, {"top", spec.box->top}, {"right", spec.box->right}, {"bottom", spec.box->bottom}};
  else
    record["box"] = nullptr;
  record["antiAlias"] = anti_alias_name(spec.antialias);
  record["missingFonts"] = missing;
}

namespace {

// Being [[noreturn]], it lets the readers below use the iterator right after a failed check has
// been dealt with, without an else branch.
[[noreturn]] void bad_member(const std::string& where, const char* expected) {
  throw text::Error(where + ": " + expected + " is expected");
}

// Absent and null both mean the fallback, but a value of the wrong kind is an error and not a
// default. The other readers below follow the same rule.
double json_number(const Json& obj, const char* key, double fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_number()) bad_member(where + "." + key, "a number");
  double d = it->get<double>();
  if (!std::isfinite(d)) bad_member(where + "." + key, "a finite number");
  return d;
}

bool json_bool(const Json& obj, const char* key, bool fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) bad_member(where + "." + key, "true or false");
  return it->get<bool>();
}

std::string json_string(const Json& obj, const char* key, const std::string& fallback, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) bad_member(where + "." + key, "a text");
  return it->get<std::string>();
}

size_t json_length(const Json& obj, const std::string& where) {
  double n = json_number(obj, "length", 0, where);
  // Checked before the cast, as converting a negative or far too large double to size_t is
  // undefined. A fraction is cut: 2.9 gives 2.
  if (n < 0 || n > 1e9) bad_member(where + ".length", "a length from 0 to 10^9");
  return static_cast<size_t>(n);
}

void json_color(const Json& obj, const std::string& where, uint8_t& r, uint8_t& g, uint8_t& b) {
  auto it = obj.find("color");
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_object()) bad_member(where + ".color", "an object with r, g and b");
  auto channel = [&](const char* key, uint8_t current) {
    // A channel left out keeps its current value, so a colour holding only g changes green alone.
    // Given values are clamped and rounded: 300 becomes 255 and 99.5 becomes 100.
    double v = json_number(*it, key, current, where + ".color");
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  };
  r = channel("r", r), g = channel("g", g), b = channel("b", b);
}

const Json* json_array(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // No dot is added here, unlike in the readers above, so callers put it at the end of where:
  // "text." and "runs" make "text.runs".
  if (!it->is_array()) bad_member(where + key, "an array");
  return &*it;
}

}  // namespace

// Throws at the first member it cannot accept, so a partly filled spec is not returned. left and
// top matter only for a record without a transform.
text::TypeSpec type_spec_from_json(const Json& record, int left, int top) {
  if (!record.is_object()) throw text::Error("text: an object is expected");
  text::TypeSpec spec;
  // The exchange of line ends below is one character for one, so it does not shift the run and
  // paragraph lengths.
  spec.text = json_string(record, "text", "", "text");
  // The page's text area writes "\n" between paragraphs; the engine's text, "\r".
  for (char& c : spec.text)
    if (c == '\n') c = '\r';

  // An empty array is treated like a missing one, so spec.runs has at least one entry after this
  // block. The default transform further down depends on that when it takes the first run's size.
  if (const Json* runs = json_array(record, "runs", "text."); runs && !runs->empty()) {
    for (size_t i = 0; i < runs->size(); ++i) {
      const Json& j = (*runs)[i];
      std::string where = "runs[" + std::to_string(i) + "]";
      if (!j.is_object()) bad_member(where, "an object");
      text::Run r;
      r.length = json_length(j, where);
      // The run's present value is passed as the fallback, so a font, size or colour left out
      // keeps the default of text::Run.
      r.font = json_string(j, "font", r.font, where);
      r.size = json_number(j, "size", r.size, where);
      if (r.size <= 0) bad_member(where + ".size", "a size above 0");
      json_color(j, where, r.r, r.g, r.b);
      r.faux_bold = json_bool(j, "fauxBold", false, where);
      r.faux_italic = json_bool(j, "fauxItalic", false, where);
      r.tracking = json_number(j, "tracking", 0, where);
      r.auto_leading = json_bool(j, "autoLeading", true, where);
      r.leading = json_number(j, "leading", 0, where);
      r.baseline_shift = json_number(j, "baselineShift", 0, where);
      std::string caps = json_string(j, "caps", "normal", where);
      // An unknown word is read as normal and not refused. Position and align are as lenient,
      // while an unknown antiAlias name throws.
      r.caps = caps == "small" ? text::Run::Caps::Small : caps == "all" ? text::Run::Caps::All : text::Run::Caps::Normal;
      std::string position = json_string(j, "position", "normal", where);
      r.position = position == "superscript" ? text::Run::Position::Superscript
                   : position == "subscript" ? text::Run::Position::Subscript
                                             : text::Run::Position::Normal;
      r.underline = json_bool(j, "underline", false, where);
      r.strikethrough = json_bool(j, "strikethrough", false, where);
      r.horizontal_scale = json_number(j, "horizontalScale", 1, where);
      r.vertical_scale = json_number(j, "verticalScale", 1, where);
      spec.runs.push_back(std::move(r));
    }
  } else {
    // One run from the record's own members (an OCR word, a record without runs).
    text::Run r;
    std::string font = json_string(record, "font", "ArialMT", "text");
    // The flags become a name ending only when the name has no hyphen: "Arial" with both gives
    // "Arial-BoldItalic", while "Arial-Black" is taken as it is.
    bool bold = json_bool(record, "bold", false, "text"), italic = json_bool(record, "italic", false, "text");
    if (font.find('-') == std::string::npos && (bold || italic))
      font += bold && italic ? "-BoldItalic" : bold ? "-Bold" : "-Italic";
    r.font = font;
    // The fallback equals kStartSize, the size extract_text_data() starts from.
    r.size = json_number(record, "size", 24, "text");
    if (r.size <= 0) bad_member("text.size", "a size above 0");
    json_color(record, "text", r.r, r.g, r.b);
    spec.runs.push_back(std::move(r));
  }

  // Unlike runs, an empty paragraphs array is accepted as it is, and the record's own align is
  // then not looked at.
  if (const Json* paras = json_array(record, "paragraphs", "text.")) {
    for (size_t i = 0; i < paras->size(); ++i) {
      const Json& j = (*paras)[i];
      std::string where = "paragraphs[" + std::to_string(i) + "]";
      if (!j.is_object()) bad_member(where, "an object");
      text::Paragraph p;
      p.length = json_length(j, where);
      std::string align = json_string(j, "align", "left", where);
      static const std::pair<const char*, text::Align> kAligns[] = {
          {"left", text::Align::Left},
          {"right", text::Align::Right},
          {"center", text::Align::Center},
          {"justify-left", text::Align::JustifyLeft},
          {"justify-right", text::Align::JustifyRight},
          {"justify-center", text::Align::JustifyCenter},
          {"justify-all", text::Align::JustifyAll}};
      // A word that matches no entry leaves the default alignment of text::Paragraph.
      for (const auto& [name, value] : kAligns)
        if (align == name) p.align = value;
      p.first_line_indent = json_number(j, "firstLineIndent", 0, where);
      p.start_indent = json_number(j, "startIndent", 0, where);
      p.end_indent = json_number(j, "endIndent", 0, where);
      p.space_before = json_number(j, "spaceBefore", 0, where);
      p.space_after = json_number(j, "spaceAfter", 0, where);
      p.auto_leading = json_number(j, "autoLeading", 1.2, where);
      spec.paragraphs.push_back(p);
    }
  } else if (record.contains("align") && record["align"].is_string()) {
    text::Paragraph p;
    std::string align = record["align"].get<std::string>();
    // This short form knows only right, center and left; the justified names of the paragraphs
    // array give left here.
    p.align = align == "right" ? text::Align::Right : align == "center" ? text::Align::Center : text::Align::Left;
    spec.paragraphs.push_back(p);
  }

  // A given transform must have all six values. Without one the text is neither rotated nor
  // scaled: for left 10, top 20 and a first run of size 24, the origin is (10, 20 + 24 * 0.8) =
  // (10, 39.2).
  if (const Json* t = json_array(record, "transform", "text.")) {
    if (t->size() != 6) bad_member("text.transform", "an array of six numbers");
    for (size_t i = 0; i < 6; ++i) {
      if (!(*t)[i].is_number()) bad_member("text.transform[" + std::to_string(i) + "]", "a number");
      spec.transform[i] = (*t)[i].get<double>();
    }
  } else {
    // Point text whose first line's top is at (left, top): its baseline lies about
    // an ascent lower.
    spec.transform = {1, 0, 0, 1, static_cast<double>(left), top + spec.runs.front().size * 0.8};
  }

  if (auto it = record.find("box"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) bad_member("text.box", "an object with left, top, right and bottom");
    // A side left out or null counts as 0, so a box object always gives the spec a box unless a
    // side has the wrong kind.
    spec.box = text::Box{json_number(*it, "left", 0, "text.box"), json_number(*it, "top", 0, "text.box"),
                         json_number(*it, "right", 0, "text.box"), json_number(*it, "bottom", 0, "text.box")};
  }
  // A mode's name, or (as older records hold it) true for smooth and false for none.
  if (auto it = record.find("antiAlias"); it != record.end() && !it->is_null()) {
    if (it->is_boolean()) {
      spec.antialias = it->get<bool>() ? text::TypeSpec::AntiAlias::Smooth : text::TypeSpec::AntiAlias::None;
    } else {
      // A number or an unknown name leaves this false and ends in the error; an absent or null
      // member does not get here and keeps the spec's default.
      bool known = false;
      if (it->is_string())
        for (auto mode : kAntiAliasModes)
          if (it->get<std::string>() == anti_alias_name(mode)) spec.antialias = mode, known = true;
      if (!known) bad_member("text.antiAlias", "\"none\", \"sharp\", \"crisp\", \"strong\", \"smooth\" or a boolean");
    }
  }
  return spec;
}

// One TypeLayerData feeds both passes, so summary and layout describe the same reading of the
// layer. The resolution and layer height affect only the summary's size; the runs keep theirs
// unscaled.
Json extract_type_record(const psd::Layer& layer, double resolution, int layer_height) {
  TypeLayerData data = read_type_layer(layer);
  Json record = extract_text_data(data, resolution, layer_height);
  add_type_layout(record, type_spec_from_layer(data));
  // An effects block too large to carry is left out: the layer as imported keeps its
  // effects, a new rendering of its words does not.
  record["effects"] = nullptr;
  // Only psd::Error is swallowed, which leaves the null set above; other exceptions reach the
  // caller.
  try {
    if (std::optional<std::vector<uint8_t>> fx = layer.effects_data())
      record["effects"] = base64_encode(fx->data(), fx->size());
  } catch (const psd::Error&) {
  }
  return record;
}

}  // namespace layova
