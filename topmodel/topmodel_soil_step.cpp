// One model step of the TOPMODEL soil model (topmodel_soil.h): the cell
// storages, direct runoff through the flow-time zones and a linear storage,
// interflow, baseflow from the mean saturation deficit, Qg, statistics and
// state grids. Runs on the driver's thread.
//
// Throws 55 when the capillary rise of a cell cannot be formed (and 5 when
// "modell_0.log" cannot take the report).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/printf_string.h"
#include "topmodel/topmodel_physics.h"
#include "topmodel/topmodel_soil.h"

namespace {

constexpr double kPi = 3.14159265359;

// Adds value with weight w to the record (count, value sum, weight sum).
inline void add_to(zone_stat_record& record, double value, double w) {
  record.weight_sum += 1;
  record.value_sum += value * w;
  record.effective_weight += w;
}

inline double mean_of(const zone_stat_record& record) {
  return record.effective_weight != 0 ? record.value_sum / record.effective_weight : 0.0;
}

}  // namespace

void topmodel_soil::capillary_failure(int r, int c, double pneu, double kf0, double SSP,
                                          double nFK, double SB, double SD) {
  *log << "FATAL: Fehler bei Kapillarflow in Zelle " << r << "," << c << "dump: SSPneu = " << pneu
       << ", kapillarflow = " << kf0 << " \n"
       << "      SSP[" << r << "][" << c << "] = " << SSP << ", nFK[" << r << "][" << c
       << "] = " << nFK << "\n"
       << "      SB[" << r << "][" << c << "]  = " << SB << ", SD[" << r << "][" << c
       << "] = " << SD << "\n"
       << DiagStream::kEndEntry;
  std::FILE* file = std::fopen("modell_0.log", "a");
  if (file == nullptr) {
    ::fatal(*log, topmodel_err::kLogFile, "error opening log file modell_0.log");
  }
  std::fputs(printf_string("\nFehler bei Kapillarflow in Zelle %d, %d\n", r, c).c_str(), file);
  std::fputs(printf_string("dump: SSPneu = %lf, kapillarflow = %lf \n      SSP[%d][%d] = %lf, "
                           "nFK[%d][%d] = %lf\n      SB[%d][%d]  = %lf, SD[%d][%d] = %lf\n\n",
                           pneu, kf0, r, c, SSP, r, c, nFK, r, c, SB, r, c, SD)
                 .c_str(),
             file);
  std::fclose(file);
  throw topmodel_err::kCapillaryFlow;
}

