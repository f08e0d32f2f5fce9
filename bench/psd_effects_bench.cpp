// psd-effects-bench: draws layer effects over a large layer (3500 x 5000 by default)
// and prints the milliseconds each takes, best of a few runs: wall time, and the
// process's CPU time summed over its threads, which a busy machine inflates less.
// Large drawings run in bands on the program's worker pool, as in an import;
// --one-thread draws them on the calling thread alone.
// Usage: psd-effects-bench [width height] [--repeat N] [--only NAME-PART] [--one-thread]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/import/worker_pool.h"
#include "psd/effects.h"
#include "psd/psd.h"

namespace {

using psd::Value;

Value unit(const char* u, double v) { return Value::dict({{"_unit", u}, {"value", v}}); }
Value enumerated(const char* type, const char* v) { return Value::dict({{"_enumType", type}, {"_enum", v}}); }
Value rgb(double r, double g, double b) {
  return Value::dict({{"_classID", "RGBC"}, {"Rd  ", r}, {"Grn ", g}, {"Bl  ", b}});
}

Value effect(const char* cls, Value::Dict members) {
  Value::Dict d = {{"_classID", cls}, {"enab", true}};
  d.insert(d.end(), members.begin(), members.end());
  return Value::dict(std::move(d));
}

Value gradient() {
  Value::List stops, alphas;
  for (double loc : {0.0, 4096.0}) {
    stops.push_back(Value::dict({{"Clr ", loc == 0 ? rgb(20, 40, 200) : rgb(250, 120, 0)}, {"Lctn", loc}, {"Mdpn", 50}}));
    alphas.push_back(Value::dict({{"Opct", unit("#Prc", 100)}, {"Lctn", loc}, {"Mdpn", 50}}));
  }
  return Value::dict({{"GrdF", enumerated("GrdF", "CstS")}, {"Intr", 4096.0}, {"Clrs", Value::list(stops)},
                      {"Trns", Value::list(alphas)}});
}

struct Case {
  const char* name;
  Value fx;
};

}  // namespace

int main(int argc, char** argv) {
  int w = 3500, h = 5000, repeat = 3;
  std::string only;
  bool one_thread = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    else if (!std::strcmp(argv[i], "--one-thread")) one_thread = true;
    else if (i + 1 < argc) w = std::atoi(argv[i]), h = std::atoi(argv[++i]);
  }
  auto fx = [](const char* key, Value e) { return Value::dict({{"masterFXSwitch", true}, {key, std::move(e)}}); };
  const Value::Dict glow = {{"Md  ", enumerated("BlnM", "Scrn")}, {"Clr ", rgb(255, 255, 190)},
                            {"Opct", unit("#Prc", 75)},          {"GlwT", enumerated("BETE", "SfBL")},
                            {"Ckmt", unit("#Pxl", 10)},          {"blur", unit("#Pxl", 250)}};
  std::vector<Case> cases = {
      {"colour overlay", fx("SoFi", effect("SoFi", {{"Md  ", enumerated("BlnM", "Mltp")}, {"Clr ", rgb(0, 90, 200)},
                                                     {"Opct", unit("#Prc", 80)}}))},
      {"gradient overlay", fx("GrFl", effect("GrFl", {{"Md  ", enumerated("BlnM", "Nrml")}, {"Opct", unit("#Prc", 100)},
                                                      {"Type", enumerated("GrdT", "Rdl ")}, {"Angl", unit("#Ang", 30)},
                                                      {"Grad", gradient()}}))},
      {"outer glow, size 250", fx("OrGl", effect("OrGl", glow))},
      {"inner glow, size 250", fx("IrGl", effect("IrGl", glow))},
      {"drop shadow, size 100", fx("DrSh", effect("DrSh", {{"Md  ", enumerated("BlnM", "Mltp")}, {"Clr ", rgb(0, 0, 0)},
                                                           {"Opct", unit("#Prc", 60)}, {"uglg", true},
                                                           {"Dstn", unit("#Pxl", 40)}, {"blur", unit("#Pxl", 100)}}))},
      {"outside stroke, size 30", fx("FrFX", effect("FrFX", {{"Styl", enumerated("FStl", "OutF")},
                                                             {"PntT", enumerated("FrFl", "SClr")},
                                                             {"Clr ", rgb(255, 0, 0)}, {"Sz  ", unit("#Pxl", 30)}}))},
      {"bevel, size 50", fx("ebbl", effect("ebbl", {{"bvlS", enumerated("BESl", "InrB")}, {"blur", unit("#Pxl", 50)}}))},
  };

  // An opaque ellipse filling the layer, so that edges are long and curved.
  psd::Pixels layer;
  layer.width = w;
  layer.height = h;
  layer.data.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w * 2 - 1, v = (y + 0.5) / h * 2 - 1;
      uint8_t* p = &layer.data[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w), p[1] = 128, p[2] = static_cast<uint8_t>(y * 255 / h);
      p[3] = u * u + v * v <= 1 ? 255 : 0;
    }
  if (!one_thread) layova::share_pool_with_reader();
  std::printf("layer %d x %d, canvas %d x %d, best of %d, %s\n", w, h, w + 600, h + 600, repeat,
              one_thread ? "one thread" : "bands on the worker pool");
  for (const Case& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    double best = 1e30, best_cpu = 1e30;
    int out_w = 0, out_h = 0;
    for (int r = 0; r < repeat; ++r) {
      psd::Pixels px = layer;
      int left = 300, top = 300;
      psd::detail::EffectsContext ctx;
      ctx.canvas_w = w + 600;
      ctx.canvas_h = h + 600;
      const auto t0 = std::chrono::steady_clock::now();
      const std::clock_t c0 = std::clock();
      psd::detail::draw_effects(c.fx, px, left, top, ctx);
      best_cpu = std::min(best_cpu, 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      out_w = px.width, out_h = px.height;
    }
    std::printf("%-26s %8.1f ms wall %8.1f ms CPU   rendering %d x %d\n", c.name, best, best_cpu, out_w, out_h);
  }
  return 0;
}
