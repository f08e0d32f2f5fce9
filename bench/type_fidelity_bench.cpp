// layova-type-fidelity: where a type layer drawn again with unchanged words differs
// from the pixels Photoshop stored for it. For every type layer of the given
// documents (corpus names or paths; by default the corpus's documents with type
// layers) it prints, as PSNR over premultiplied RGBA:
//   drawn    the renderer's output through the import's record, as the tests measure it
//   moved    the best of the whole layer moved by up to 2 px (0.25 px steps)
//   glyphs   every glyph cluster (ink between blank columns of a line) moved on its own
//            by up to 1 px (0.1 px steps): what exact placement could reach at best
//   edges    the share of the squared error on glyph edges (pixels of partial
//            coverage, or beside a jump in coverage)
//   ink      stored ink over drawn ink (sum of alpha)
//   self     the renderer's own output against itself moved by 0.1 and 0.25 px: how
//            little placement a figure tolerates
// With --diff DIR it writes one PNG per layer: stored, drawn and their difference
// (red: drawn has more ink, blue: less), each magnified 4 times.
//
//   layova-type-fidelity [--diff DIR] [DOCUMENT ...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/import/text_style.h"
#include "image/image.h"
#include "psd/psd.h"
#include "text/type_render.h"

namespace {

const char* const kDefaultDocuments[] = {"text.psd", "blend-and-clipping.psd", "layers/type-layer.psd",
                                         "adjustment-fillers.psd", "effect-stroke-gradient.psd",
                                         "clip-adjustment.psd", "pen-text.psd", "pen-text.psb"};

std::string corpus_or_path(const std::string& name) {
  if (std::filesystem::exists(name)) return name;
  return std::string(LAYOVA_SHARED_DIR) + "/corpus/psd-tools/" + name;
}

// An RGBA image placed on the canvas; transparent outside it.
struct Placed {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> rgba;

  void at(int x, int y, double out[4]) const {
    x -= left, y -= top;
    if (x < 0 || y < 0 || x >= width || y >= height) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
    const double a = p[3] / 255.0;
    out[0] = p[0] * a, out[1] = p[1] * a, out[2] = p[2] * a, out[3] = p[3];
  }
  // Bilinear, for placements between pixels.
  void sample(double x, double y, double out[4]) const {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    double p00[4], p10[4], p01[4], p11[4];
    at(x0, y0, p00), at(x0 + 1, y0, p10), at(x0, y0 + 1, p01), at(x0 + 1, y0 + 1, p11);
    for (int c = 0; c < 4; ++c)
      out[c] = (p00[c] * (1 - fx) + p10[c] * fx) * (1 - fy) + (p01[c] * (1 - fx) + p11[c] * fx) * fy;
  }
};

struct Area {
  int left, top, right, bottom;
  long long samples() const { return 4LL * (right - left) * (bottom - top); }
};

Area union_of(const Placed& a, const Placed& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.left + a.width, b.left + b.width),
          std::max(a.top + a.height, b.top + b.height)};
}

double db(double squared_error, long long samples) {
  if (samples == 0) return 0;
  const double mse = squared_error / static_cast<double>(samples);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Squared error of b moved by (dx, dy) against a, over a rectangle.
double squared_error(const Placed& a, const Placed& b, const Area& r, double dx, double dy) {
  double se = 0, pa[4], pb[4];
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      a.at(x, y, pa);
      if (dx == 0 && dy == 0) b.at(x, y, pb);
      else b.sample(x - dx, y - dy, pb);
      for (int c = 0; c < 4; ++c) se += (pa[c] - pb[c]) * (pa[c] - pb[c]);
    }
  return se;
}

double best_moved(const Placed& a, const Placed& b, const Area& r, double reach, double step) {
  double best = squared_error(a, b, r, 0, 0);
  for (double dx = -reach; dx <= reach + 1e-9; dx += step)
    for (double dy = -reach; dy <= reach + 1e-9; dy += step) best = std::min(best, squared_error(a, b, r, dx, dy));
  return best;
}

// Lines are bands of rows with ink in either image, clusters runs of columns with ink
// inside a band; each gets a pixel of margin to move into.
double glyphs_aligned(const Placed& a, const Placed& b, const Area& whole) {
  auto ink = [&](int x0, int x1, int y0, int y1) {
    double p[4];
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        a.at(x, y, p);
        if (p[3] > 0) return true;
        b.at(x, y, p);
        if (p[3] > 0) return true;
      }
    return false;
  };
  double total = 0;
  for (int y = whole.top; y < whole.bottom;) {
    if (!ink(whole.left, whole.right, y, y + 1)) {
      ++y;
      continue;
    }
    const int y0 = y;
    while (y < whole.bottom && ink(whole.left, whole.right, y, y + 1)) ++y;
    for (int x = whole.left; x < whole.right;) {
      if (!ink(x, x + 1, y0, y)) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < whole.right && ink(x, x + 1, y0, y)) ++x;
      total += best_moved(a, b, {x0 - 1, y0 - 1, x + 1, y + 1}, 1, 0.1);
    }
  }
  return total;
}