void topmodel_soil::run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day,
                                     std::int64_t month, std::int64_t year) {
  if (module_switch == 0) return;
  set_current_time(minute, hour, day, month, year);
  const int N = zones_.zone_count;
  const double dt = time_step;
  const bool delayed = method_ == static_cast<int>(topmodel_method::delayed_baseflow);

  for (std::vector<zone_stat_record>* table : {&percolation_, &deficit_, &interflow_table_, &delayed_}) {
    for (zone_stat_record& record : *table) {
      record.weight_sum = record.value_sum = record.effective_weight = 0;
    }
  }
  fzt_.advance();
  // The per-cell statistics take their values in the cell loop.
  zone_statistics* sb_stat = st_[5].table.get();
  zone_statistics* suz_stat = st_[6].table.get();
  zone_statistics* sif_stat = st_[7].table.get();
  for (zone_statistics* s : {sb_stat, suz_stat, sif_stat}) {
    if (s != nullptr) s->reset_step();
  }

  for_each_soil_cell([&](int r, int c) {
    const int j = subbasin_of(r, c);
    const std::size_t i = static_cast<std::size_t>(j);
    const double w = cell_weight(r, c);
    const int z = flow_times_ != nullptr ? static_cast<int>(flow_times_[r][c]) : 1;
    zoneFZT& zone = fzt_.direct(0, j)[z];
    double& SB = SB_[r][c];
    double& SD = SD_[r][c];
    double& SUZ = SUZ_[r][c];
    double& SIF = SIF_[r][c];
    if (inactive_cell(r, c)) {
      if (infiltration_excess_ != nullptr) infiltration_excess_[r][c] = 0;
      QDcell_[r][c] = 0;
      peak_[r][c] = 0;
      SB = 1;
      QIcell_[r][c] = 0;
      SUZ = 0;
      SD = 0;
      nFKia_[r][c] = 1;
      SBia_[r][c] = 1;
      sbold_[r][c] = 1;
      SIF = 0;
      SSP_[r][c] = 1;
      if (stability_on_) stability_index_[r][c] = 0;
      // No part in the deficit, percolation and delayed baseflow of the
      // subbasin (they are means over the cells the soil model computes);
      // its runoff of 0 counts over the subbasin's area.
      add_to(interflow_table_[i], 0, w);
      zone.n += 1;
      zone.RelCellSum += w;
    } else {
      const double nFK = nFK_[r][c];
      // A cell without usable field capacity has no soil storage: its water
      // goes to the drainage storage and SB stays as it is.
      const bool has_soil = nFK > 0;
      double& nFKia = nFKia_[r][c];
      double& SBia = SBia_[r][c];
      double& SSP = SSP_[r][c];
      const double SHmax = sub_.SHmax[i];
      const double Rrueck = sub_.Rrueck[i];
      const double m = sub_.m[i];
      SD = sub_.SDmean[i] - topo_[r][c];
      double kf = 0;
      const double eps = drainable_porosity(r, c);
      const double R = 1000 * eps * root_depth(r, c) * Rrueck;
      // Return flow from the interflow storage into the soil storage.
      if (SHmax > 0.001) {
        const double U = (1 - SB) * nFK;
        if (SIF > U) {
          kf = SIF > 0 ? SIF / SHmax * U * Rrueck : 0;
        } else {
          kf = SIF * (SIF / SHmax) * Rrueck;
        }
        SIF -= kf;
        if (has_soil) SB += kf / nFK;
      }
      double pneu = R > 0 ? 1 - SD / R : 1;
      if (R > SD) {
        // The saturated zone reaches into the root zone: capillary rise.
        if (SD <= 0.1) {
          kf = (1 - SB) * nFK;
          SSP = 1;
        } else {
          const double W = SSP;
          const double U = sbold_[r][c] - SB;
          if (pneu <= W) {
            kf = U * pneu * nFK;
          } else {
            const double kf0 = U * W * nFK;
            if (W == 1) capillary_failure(r, c, pneu, kf0, SSP, nFK, SB, SD);
            kf = ((1 - SB) * nFK - kf0) * (pneu - W) / (1 - W) + kf0;
          }
          SSP = pneu;
        }
        SD += kf;
        if (has_soil) SB += kf / nFK;
        SD += (1 - SBia) * nFKia;
        nFKia = 0;
        SBia = 1;
      } else {
        if (R <= 0) pneu = 1;
        if (has_soil && pneu > 1 - nFKia / nFK) {
          kf = (nFKia + pneu * nFK) * (1 - SBia);
          SD += kf;
          nFKia = -pneu * nFK;
        }
        SSP = pneu;
      }
      add_to(deficit_[i], SD, w);

      // Snow short cut: part of the input runs off directly while snow lies.
      double P = input_[r][c];
      double qd_snow = 0;
      if (snow_solid_ != nullptr && snow_solid_[r][c] > 10 && P > 0) {
        qd_snow = P * sub_.QDsnow[i];
        P -= qd_snow;
        input_[r][c] = P;
      }
      // Filling: above the macropore threshold the rest bypasses the soil.
      if (!has_soil) {
        SUZ += P;
      } else {
        const double Pgrenz = sub_.Pgrenz[i];
        if (P > Pgrenz) {
          SB += Pgrenz / nFK;
          SUZ += P - Pgrenz;
        } else {
          SB += P / nFK;
        }
        if (SB > 1) {
          const double E = (SB - 1) * nFK;
          if (nFKia >= 1) {
            SBia += E / nFKia;
            SB = 1;
            if (SBia > 1) {
              SUZ += (SBia - 1) * nFKia;
              SBia = 1;
              nFKia = 0;
            }
          } else {
            SUZ += E;
            SB = 1;
          }
        }
      }
      sbold_[r][c] = SB;
      // Drainage storage into the interflow storage; beyond its capacity the
      // saturation excess runs off.
      if (SUZ > SD - SHmax) {
        if (SD >= SHmax) {
          SIF += SUZ + SHmax - SD;
          SUZ = SD - SHmax;
        } else {
          SIF += SUZ;
          SUZ = 0;
        }
      }
      double Qsat = 0;
      if (SIF > SHmax) {
        Qsat = SIF - SHmax;
        SIF = SHmax;
      }
      const double QI = (1 - sub_.k_ELS_QI[i]) * SIF;
      QIcell_[r][c] = QI;
      SIF -= QI;
      add_to(interflow_table_[i], QI, w);

      double QD = Qsat + qd_snow;
      if (infiltration_excess_ != nullptr) QD += infiltration_excess_[r][c];
      zone.n += 1;
      zone.sx += QD * w;
      zone.RelCellSum += w;
      QDcell_[r][c] = QD;
      peak_[r][c] = std::max(peak_[r][c], QD);

      const double decay = SD >= 0 ? std::exp(-SD / m) : 1.0;
      const double QV = std::min(K_[r][c] * sub_.Kkorr[i] * decay, SUZ);
      SUZ -= QV;
      add_to(percolation_[i], QV, w);
      if (delayed) add_to(delayed_[i], sub_.alpha[i] * decay, w);

      if (stability_on_) {
        const double depth = soil_depth_[r][c];
        const double h = topmodel::water_table_height(depth, SD, eps);
        stability_index_[r][c] = topmodel::slope_stability_index(
            depth, h, wet_density_[r][c], kPi * slope_angle_[r][c] / 180, friction_angle_[r][c],
            root_cohesion_[r][c], soil_cohesion_[r][c]);
      }
    }
    if (sb_stat != nullptr) sb_stat->add_value(r, c, j, SB, 1);
    if (suz_stat != nullptr) suz_stat->add_value(r, c, j, SUZ, 1);
    if (sif_stat != nullptr) sif_stat->add_value(r, c, j, SIF, 1);
  });

  // The glacier model wrote the glacier runoff of the step into Qg row 0 of
  // every subbasin (0 without glacier) and its concentration into the
  // tracer rows. The soil carries no tracer: whatever soil water joins the
  // glacier's in the total, the total keeps the glacier water's tracer
  // amount.
  std::vector<double> glacier_water(static_cast<std::size_t>(N) + 1, 0.0);
  if (glacier_runoff_written_) {
    for (int j = 1; j <= N; ++j) glacier_water[static_cast<std::size_t>(j)] = Qg_[0][j];
  }
  for (int j = 1; j <= N; ++j) {
    const std::size_t i = static_cast<std::size_t>(j);
    const zoneFZT& outlet = fzt_.direct(0, j)[1];
    sub_.QD_input[i] = outlet.RelCellSum != 0 ? outlet.sx / outlet.RelCellSum : 0.0;
    const double e = storage_recession(dt, sub_.k_ELS_QD[i], false);
    sub_.QD[i] = sub_.QD_input[i] * (1 - e) + sub_.QD[i] * e;
    sub_.QI[i] = mean_of(interflow_table_[i]);
    sub_.percolation[i] = mean_of(percolation_[i]);
    // The deficit, percolation and baseflow are per area of the cells the
    // soil model computes, a share a of the subbasin; its runoff is over the
    // whole subbasin.
    const double a = sub_.active_share[i];
    if (a > 0) {
      sub_.QB[i] = topmodel::baseflow(sub_.T0[i], sub_.SDmean[i], sub_.m[i]);
      if (delayed) {
        sub_.QBB_input[i] = mean_of(delayed_[i]);
        const double e2 = storage_recession(dt, sub_.k_ELS_QBB[i], false);
        sub_.QBB[i] = sub_.QBB_input[i] * (1 - e2) + sub_.QBB[i] * e2;
      } else {
        sub_.QBB[i] = sub_.QBB_input[i] = 0;
      }
      sub_.SDmean[i] = mean_of(deficit_[i]) + sub_.QB[i] - sub_.percolation[i] + sub_.QBB_input[i];
    } else {
      sub_.QB[i] = sub_.QBB[i] = sub_.QBB_input[i] = sub_.SDmean[i] = 0;
    }
    const double soil = sub_.QD[i] + sub_.QI[i] + a * sub_.QB[i] + a * sub_.QBB[i];
    // The total: the soil runoff and the glacier runoff of this step.
    Qg_[0][j] = glacier_runoff_written_ ? soil + glacier_water[i] : soil;
  }
  for (int j = 1; j <= N; ++j) {
    const double g = glacier_water[static_cast<std::size_t>(j)];
    if (Qg_[0][j] == g) continue;
    for (int t = 1; t <= Qg_.tracer_count(); ++t) Qg_[t][j] = Qg_[0][j] > 0 ? Qg_[t][j] * g / Qg_[0][j] : 0.0;
  }

  // Statistics: QD, QI, QB, QBB, Qg, SUZ, SIF, SD, SB. A subbasin's value
  // counts with its area share, so that the total of a table is the mean
  // over the basin's area (its column still shows the subbasin's value).
  auto per_subbasin = [&](zone_statistics* s, auto value) {
    if (s == nullptr) return;
    s->reset_step();
    for (int j = 1; j <= N; ++j) {
      const double share = zones_.records[static_cast<std::size_t>(j)].area_share;
      s->add_sums(j, {share, share * value(static_cast<std::size_t>(j)), share});
    }
    s->end_step(year, month, day, hour, minute, 1);
  };
  per_subbasin(st_[0].table.get(), [&](std::size_t i) { return sub_.QD[i]; });
  // Baseflow over the subbasin's area (a share of it computes the soil).
  auto a = [&](std::size_t i) { return sub_.active_share[i]; };
  per_subbasin(st_[1].table.get(), [&](std::size_t i) { return sub_.QI[i] + a(i) * sub_.QB[i] + a(i) * sub_.QBB[i]; });
  per_subbasin(st_[2].table.get(), [&](std::size_t i) { return a(i) * sub_.QB[i] + a(i) * sub_.QBB[i]; });
  per_subbasin(st_[3].table.get(), [&](std::size_t i) { return a(i) * sub_.QBB[i]; });
  per_subbasin(st_[4].table.get(), [&](std::size_t i) { return Qg_[0][static_cast<int>(i)]; });
  if (suz_stat != nullptr) suz_stat->end_step(year, month, day, hour, minute, 1);
  if (sif_stat != nullptr) sif_stat->end_step(year, month, day, hour, minute, 1);
  per_subbasin(st_[8].table.get(), [&](std::size_t i) { return sub_.SDmean[i]; });
  if (sb_stat != nullptr) sb_stat->end_step(year, month, day, hour, minute, 1);

  // SUZ, SIF, SSP, SD, QD, QI, SBia, nFKia.
  for (int k : {1, 2, 5, 0, 7, 8, 3, 4}) output_grid(grid_index_[static_cast<std::size_t>(k)], 1, false);
}
