// Type tool object ('TySh'): version, transform, text descriptor (with the engine
// data), warp descriptor, bounds. Only the first three parts are needed here.
#include "psd/type_tool.h"

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/engine_data.h"

namespace psd::detail {

namespace {

// One dictionary that reaches both levels of the engine data: its top level
// (ResourceDict, DocumentResources, EngineDict) and EngineDict's members
// (StyleRun, ParagraphRun, Editor, ...). Top-level members win on a name clash.
Value flatten_engine_data(Value top) {
  if (!top.is_dict()) return top;
  const Value* inner = top.find("EngineDict");
  if (!inner || !inner->is_dict()) return top;
  Value::Dict extra;
  for (const auto& [key, v] : inner->as_dict())
    if (!top.find(key)) extra.emplace_back(key, v);
  for (auto& item : extra) top.as_dict().push_back(std::move(item));
  return top;
}

}  // namespace

TypeToolData parse_type_tool(const uint8_t* data, size_t size) {
  ByteReader r(data, size, "TySh");
  TypeToolData out;
  uint16_t version = r.u16();
  if (version != 1) r.fail("unsupported type tool version " + std::to_string(version), ErrorCode::Unsupported);
  out.transform.reserve(6);
  for (int i = 0; i < 6; ++i) out.transform.push_back(r.f64());
  uint16_t text_version = r.u16();
  if (text_version != 50) r.fail("unsupported text version " + std::to_string(text_version), ErrorCode::Unsupported);
  r.u32();  // descriptor version (16)
  ByteReader text_reader(r.cursor(), r.remaining(), "TySh: text descriptor");
  out.text_descriptor = parse_descriptor(text_reader);

  if (const Value* txt = out.text_descriptor.find("Txt "); txt && txt->is_string()) out.text = txt->as_string();
  if (const Value* engine = out.text_descriptor.find("EngineData"); engine && engine->is_string()) {
    const std::string& bytes = engine->as_string();
    try {
      out.engine_dict = flatten_engine_data(
          parse_engine_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } catch (const Error& e) {
      throw Error(std::string("TySh: ") + e.what(), e.code());
    }
    // Without a 'Txt ', the editor's text stands in; it ends with the paragraph
    // CR that Photoshop adds after the last paragraph, which is not part of the text.
    if (!out.text_descriptor.find("Txt ")) {
      const Value* editor = out.engine_dict->find("Editor");
      const Value* text = editor ? editor->find("Text") : nullptr;
      if (text && text->is_string()) {
        out.text = text->as_string();
        if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
      }
    }
  }
  return out;
}

}  // namespace psd::detail
