// New contents for a smart object, fitted and drawn through the layer's placement.
#include "app/import/smart_replace.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace layova {

namespace {

// The kind of image the bytes hold, by their signature.
psd::LinkedFile::Kind sniff(const std::vector<uint8_t>& b) {
  static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), png, 8) == 0) return psd::LinkedFile::Kind::PNG;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return psd::LinkedFile::Kind::JPEG;
  if (b.size() >= 6 && std::memcmp(b.data(), "8BPS", 4) == 0)
    return b[5] == 2 ? psd::LinkedFile::Kind::PSB : psd::LinkedFile::Kind::PSD;
  return psd::LinkedFile::Kind::Other;
}

// Gaussian Blur's class id and its radius' key in the filter's settings.
constexpr char kGaussianBlur[] = "GsnB";
constexpr char kRadiusKey[] = "Rds ";
// Photoshop takes Gaussian Blur radii up to 1000 pixels.
constexpr double kMaxBlurRadius = 1000;
// Up to this kernel half-width the Gaussian is applied as it is; wider ones as three
// box blurs, whose cost does not grow with the radius (and differ from it by under 3 %).
constexpr int kMaxExactHalfWidth = 32;

// One pass of a blur along rows (`stride` 1) or columns over `count` lines of `length`
// samples, each line holding 4 interleaved channels: out = sum of in[i + k] * w[k].
void convolve_lines(std::vector<float>& v, int length, int count, size_t step, size_t line_step,
                    const std::vector<float>& kernel) {
  const int half = static_cast<int>(kernel.size() / 2);
  std::vector<float> line(static_cast<size_t>(length) * 4);
  for (int l = 0; l < count; ++l) {
    float* base = v.data() + l * line_step;
    for (int i = 0; i < length; ++i)
      for (int c = 0; c < 4; ++c) line[size_t(i) * 4 + c] = base[i * step + c];
    for (int i = 0; i < length; ++i) {
      float acc[4] = {0, 0, 0, 0};
      const int k0 = std::max(-half, -i), k1 = std::min(half, length - 1 - i);
      for (int k = k0; k <= k1; ++k) {
        const float w = kernel[k + half];
        const float* p = &line[size_t(i + k) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * w;
      }
      for (int c = 0; c < 4; ++c) base[i * step + c] = acc[c];
    }
  }
}

// The kernels that blur by `sigma`: one Gaussian, or three boxes of the usual widths.
std::vector<std::vector<float>> blur_kernels(double sigma) {
  const int half = static_cast<int>(std::ceil(3 * sigma));
  if (half <= kMaxExactHalfWidth) {
    std::vector<float> k(size_t(2 * half + 1));
    double sum = 0;
    for (int i = -half; i <= half; ++i) sum += k[i + half] = static_cast<float>(std::exp(-i * i / (2 * sigma * sigma)));
    for (float& w : k) w = static_cast<float>(w / sum);
    return {k};
  }
  // Three boxes of odd widths wl and wl + 2 whose variances add up to sigma squared.
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const int m = static_cast<int>(std::lround((12 * sigma * sigma - 3.0 * wl * wl - 4.0 * 3 * wl - 3.0 * 3) / (-4.0 * wl - 4)));
  std::vector<std::vector<float>> out;
  for (int i = 0; i < 3; ++i) {
    const int w = i < m ? wl : wu;
    out.emplace_back(size_t(w), 1.0f / w);
  }
  return out;
}

}  // namespace

void gaussian_blur_rgba(psd::Pixels& px, double sigma) {
  if (!(sigma > 0) || px.width <= 0 || px.height <= 0) return;
  const size_t n = size_t(px.width) * px.height;
  std::vector<float> v(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const float a = px.data[i * 4 + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) v[i * 4 + c] = px.data[i * 4 + c] * a;
    v[i * 4 + 3] = px.data[i * 4 + 3];
  }
  for (const std::vector<float>& k : blur_kernels(sigma)) {
    convolve_lines(v, px.width, px.height, 4, size_t(px.width) * 4, k);  // rows
    convolve_lines(v, px.height, px.width, size_t(px.width) * 4, 4, k);  // columns
  }
  for (size_t i = 0; i < n; ++i) {
    const float a = v[i * 4 + 3];
    const uint8_t alpha = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0f, 255.0f)));
    px.data[i * 4 + 3] = alpha;
    for (int c = 0; c < 3; ++c)
      px.data[i * 4 + c] = a > 0.5f ? static_cast<uint8_t>(std::lround(std::clamp(v[i * 4 + c] * 255.0f / a, 0.0f, 255.0f)))
                                          : 0;
  }
}

