// Photoshop action descriptors: the typed key/value trees that type layers, fill
// layers, effects and placed layers store in their tagged blocks. Parsed into a
// psd::Value dictionary; every read is bounds-checked and a damaged descriptor
// throws psd::Error naming the key being read.
#pragma once

#include "psd/private.h"

#include <string>

#include "psd/byte_reader.h"
#include "psd/psd.h"

namespace psd::detail {

// Reads one descriptor (the part after its 4-byte version field: class name, class
// id, item count, items) into a dictionary. Representation of the item types:
//   "_name"     member: the descriptor's Unicode class name (omitted when empty)
//   "_classID"  member: the class id ("Grdn", "TxLr", or a long id like "textGridding")
//   'Objc', 'GlbO'      → nested dictionary of the same form
//   'VlLs'              → list
//   'doub'              → number
//   'UntF', 'UnFl'      → {"_unit": "#Pxl", "value": n}  ('UnFl' with one value;
//                          a list of several values becomes "values": [..])
//   'TEXT'              → text (UTF-8, the terminating NUL removed)
//   'enum'              → {"_enumType": "GrdT", "_enum": "Lnr "}
//   'long', 'comp'      → number
//   'bool'              → boolean
//   'type', 'GlbC'      → {"_class": id, "_name": name}
//   'alis', 'tdta'      → text holding the raw bytes (not UTF-8)
//   'Pth '              → text holding the raw bytes of the path data
//   'ObAr'              → {"_classID": .., "_name": .., key: {"_unit": u, "values": [..]}, ..}
//   'obj ' (reference)  → list of dictionaries, each {"_ref": "prop"|"Clss"|"Enmr"|
//                          "rele"|"Idnt"|"indx"|"name", ...its fields}
// Nesting deeper than kMaxDescriptorDepth levels is refused.
Value parse_descriptor(ByteReader& r);

// Convenience for callers holding a dictionary from parse_descriptor: a unit value's
// number ({"_unit", "value"}) or a plain number; fallback when absent or of another form.
double descriptor_number(const Value* v, double fallback);
// An enumerated value's member ({"_enumType", "_enum"}): its "_enum" text, or empty
// when absent or of another form.
std::string descriptor_enum(const Value* v);

inline constexpr int kMaxDescriptorDepth = 64;

// UTF-16BE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16be_to_utf8(const uint8_t* data, size_t units);

}  // namespace psd::detail
