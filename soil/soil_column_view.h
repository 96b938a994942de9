// Column arrays of one soil cell as the column solver and the hydraulic
// primitives see them: every per-layer quantity is addressed from -m upward,
// positions -m+1..0 being the snow layers of the layered snow model (m = 0
// without it), position 0 also the soil surface, 1..n the soil layers.
//
// A view is a pointer to position 0 of an array the caller owns; it copies
// nothing and allocates nothing. A default view is null: the primitives read
// a null lateral array (river inflow or outflow) as zeros and a null liquid
// fraction as "no ice".
#pragma once

#include <cstddef>

template <class T>
class column_span {
 public:
  column_span() = default;
  // data[0] is position -snow_layers.
  column_span(T* data, int snow_layers) : zero_(data == nullptr ? nullptr : data + snow_layers) {}
  // A view whose position 0 is *zero.
  static column_span at_zero(T* zero) {
    column_span v;
    v.zero_ = zero;
    return v;
  }
  // A const view of a mutable one.
  operator column_span<const T>() const { return column_span<const T>::at_zero(zero_); }

  T& operator[](int i) const { return zero_[i]; }
  // Value at i, or 0 for a null view.
  T value_or_zero(int i) const { return zero_ == nullptr ? T{} : zero_[i]; }
  T* zero() const { return zero_; }
  explicit operator bool() const { return zero_ != nullptr; }

 private:
  T* zero_ = nullptr;
};

using column_view = column_span<double>;
using const_column_view = column_span<const double>;

// The solver's work arrays of one cell, all addressed -m..n (see above). The
// primitives read and write the members their comments name; members they do
// not use may stay null.
struct soil_column {
  column_view thickness;        // layer thickness [m]
  column_view theta_sat;        // saturated water content
  column_view theta_res;        // residual (or wilting) water content
  column_view theta;            // water content of the column
  column_view theta_old;        // water content at the start of the water step
  column_view theta_iter;       // current iterate of the water content
  column_view theta_new;        // new content written by the redistribution
  column_view theta_relaxed;    // relaxed content of the iteration
  column_view suction_old;      // suction at the start of the water step [m]
  column_view hydraulic_head;   // H [m]
  column_view geodetic_head;    // z: elevation of the lower boundary of each layer [m]
  column_view q_down;           // flux across the lower boundary, positive upward [m/s]
  column_view interflow;        // interflow and tile drainage per layer [m/s]
  column_view river_in;         // inflow from a river per layer (R) [m/s]
  column_view river_out;        // outflow to a river per layer (L) [m/s]
  column_view gw_rise_flux;     // flux of a rising water table per layer [m/s]
  column_view liquid_fraction;  // unfrozen share of the water; null without heat transfer
};
