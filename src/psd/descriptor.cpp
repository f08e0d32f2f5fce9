// Action descriptor parser. Layout of a descriptor: Unicode class name, class id,
// item count, then per item a key id, a four-character type and the typed value.
#include "psd/descriptor.h"

#include <cmath>

namespace psd::detail {

namespace {

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the top bits, and each
// following byte carries six more under the 0x80 marker. For example, 0x20AC takes the three-byte
// branch and gives E2 82 AC. Surrogates aren't checked here, so the caller must have replaced them
// already.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive reader over a borrowed ByteReader, which must outlive it. Every method consumes its
// bytes from the shared position, so the order of the calls is the file layout: swapping two reads
// misparses everything after them.
class DescriptorParser {
 public:
  explicit DescriptorParser(ByteReader& r) : r_(r) {}

  Value descriptor(int depth) {
    // The root is depth 0, so depth 64 still parses and 65 is refused. This bounds the recursion,
    // which the input would otherwise control.
    if (depth > kMaxDescriptorDepth)
      r_.fail("descriptors nested deeper than " + std::to_string(kMaxDescriptorDepth) + " levels");
    Value d = Value::dict();
    std::string name = unicode_string();
    if (!name.empty()) d.set("_name", std::move(name));
    d.set("_classID", id());
    uint32_t count = r_.u32();
    for (uint32_t i = 0; i < count; ++i) {
      std::string key = id();
      try {
        // Appended without a duplicate check, which would make big descriptors quadratic.
        Value v = item(depth);
        // The key is copied, not moved, because the handler below still needs it. Repeated keys
        // all stay in the dictionary, in file order.
        d.as_dict().emplace_back(key, std::move(v));
      } catch (const Error& e) {
        // Each enclosing descriptor adds its own key while the error unwinds, so a failure in b
        // inside a reads "(in key 'b') (in key 'a')", innermost first. The error code is kept.
        throw Error(std::string(e.what()) + " (in key '" + key + "')", e.code());
      }
    }
    return d;
  }

  // Unicode string: count of UTF-16 code units, then the units; trailing NULs dropped.
  std::string unicode_string() {
    uint32_t units = r_.u32();
    // Checked before the cursor is used, since the conversion reads raw memory. The 64-bit product
    // keeps a huge count from wrapping to a small size.
    r_.need(uint64_t(units) * 2);
    std::string out = utf16be_to_utf8(r_.cursor(), units);
    r_.skip(uint64_t(units) * 2);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

  // Key or class id: a length, then that many bytes; length 0 means a 4-byte id.
  std::string id() {
    uint32_t n = r_.u32();
    return r_.bytes_as_string(n == 0 ? 4 : n);
  }

 private:
  Value unit_float() {
    Value v = Value::dict();
    v.set("_unit", r_.key4());
    v.set("value", r_.f64());
    return v;
  }

  // Unit floats: a unit, a count, then that many doubles.
  Value unit_floats() {
    Value v = Value::dict();
    v.set("_unit", r_.key4());
    uint32_t count = r_.u32();
    // Must come before the reserve, so that a damaged count fails here instead of requesting a
    // huge allocation.
    r_.need(uint64_t(count) * 8);
    Value::List values;
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) values.emplace_back(r_.f64());
    // Has to run before the list is moved from on the next line.
    if (count == 1) v.set("value", values[0]);
    v.set("values", Value::list(std::move(values)));
    return v;
  }