SmartFilterPlan plan_smart_filters(const psd::SmartObject& so) {
  SmartFilterPlan plan;
  if (!so.filters_enabled) return plan;
  double spread = 0;
  for (const psd::SmartFilter& f : so.filters) {
    if (!f.enabled) continue;
    const auto radius = f.settings.find(kRadiusKey);
    if (f.id == kGaussianBlur && radius != f.settings.end() && radius->second >= 0 && radius->second <= kMaxBlurRadius) {
      plan.applied.push_back(f);
      spread += 3 * radius->second;
    } else {
      plan.not_applied.push_back(f.name.empty() ? f.id : f.name);
    }
  }
  plan.margin = static_cast<int>(std::ceil(spread));
  return plan;
}

void apply_smart_filters(const SmartFilterPlan& plan, psd::Pixels& px) {
  for (const psd::SmartFilter& f : plan.applied)
    if (f.id == kGaussianBlur) gaussian_blur_rgba(px, f.settings.at(kRadiusKey));
}

namespace {

// Where the picture lies in the contents' rectangle: scaled about its centre, by the
// larger ratio to fill it, the smaller to fit inside it.
struct FitRect {
  double x0, y0, w, h;
};
FitRect fit_rect(const psd::SmartObject& so, const psd::Pixels& pic, ContentsFit fit) {
  const double sx = so.width / pic.width, sy = so.height / pic.height;
  const double s = fit == ContentsFit::Fill ? std::max(sx, sy) : std::min(sx, sy);
  const double w = pic.width * s, h = pic.height * s;
  return {(so.width - w) / 2, (so.height - h) / 2, w, h};
}

}  // namespace

psd::Pixels fitted_contents(const psd::SmartObject& so, const psd::Pixels& pic, ContentsFit fit) {
  const auto [x0, y0, w, h] = fit_rect(so, pic, fit);
  psd::SmartObject fitting;
  fitting.width = pic.width;
  fitting.height = pic.height;
  fitting.corners[0] = {x0, y0};
  fitting.corners[1] = {x0 + w, y0};
  fitting.corners[2] = {x0 + w, y0 + h};
  fitting.corners[3] = {x0, y0 + h};
  const int cw = std::max(1, static_cast<int>(std::lround(so.width)));
  const int ch = std::max(1, static_cast<int>(std::lround(so.height)));
  return psd::draw_placed(pic, fitting, 0, 0, cw, ch);
}

ContentsPicture replace_smart_contents(const psd::Document& doc, const psd::Layer& layer,
                                       const std::vector<uint8_t>& bytes, const std::string& file_name,
                                       ContentsFit fit, int left, int top, int width, int height) {
  ContentsPicture out;
  try {
    const auto so = psd::smart_object(layer);
    if (!so) {
      out.problem = "the layer '" + layer.name() + "' is no smart object, so its contents cannot be replaced";
      return out;
    }
    psd::LinkedFile file;
    file.name = file_name;
    file.kind = sniff(bytes);
    if (file.kind == psd::LinkedFile::Kind::Other) {
      out.problem = "'" + file_name + "' is not a PNG, JPEG or PSD image, so it cannot replace the contents";
      return out;
    }
    file.size = bytes.size();
    file.bytes = bytes;
    ContentsPicture picture = decode_contents(file);
    if (!picture.pixels) return picture;
    if (!(so->width > 0) || !(so->height > 0)) {
      out.problem = "the smart object '" + layer.name() + "' does not store its contents' size";
      return out;
    }

    const psd::Pixels& pic = *picture.pixels;
    const auto [x0, y0, w, h] = fit_rect(*so, pic, fit);
    // The fitted picture in the contents' own coordinates, then that rectangle drawn
    // through the placement: one map, drawn once, so the picture is resampled once.
    psd::SmartObject placed = *so;
    placed.width = pic.width;
    placed.height = pic.height;
    for (int c = 0; c < 4; ++c) {
      const double u = (c == 1 || c == 2) ? x0 + w : x0;
      const double v = (c >= 2) ? y0 + h : y0;
      placed.corners[c] = psd::place_point(*so, u, v);
    }
    if (!so->warp.is_none()) {
      // A warp bends the contents' rectangle as a whole: fit the picture first.
      out.pixels = psd::draw_placed(fitted_contents(*so, pic, fit), *so, left, top, width, height);
    } else {
      out.pixels = psd::draw_placed(pic, placed, left, top, width, height);
    }
    to_document_mode(doc, *out.pixels);
  } catch (const psd::Error& e) {
    out.pixels.reset();
    out.problem = "'" + file_name + "' could not be drawn into the smart object: " + e.what();
  }
  return out;
}

}  // namespace layova
