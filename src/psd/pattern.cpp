// Pattern resources and pattern tiling.
#include "psd/pattern.h"

#include "psd/internal.h"

namespace psd::detail {

const Pattern* PatternSet::find(const std::string& id, const std::string& name) const {
  for (const Pattern& p : patterns)
    if (!id.empty() && p.id == id) return &p;
  for (const Pattern& p : patterns)
    if (id.empty() && !name.empty() && p.name == name) return &p;
  return nullptr;
}

void read_patterns(const uint8_t*, size_t, int, PatternSet&) {}

std::optional<Pixels> pattern_pixels(const PatternSet&, const Value&, const Box&, int, int, int, int) {
  return std::nullopt;
}

}  // namespace psd::detail

namespace psd {

const detail::PatternSet& DocumentImpl::patterns() const {
  std::call_once(patterns_once, [this] {
    auto set = std::make_shared<detail::PatternSet>();
    for (const auto& b : global_blocks) {
      if (b.key != "Patt" && b.key != "Pat2" && b.key != "Pat3") continue;
      try {
        detail::read_patterns(b.data, b.size, depth, *set);
      } catch (const Error&) {
      }
    }
    pattern_set = std::move(set);
  });
  return *pattern_set;
}

}  // namespace psd