  // Each form has its own fields and no overall length, so an unknown type can't be skipped and
  // has to fail.
  Value reference(int depth) {
    uint32_t count = r_.u32();
    Value::List items;
    for (uint32_t i = 0; i < count; ++i) {
      std::string type = r_.key4();
      Value ref = Value::dict();
      ref.set("_ref", type);
      if (type == "prop") {
        ref.set("_name", unicode_string());
        ref.set("_classID", id());
        ref.set("keyID", id());
      } else if (type == "Clss") {
        ref.set("_name", unicode_string());
        ref.set("_classID", id());
      } else if (type == "Enmr") {
        ref.set("_name", unicode_string());
        ref.set("_classID", id());
        ref.set("typeID", id());
        ref.set("enum", id());
      } else if (type == "rele") {
        ref.set("_name", unicode_string());
        ref.set("_classID", id());
        ref.set("offset", static_cast<double>(r_.i32()));
      } else if (type == "Idnt" || type == "indx") {
        ref.set("value", static_cast<double>(r_.u32()));
      } else if (type == "name") {
        ref.set("_name", unicode_string());
        ref.set("_classID", id());
        ref.set("value", unicode_string());
      } else {
        r_.fail("unknown reference type '" + type + "'");
      }
      items.push_back(std::move(ref));
    }
    (void)depth;
    return Value::list(std::move(items));
  }

  Value list(int depth) {
    uint32_t count = r_.u32();
    Value::List items;
    for (uint32_t i = 0; i < count; ++i) items.push_back(item(depth));
    return Value::list(std::move(items));
  }

  Value raw(uint32_t n) { return Value(r_.bytes_as_string(n)); }

  // Object array: a version, then a descriptor-shaped body whose items are unit floats.
  Value object_array(int depth) {
    r_.u32();  // version (16)
    return descriptor(depth + 1);
  }

  // Reads the type code and dispatches on it. Items carry no common length field, so parsing can't
  // continue past an unknown type.
  Value item(int depth) {
    std::string type = r_.key4();
    if (type == "Objc" || type == "GlbO") return descriptor(depth + 1);
    if (type == "VlLs") {
      // Checked here because list() has no check of its own, unlike descriptor(). Lists and
      // descriptors share one depth count.
      if (depth + 1 > kMaxDescriptorDepth)
        r_.fail("lists nested deeper than " + std::to_string(kMaxDescriptorDepth) + " levels");
      return list(depth + 1);
    }
    if (type == "doub") return Value(r_.f64());
    if (type == "UntF") return unit_float();
    if (type == "UnFl") return unit_floats();
    if (type == "TEXT") return Value(unicode_string());
    if (type == "enum") {
      Value v = Value::dict();
      v.set("_enumType", id());
      v.set("_enum", id());
      return v;
    }
    if (type == "long") return Value(static_cast<double>(r_.i32()));
    // A double holds integers exactly only up to 2^53, so larger values are rounded.
    if (type == "comp") return Value(static_cast<double>(r_.i64()));
    if (type == "bool") return Value(r_.u8() != 0);
    if (type == "type" || type == "GlbC") {
      Value v = Value::dict();
      std::string name = unicode_string();
      v.set("_name", std::move(name));
      v.set("_class", id());
      return v;
    }
    if (type == "alis" || type == "tdta" || type == "Pth ") return raw(r_.u32());
    if (type == "ObAr") return object_array(depth);
    if (type == "obj ") return reference(depth);
    r_.fail("unknown descriptor item type '" + type + "'");
  }

  ByteReader& r_;
};

}  // namespace

// The caller must guarantee 2 * units readable bytes. NULs are converted like any other character.
std::string utf16be_to_utf8(const uint8_t* data, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = (uint32_t(data[2 * i]) << 8) | data[2 * i + 1];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      uint32_t lo = (uint32_t(data[2 * i + 2]) << 8) | data[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra increment then steps over the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        // Only the high half is replaced; the unit after it is decoded on its own in the next
        // pass.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // unpaired surrogate
    }
    append_utf8(out, c);
  }
  return out;
}

Value parse_descriptor(ByteReader& r) { return DescriptorParser(r).descriptor(0); }

double descriptor_number(const Value* v, double fallback) {
  if (!v) return fallback;
  if (v->is_number()) return v->as_number();
  if (v->is_dict()) {
    // A 'UnFl' item with zero or several numbers has only "values", so it ends in the fallback.
    if (const Value* n = v->find("value"); n && n->is_number()) return n->as_number();
  }
  return fallback;
}

std::string descriptor_enum(const Value* v) {
  if (!v) return {};
  if (const Value* e = v->find("_enum"); e && e->is_string()) return e->as_string();
  return {};
}

}  // namespace psd::detail
