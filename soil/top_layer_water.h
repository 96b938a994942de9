// The water of the first soil layer and the kind of value each tracer's
// storage stack holds there, as the soil model hands them to modules that
// read or set the first level of "concstor_tracer_<k>_unsatzon_model" from
// outside (the lakes of the channel routing).
//
// The soil model keeps a tracer that leaves with evaporating water as a
// concentration, any other as an amount: concentration times mm of water in
// the layer. A reader turns the stored value into a concentration with
// concentration(), a writer a concentration into the stored value with
// stored(). Without a soil model (no water function) both pass the value on.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

struct top_layer_water {
  // Water of layer 1 of a cell of the process [mm] (theta * thickness * 1000).
  std::function<double(int r, int c)> water;
  // Per tracer 1..n (entry 0 unused): true when its stack holds an amount.
  std::vector<bool> amount;

  bool holds_amount(int k) const {
    const auto at = static_cast<std::size_t>(k);
    return water && at < amount.size() && amount[at];
  }
  // Concentration of tracer k at a cell whose first level holds value; a
  // dry layer holds no concentration.
  double concentration(int k, int r, int c, double value) const {
    if (!holds_amount(k)) return value;
    const double w = water(r, c);
    return w > 0 ? value / w : 0.0;
  }
  // First-level value of tracer k at a cell for a concentration.
  double stored(int k, int r, int c, double concentration) const {
    if (!holds_amount(k)) return concentration;
    const double w = water(r, c);
    return w > 0 ? concentration * w : 0.0;
  }
};
