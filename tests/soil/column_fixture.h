// A soil column of one cell for the hydraulic primitives: the work arrays
// (positions -m..n), a soil table with one type, the one-cell grids the
// primitives read and a hydraulic_context over them. The default soil is the
// loam of Carsel and Parrish (1988) with van Genuchten parameters theta_r
// 0.078, theta_s 0.43, alpha 3.6 1/m, n 1.56 and Ks 2.89e-6 m/s.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "soil/hydraulic_primitives.h"
#include "support/diag_capture.h"

namespace column_test {

constexpr double kThetaR = 0.078, kThetaS = 0.43, kAlpha = 3.6, kN = 1.56, kKs = 2.89e-6;

// Closed forms of van Genuchten (1980) and Mualem (1976), m = 1 - 1/n.
inline double effective_saturation(double psi) {
  return std::pow(1 + std::pow(kAlpha * psi, kN), -(1 - 1 / kN));
}
inline double theta_at(double psi) { return kThetaR + (kThetaS - kThetaR) * effective_saturation(psi); }
inline double mualem(double se) {
  const double m = 1 - 1 / kN;
  const double inner = 1 - std::pow(1 - std::pow(se, 1 / m), m);
  return std::sqrt(se) * inner * inner;
}

// One value grid of a single cell at row 0, column 0.
struct cell_grid {
  double value = 0;
  double* row = &value;
  double** grid() { return &row; }
};

class ColumnFixture : public DiagCapture {
 public:
  // n soil layers of the given thickness; extra keys go into the soil entry.
  explicit ColumnFixture(int n = 3, double thickness = 0.1, const std::string& extra = "",
                         int snow_layers = 0)
      : n_(n), m_(snow_layers) {
    soil_.resize(2);
    soil_[0].init(0);
    soil_[1].init(1);
    soil_[1].parse_multiple_horizons(diag_, entry(n, thickness, extra), "MultipleHorizons");
    soil_[0].layer_count = n;
    for (auto* v : {&thickness_, &theta_sat_, &theta_res_, &theta_, &theta_old_, &theta_iter_,
                    &theta_new_, &theta_relaxed_, &suction_old_, &head_, &z_, &q_, &interflow_,
                    &river_in_, &river_out_, &rise_, &liquid_}) {
      v->assign(static_cast<std::size_t>(n + m_ + 2), 0.0);
    }
    col.thickness = view(thickness_);
    col.theta_sat = view(theta_sat_);
    col.theta_res = view(theta_res_);
    col.theta = view(theta_);
    col.theta_old = view(theta_old_);
    col.theta_iter = view(theta_iter_);
    col.theta_new = view(theta_new_);
    col.theta_relaxed = view(theta_relaxed_);
    col.suction_old = view(suction_old_);
    col.hydraulic_head = view(head_);
    col.geodetic_head = view(z_);
    col.q_down = view(q_);
    col.interflow = view(interflow_);
    col.gw_rise_flux = view(rise_);
    // z from a surface at 0; contents at the loam's saturation.
    for (int i = 1; i <= n; ++i) {
      col.thickness[i] = soil_[1].thickness[i];
      col.theta_sat[i] = soil_[1].theta_sat[i];
      col.theta_res[i] = soil_[1].theta_res[i];
      col.geodetic_head[i] = col.geodetic_head[i - 1] - col.thickness[i];
    }
    gw_layer.value = n;
    gw_distance.value = -10;
    ctx.soil_layers = n;
    ctx.snow_layers = m_;
    ctx.soil_table = soil_.data();
    ctx.gw_layer = gw_layer.grid();
    ctx.gw_distance = gw_distance.grid();
    ctx.infiltration_saturation = saturation_flag.grid();
    cell.soil_type = 1;
    cell.subbasin = 1;
    step.above_first = 0;
    step.first = 1;
    step.dt = 1;
  }

  // The loam entry; extra may give its own "layers" (one value per horizon)
  // and "ksat".
  static std::string entry(int n, double thickness, const std::string& extra) {
    std::string text = "1 loam { method = MultipleHorizons; ";
    if (extra.find("layers") == std::string::npos) text += "layers = " + std::to_string(n) + "; ";
    if (extra.find("ksat") == std::string::npos) text += "ksat = 2.89e-6; ";
    return text + "thickness = " + std::to_string(thickness) +
           "; theta_sat = 0.43; theta_res = 0.078; alpha = 3.6; Par_n = 1.56; " + extra + " }";
  }

  // The river arrays become part of the column (the groundwater flow model
  // fills them).
  void with_river_arrays() {
    col.river_in = view(river_in_);
    col.river_out = view(river_out_);
  }
  void with_liquid_fraction() { col.liquid_fraction = view(liquid_); }
  SoilRecord& soil() { return soil_[1]; }

  // Every content array at theta.
  void fill_theta(double theta) {
    for (int i = 1; i <= n_; ++i) {
      col.theta[i] = col.theta_old[i] = col.theta_iter[i] = theta;
    }
  }

  int n_;
  int m_;
  std::vector<SoilRecord> soil_;
  std::vector<double> thickness_, theta_sat_, theta_res_, theta_, theta_old_, theta_iter_,
      theta_new_, theta_relaxed_, suction_old_, head_, z_, q_, interflow_, river_in_, river_out_,
      rise_, liquid_;
  cell_grid gw_layer, gw_distance, saturation_flag;
  soil_column col;
  hydraulic_context ctx;
  column_cell cell;
  column_step step;

 private:
  column_view view(std::vector<double>& v) { return column_view(v.data(), m_); }
};

}  // namespace column_test