double edge_share(const Placed& a, const Placed& b, const Area& r) {
  double all = 0, edges = 0, pa[4], pb[4], q[4];
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      a.at(x, y, pa);
      b.at(x, y, pb);
      double e = 0;
      for (int c = 0; c < 4; ++c) e += (pa[c] - pb[c]) * (pa[c] - pb[c]);
      bool edge = pa[3] > 0 && pa[3] < 255;
      const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
      for (int k = 0; k < 4 && !edge; ++k) {
        a.at(x + dx[k], y + dy[k], q);
        edge = std::fabs(q[3] - pa[3]) > 128;
      }
      all += e;
      if (edge) edges += e;
    }
  return all > 0 ? edges / all : 0;
}

double ink(const Placed& p) {
  double sum = 0;
  for (size_t i = 3; i < p.rgba.size(); i += 4) sum += p.rgba[i];
  return sum;
}

void write_diff(const std::string& path, const Placed& a, const Placed& b) {
  constexpr int kZoom = 4;
  const Area r = union_of(a, b);
  const int w = r.right - r.left, h = r.bottom - r.top;
  image::Image out(w * kZoom, h * 3 * kZoom, image::Mode::RGBA);
  auto put = [&](int x, int y, uint8_t red, uint8_t green, uint8_t blue) {
    for (int j = 0; j < kZoom; ++j)
      for (int i = 0; i < kZoom; ++i) {
        uint8_t* p = &out.pixels[(static_cast<size_t>(y * kZoom + j) * out.width + x * kZoom + i) * 4];
        p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
      }
  };
  double pa[4], pb[4];
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      a.at(x, y, pa);
      b.at(x, y, pb);
      const auto ga = static_cast<uint8_t>(255 - pa[3]), gb = static_cast<uint8_t>(255 - pb[3]);
      put(x - r.left, y - r.top, ga, ga, ga);
      put(x - r.left, y - r.top + h, gb, gb, gb);
      const double d = pb[3] - pa[3];
      const auto v = static_cast<uint8_t>(255 - std::min(255.0, std::fabs(d)));
      if (d > 0) put(x - r.left, y - r.top + 2 * h, 255, v, v);
      else put(x - r.left, y - r.top + 2 * h, v, v, 255);
    }
  std::vector<uint8_t> png = image::encode_png(out);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string diff_dir;
  std::vector<std::string> documents;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--diff" && i + 1 < argc) diff_dir = argv[++i];
    else documents.push_back(arg);
  }
  if (documents.empty()) documents.assign(std::begin(kDefaultDocuments), std::end(kDefaultDocuments));

  std::printf("%-28s %-20s %7s %7s %7s %6s %6s %12s  %s\n", "document", "layer", "drawn", "moved", "glyphs", "edges",
              "ink", "self .1/.25", "fonts");
  int n = 0;
  for (const std::string& name : documents) {
    std::unique_ptr<psd::Document> doc;
    try {
      doc = psd::Document::open_file(corpus_or_path(name));
    } catch (const psd::Error& e) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
      continue;
    }
    const text::Clip clip{-doc->width(), -doc->height(), doc->width() * 3, doc->height() * 3};
    for (psd::Layer* layer : doc->walk()) {
      if (layer->kind() != "type") continue;
      std::optional<psd::Pixels> stored = layer->raw_pixels();
      if (!stored || stored->kind != psd::Pixels::Kind::RGBA) continue;
      text::TypeSpec spec = layova::type_spec_from_json(layova::extract_type_record(*layer, 72, layer->height()));
      auto draw = [&](const std::function<void(text::TypeSpec&)>& change) {
        text::TypeSpec s = spec;
        change(s);
        text::Rendering r = text::render_type(s, clip);
        return Placed{r.left, r.top, r.width, r.height, std::move(r.rgba)};
      };
      text::Rendering first = text::render_type(spec, clip);
      std::string fonts;
      for (const text::FontUse& use : first.fonts)
        fonts += (fonts.empty() ? "" : ", ") + use.requested + " -> " + use.family +
                 (use.exact ? "" : use.missing ? " (missing)" : " (substitute)");
      const Placed a{layer->left(), layer->top(), stored->width, stored->height, stored->data};
      const Placed b = draw([](text::TypeSpec&) {});
      const Area r = union_of(a, b);
      const Area wide{r.left - 2, r.top - 2, r.right + 2, r.bottom + 2};
      // Outside the union both are transparent: the wider rectangle only makes room
      // for the move, and the figure stays over the union's samples.
      const double moved = best_moved(a, b, wide, 2, 0.25);
      double self[2];
      for (int k = 0; k < 2; ++k) {
        const double shift = k == 0 ? 0.1 : 0.25;
        const Placed c = draw([&](text::TypeSpec& s) { s.transform[4] += shift; });
        self[k] = db(squared_error(b, c, union_of(b, c), 0, 0), union_of(b, c).samples());
      }
      std::printf("%-28s %-20s %7.1f %7.1f %7.1f %6.2f %6.2f %5.1f/%5.1f  %s\n", name.c_str(), layer->name().c_str(),
                  db(squared_error(a, b, r, 0, 0), r.samples()), db(moved, r.samples()),
                  db(glyphs_aligned(a, b, r), r.samples()), edge_share(a, b, r), ink(a) / std::max(1.0, ink(b)), self[0],
                  self[1], fonts.c_str());
      if (!diff_dir.empty()) write_diff(diff_dir + "/type-" + std::to_string(n) + ".png", a, b);
      ++n;
    }
  }
  return 0;
}
