// Writes a PSD document's merged (composite) image as a PNG file, through the
// program's own PSD reader and PNG encoder. The browser tests compare the editor's
// canvas with this picture.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "image/image.h"
#include "psd/psd.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: psd_merged_png <document.psd> <out.png>\n";
    return 2;
  }
  try {
    auto doc = psd::Document::open_file(argv[1]);
    // Saved without "maximize compatibility", a document's merged image is a stand-in
    // (Photoshop's version info says so), nothing to compare a composite with.
    const auto* version_info = doc->resource(1057);
    if (version_info && version_info->size() >= 5 && (*version_info)[4] == 0) {
      std::cerr << "the document's merged image is a stand-in (saved without maximize compatibility)\n";
      return 1;
    }
    auto merged = doc->merged();
    if (!merged) {
      std::cerr << "the document holds no merged image\n";
      return 1;
    }
    if (merged->kind != psd::Pixels::Kind::RGBA) {
      std::cerr << "the merged image is not RGBA\n";
      return 1;
    }
    image::Image rgba(merged->width, merged->height, image::Mode::RGBA);
    rgba.pixels = std::move(merged->data);
    const auto png = image::encode_png(rgba);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
