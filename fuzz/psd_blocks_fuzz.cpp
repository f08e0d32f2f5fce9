// libFuzzer target for the tagged-block parsers alone, which runs thousands of times
// faster than opening whole documents: the first byte picks the parser, the rest is
// the block (for effects data, its unpacked form, packed here as the reader packs
// it). A psd::Error is the expected answer to bad input.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "psd/byte_reader.h"
#include "psd/descriptor.h"
#include "psd/engine_data.h"
#include "psd/fill.h"
#include "psd/type_tool.h"
#include "psd/vector_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 7;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  try {
    switch (kind) {
      case 0: {
        psd::detail::ByteReader r(body, n, "descriptor");
        (void)psd::detail::parse_descriptor(r);
        break;
      }
      case 1:
        (void)psd::detail::parse_engine_data(body, n);
        break;
      case 2:
        (void)psd::detail::parse_type_tool(body, n);
        break;
      case 3:
        // A canvas and a layer rectangle that overhangs it.
        (void)psd::detail::rasterize_vector_mask(body, n, 97, 61, -7, 5, 120, 40);
        break;
      case 4:
      case 5: {
        // Fill blocks: the key is chosen by the second byte.
        static const char* kKeys[] = {"SoCo", "GdFl", "PtFl", "vscg", "vstk"};
        if (n < 1) return 0;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks;
        blocks.emplace_back(kKeys[body[0] % 5], std::vector<uint8_t>(body + 1, body + n));
        (void)psd::detail::synthesize_fill(blocks, -3, 2, 64, 48, 50, 50);
        break;
      }
      case 6: {
        // "LYFX", version 2, the unpacked size and the zlib stream.
        std::vector<uint8_t> packed(9 + compressBound(n));
        uLongf packed_size = packed.size() - 9;
        if (compress(packed.data() + 9, &packed_size, body, n) != Z_OK) return 0;
        packed.resize(9 + packed_size);
        const uint8_t head[9] = {'L', 'Y', 'F', 'X', 2, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        std::copy(head, head + 9, packed.begin());
        // A small layer with a soft edge, overhanging the canvas.
        psd::Pixels px;
        px.width = 24, px.height = 16, px.left = -4, px.top = 3;
        for (int i = 0; i < px.width * px.height; ++i)
          px.data.insert(px.data.end(), {200, 40, 90, static_cast<uint8_t>((i * 37) % 256)});
        psd::draw_layer_effects(packed, px, 64, 48);
        break;
      }
    }
  } catch (const psd::Error&) {
  }
  return 0;
}
