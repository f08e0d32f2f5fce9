// The ids the PSD import gives nodes ("layer_{n}_{t}", "group_{n}_{t}") read back into
// the node they name, for the routes that take a document and one of its layers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "psd/psd.h"

namespace layova {

// n of "prefix{n}" or "prefix{n}_{anything}"; nullopt for any other text.
std::optional<size_t> id_number(const std::string& id, const std::string& prefix);

// The layer "layer_{n}_{t}" names: the n-th layer (groups left out) of the reader's
// walk, as the import numbers them; nullptr when the id names none.
psd::Layer* layer_of_id(const psd::Document& doc, const std::string& id);

}  // namespace layova
