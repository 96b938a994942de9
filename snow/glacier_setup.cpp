// Glacier and permafrost set-up of the snow model: the section "[ice_firn]"
// and the checks of the glacier grids, the glacier statistics tables, the
// per-subbasin glacier share (process 0, broadcast), the firn stack and
// mass-balance grids, the glacier records (process 0), and the section
// "[permafrost]" with its grids and thaw-depth table.
//
// Reads from the grid pool: "ice_firn" (methods 1, 2) or "GlacierizedCells"
// and "GlacierCodes" (methods 11-13), optional
// "debris_on_glaciers", "global_radiation" or "Ieff_max" (methods 2, 12, 13);
// permafrost "ThawCoeffPermaFrost", "PermafrostThawDepth", "root_depth1",
// optional "SnowFreeDaysGrid", "SnowCoverDaysGrid". Registers the glacier
// grids listed in register_glacier_grids. Errors: 80, 84, 33, 17, 11, 28.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "framework/comm/comm.h"
#include "framework/diag_stream.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/number_scan.h"
#include "framework/storage_content_file.h"
#include "snow/snow_model.h"

namespace {

constexpr const char* kEnd = DiagStream::kEndEntry;
constexpr int kGlacierInput = 80;

}  // namespace

void snow_model::set_up_glaciers() {
  if (find_grid("ice_firn", false) <= 0 && find_grid("GlacierizedCells", false) <= 0) return;
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section("[ice_firn]", true);
  read_ice_firn_section();
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "cannot close ", control_file_name);
  }
  const snow::glacier_parameters& p = glacier_p_;
  a_ice_mean_ = p.a_ice_min + (p.a_ice_max - p.a_ice_min) / 2;
  a_ice_half_ = (p.a_ice_max - p.a_ice_min) / 2;
  a_snow_mean_ = p.a_snow_min + (p.a_snow_max - p.a_snow_min) / 2;
  a_snow_half_ = (p.a_snow_max - p.a_snow_min) / 2;
  if (snow::uses_radiation(p.method)) {
    glacier_radiation_ =
        grid_pool[get_grid_of_three("global_radiation", "Ieff_max", "ungueltiger_Name")].grid;
  }
  // Tables over subbasins take a fresh copy of the ranked subbasin records.
  auto subbasin_table = [&](glacier_table_id t, const char* header, int decimals) {
    stat_table& s = glacier_tables_[t];
    s.records = subbasin_records_;
    for (zone_stat_record& r : s.records) {
      r.weight_sum = 0;
      r.value_sum = 0;
      r.effective_weight = 0;
    }
    int error = 0;
    s.table = std::make_unique<zone_statistics>(
        error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols,
        s.records.data(), subbasin_count_, s.code, decimals, s.file, default_output_directory,
        output_list_count, output_list_codes, time_step < 60);
    if (error != 0) throw error;
    s.table->write_header(header, name, registry_, registry_capacity_);
  };
  subbasin_table(kFirnMelt, "glacier_melt_from_firn_areas__", 5);
  subbasin_table(kIceMelt, "glacier_melt_from_ice_areas__", 5);
  subbasin_table(kSnowOnGlacierMelt, "snow_melt_from_ice_areas__", 5);
  subbasin_table(kGlacierRunoff, "glacier_melt_total(firn+ice)__", 5);
  build_zone_table(kIceFreeSnow, "snow_storage_in_mm_WITHOUT_GLACIERS_", 3);
  if (snow::is_dynamic(p.method)) {
    subbasin_table(kFirnWE, "WE_in_firn_[mm_per_subbasin]", 4);
    subbasin_table(kMassBalance, "glacier_mass_balance_[mm_per_subbasin]", 5);
    subbasin_table(kMassBalanceGlacierPart, "glacier_mass_balance_[mm_GlacierPartOfSubbasin]", 5);
  }
  compute_glacier_shares(false);
  broadcast_glacier_shares();
}

// A table over the model zones (the snow model's own zone records).
void snow_model::build_zone_table(glacier_table_id t, const char* header,
                                          int decimals) {
  stat_table& s = glacier_tables_[t];
  s.records.assign(static_cast<std::size_t>(std::max(zone_count, 0)) + 1, zone_stat_record{});
  for (int z = 0; zone_records != nullptr && z <= zone_count; ++z) {
    zone_stat_record& r = s.records[static_cast<std::size_t>(z)];
    r.zone_code = zone_records[z].zone_code;
    r.area_share = zone_records[z].area_share;
  }
  int error = 0;
  s.table = std::make_unique<zone_statistics>(
      error, *log, registry_, registry_capacity_, cell_weight_grid, nrows, ncols, s.records.data(),
      zone_count, s.code, decimals, s.file, default_output_directory, output_list_count,
      output_list_codes, time_step < 60);
  if (error != 0) throw error;
  s.table->write_header(header, name, registry_, registry_capacity_);
}

// Reads count numbers of one line by a scan format of 'd' (integer) and
// 'f' (double) letters; the rest of the line is skipped. read tells how
// many values were read before the first that was not there; texts gets
// each value as written, for messages. An integer is read as the number
// written: 2.0 is 2, and 2.5 stays 2.5 for the caller's check of a whole
// number (its ".5" is no next value); one beyond the double range is read
// as an infinite value, which no int check passes. A double that is not
// finite ("nan", "inf", or beyond the double range) is not a value.
void snow_model::read_number_line(const char* format, double* values, int count, int& read,
                                  std::string* texts) {
  constexpr scan_format kNumber{.surrounding_blanks = true, .trailing_rest = true,
                                .non_finite = false};
  std::string text;
  bool terminated = false;
  read = 0;
  while (control_file.next_line(text, terminated)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (text[text.find_first_not_of(" \t\r")] == '[') return;
    std::string_view rest(text);
    for (int i = 0; i < count; ++i) {
      const scan_result r = scan_double(rest, values[i], kNumber);
      if (format[i] == 'd' && r.out_of_range) {
        values[i] = r.negative ? -HUGE_VAL : HUGE_VAL;
      } else if (!r) {
        return;
      }
      const std::string_view taken = rest.substr(0, r.used);
      const std::size_t first = taken.find_first_not_of(" \t\r\n\v\f");
      const std::size_t last = taken.find_last_not_of(" \t\r\n\v\f");
      texts[i] = std::string(taken.substr(first, last - first + 1));
      rest.remove_prefix(r.used);
      ++read;
    }
    return;
  }
}

void snow_model::read_ice_firn_section() {
  snow::glacier_parameters& p = glacier_p_;
  int method = 0;
  read_value(method, "Glacier-Method for ");
  if (!snow::is_glacier_method(method)) {
    ::fatal(*log, kGlacierInput,
            "\n-----------Fatal Error:----------\nMethod for glacier melt must be 1(resp 11 for "
            "dynamic model; t-index)\n or 2 (resp. 12 for dynamic model; t-index with correction "
            "by radiation) or 13 (dynamic glaciers with T-Index for ice and firn and the melt "
            "method used for snow as in the snow model)");
  }
  p.method = static_cast<snow::GlacierMethod>(method);
  check_glacier_grids();
  const int n = subbasin_count_;
  for (std::vector<double>* v : {&glacier_runoff_.ice, &glacier_runoff_.firn, &glacier_runoff_.snow,
                                 &ice_input_, &firn_input_, &snow_input_}) {
    v->assign(static_cast<std::size_t>(n) + 1, 0.0);
  }
  read_value(p.ddf_ice, "DDFice  for ");
  read_value(p.ddf_firn, "DDFfirn for ");
  read_value(p.ddf_snow, "DDFsnow for ");
  read_value(p.mf, "MF  for ");
  read_value(p.a_ice_min, "Aice_min for ");
  read_value(p.a_ice_max, "Aice_max for ");
  read_value(p.a_snow_min, "Asnow_min for ");
  read_value(p.a_snow_max, "Asnow_max for ");
  read_value(p.k_ice, "kice_els for ");
  read_value(p.k_firn, "kfirn_els ");
  read_value(p.k_snow, "ksnow_els for ");
  read_value(p.initial_ice, "initial Qice_els for ");
  read_value(p.initial_firn, "initial Qfirn_els ");
  read_value(p.initial_snow, "initial Qsnow_els for ");
  for (int i = 1; i <= n; ++i) {
    glacier_runoff_.ice[static_cast<std::size_t>(i)] = p.initial_ice;
    glacier_runoff_.firn[static_cast<std::size_t>(i)] = p.initial_firn;
    glacier_runoff_.snow[static_cast<std::size_t>(i)] = p.initial_snow;
  }
  read_value(melt_firn_.file, "name of the firn grid for ");
  read_value(melt_firn_.write_code, "write code for firn grid for ");
  stat_table& firn_table = glacier_tables_[kFirnMelt];
  read_two_values(firn_table.file, firn_table.code, "name of the qfirn-statistic-file for ");
  read_value(melt_ice_.file, "name of the ice grid for ");
  read_value(melt_ice_.write_code, "write code for ice grid for ");
  stat_table& ice_table = glacier_tables_[kIceMelt];
  read_two_values(ice_table.file, ice_table.code, "name of the qice-statistic-file for ");
  stat_table& runoff_table = glacier_tables_[kGlacierRunoff];
  read_two_values(runoff_table.file, runoff_table.code, "name of the qglac-statistic-file for ");
  stat_table& snow_table = glacier_tables_[kSnowOnGlacierMelt];
  if (!snow::is_dynamic(p.method)) {
    // Static glaciers: the snow-on-glacier melt goes to a table named after
    // the glacier-runoff table; the ice-free snow storage table is off.
    snow_table.file = snow::snow_on_glacier_table_name(runoff_table.file);
    snow_table.code = runoff_table.code;
    glacier_tables_[kIceFreeSnow].code = 0;
    return;
  }
  read_two_values(snow_table.file, snow_table.code, "name of the qSnowOnGlac-statistic-file for ");
  read_value(p.read_grids, "read grid parameter for glacier model ");
  double v[4] = {0, 0, 0, 0};
  std::string texts[4];
  int got = 0;
  // An integer field of the section that is out of its range ends the
  // set-up before anything is sized or looped by it.
  auto whole_field = [&](int i, int& target, int low, int high, const char* field,
                         const std::string& range) {
    if (v[i] == std::trunc(v[i]) && to_int_checked(v[i], target, low, high)) return;
    ::fatal(*log, kGlacierInput, "\n------------- Fatal Error: -------------\n", field, " of ",
            "[ice_firn]", " in ", control_file_name, " is ", texts[i],
            ": it must be a whole number ", range);
  };
  auto from_to = [](int low, int high) {
    return "from " + std::to_string(low) + " to " + std::to_string(high);
  };
  read_number_line("dff", v, 3, got, texts);
  if (got < 3) {
    ::fatal(*log, kGlacierInput, "\n------------- Fatal Error: -------------\n",
            "Could not read the three parameters firn_levels (int),\n",
            "firn_base (double), and deltafirnper100m (double)  \n",
            "for dynamic glacier modelling ");
  }
  // Each firn level holds the snow of one year (the yearly update moves the
  // levels down by one); firn has become ice long before a thousand years.
  // A stack read from a file brings its own level count.
  const int most_levels = p.read_grids == 1 ? INT_MAX : snow::kMaxFirnLevels;
  whole_field(0, p.firn_levels, 0, most_levels, "firn_levels",
              from_to(0, most_levels) + " (one firn level per year)");
  p.firn_base = v[1];
  p.firn_per_100m = v[2];
  read_number_line("dd", v, 2, got, texts);
  if (got < 2) {
    ::fatal(*log, kGlacierInput, "\n------------- Fatal Error: -------------\n",
            "Could not read the two parameters GMBEvalDay (int 1...31)\n",
            "and GMBEvalMonth (int 1..12) for dynamic glacier modelling ");
  }
  // A month or day that no date has is kept: the yearly update then never
  // runs. Only a value that no int holds is refused.
  whole_field(0, p.evaluation_month, INT_MIN, INT_MAX, "the evaluation month (GMBEvalMonth)",
              "within the int range");
  whole_field(1, p.evaluation_day, INT_MIN, INT_MAX, "the evaluation day (GMBEvalDay)",
              "within the int range");
  read_number_line("ffdd", v, 4, got, texts);
  if (got < 4) {
    ::fatal(*log, kGlacierInput, "\n------------- Fatal Error: -------------\n",
            "Could not read the four parameters VAscaling, VAexponent, numElevBands and "
            "extraWeightFactorBand0\n",
            "for Volume-Area-Relation in dynamic glacier modelling ");
  }
  p.va_scaling = v[0];
  p.va_exponent = v[1];
  // A band of a glacier holds cells of the model: more bands than cells
  // only adds empty ones.
  const int cells = static_cast<int>(std::min<std::int64_t>(std::int64_t{nrows} * ncols, INT_MAX));
  whole_field(2, p.elevation_bands, INT_MIN, cells, "numElevBands",
              "of at most " + std::to_string(cells) + ", the cells of the model");
  // The yearly update changes the lowest band n * (1 + weight) times where
  // band k is changed n - k times. A negative weight is no such count: the
  // divisor of the change would count fewer changes of the lowest band than
  // the update makes (at -1 none of them, and a divisor of 0 when only that
  // band can change).
  whole_field(3, p.band0_extra_weight, 0, snow::kMaxBand0ExtraWeight, "extraWeightFactorBand0",
              from_to(0, snow::kMaxBand0ExtraWeight) +
                  " (the lowest band's cells change at least 1 + weight times as much as "
                  "the others)");
  read_value(firn_file_, "name of the firn stack for ");
  read_value(firn_write_code_, "write code for the firn stack in ");
  stat_table& firn_we = glacier_tables_[kFirnWE];
  read_two_values(firn_we.file, firn_we.code, "name of the firn-statistic-file for ");
  read_value(mass_balance_.file, "name of the glacier mass balance grid for ");
  read_value(mass_balance_.write_code, "write code for glacier mass balance grid in ");
  read_value(old_mass_balance_.file,
             "name of the glacier mass balance grid (old reference) for ");
  read_value(old_mass_balance_.write_code,
             "write code for glacier mass balance grid (old reference) in ");
  stat_table& mb1 = glacier_tables_[kMassBalance];
  read_two_values(mb1.file, mb1.code, "name of the glacier mass balance statistics file (1) for ");
  stat_table& mb2 = glacier_tables_[kMassBalanceGlacierPart];
  read_two_values(mb2.file, mb2.code, "name of the glacier mass balance statistics file (2) for ");
  read_value(p.debris_scaling,
             "global debris scaling factor (requirede when using a debris_on_glaciers grid) ");
  stat_table& ice_free = glacier_tables_[kIceFreeSnow];
  read_two_values(ice_free.file, ice_free.code, "name of the snow statistics for snow on glacier for ");
  read_value(solid_g_.file,
             "name of the snow storage grid (solid fraction of WE, glacierized fraction of cell) for ");
  read_value(solid_g_.write_code,
             "write code for snow storage grid (solid fraction of WE, glacierized fraction of cell) in ");
  read_value(liquid_g_.file,
             "name of the snow storage grid (liquid fraction of WE, glacierized fraction of cell) for ");
  read_value(liquid_g_.write_code,
             "write code for snow storage grid (liquid fraction of WE, glacierized fraction of cell) in ");
  read_value(total_g_.file,
             "name of the snow storage grid (total on glacierized fraction of cell) for ");
  read_value(total_g_.write_code,
             "write code for snow storage grid (total on glacierized fraction of cell) in ");
  read_value(snow_melt_g_.file,
             "name of the snow snow melt grid (incl. rain, total on glacierized fraction of cell) for ");
  read_value(snow_melt_g_.write_code,
             "write code for snow melt grid (incl. rain, total on glacierized fraction of cell) in ");
  read_value(surftemp_g_.file,
             "name of the snow surface temperature grid (incl. rain, total on glacierized fraction of "
             "cell) for ");
  read_value(surftemp_g_.write_code,
             "write code for snow surface temperature  (incl. rain, total on glacierized fraction of "
             "cell) in ");
  read_value(snowtemp_g_.file,
             "name of the snow temperature grid (incl. rain, total on glacierized fraction of cell) "
             "for ");
  read_value(snowtemp_g_.write_code,
             "write code for snow temperature grid (incl. rain, total on glacierized fraction of "
             "cell) in ");
  read_value(snow_evaporation_g_.file,
             "name of the snow evaporation grid (incl. rain, total on glacierized fraction of cell) "
             "for ");
  read_value(snow_evaporation_g_.write_code,
             "write code for snow evaporation grid (incl. rain, total on glacierized fraction of "
             "cell) in ");
  read_number_line("ff", v, 2, got, texts);
  if (got >= 1) p.max_snow_to_create_glacier = v[0];
  if (got >= 2) p.new_glacier_fraction = v[1];
  if (got < 2) {
    *log << "WARNING: \n------------- warning: -------------\n"
         << "Could not read the two optional parameters maxSnowPackToCreateGlacier (double),\n"
         << "and relSizeNewGlacier (double) for dynamic glacier modelling that will be used for "
            "creating new glaciers\n"
         << "Setting default values of 1000 and 0.25, i.e. 1000 mm SWE will rmain on a cell that "
            "is partly glacierized already, the rest is put into the glacier.\n"
         << "For cells with no existing glacier, the amount > 1000 will be used to create a "
            "glacier that encompasses 25% of the cell"
         << kEnd;
  }
}

void snow_model::check_glacier_grids() {
  if (const int d = find_grid("debris_on_glaciers", false); d > 0) debris_ = grid_pool[d].grid;
  if (!snow::is_dynamic(glacier_p_.method)) {
    glacier_.g = grid_pool[get_grid("ice_firn")].grid;
    return;
  }
  glacier_.index = 0;
  glacier_.g = grid_pool[get_grid("GlacierizedCells")].grid;
  const int codes_index = get_grid("GlacierCodes");
  glacier_codes_.g = grid_pool[codes_index].grid;
  // Process 0 keeps the glacier grids whole: the yearly update runs there.
  if (distributed_) {
    whole_on_0_ = true;
    whole_ = whole_ || rank == 0;
  }
  if (rank == 0) {
    snow_first_ = 1;
    snow_last_ = nrows;
  }
  if (rank != 0) return;
  bool any_glacier = false;
  bool any_coded = false;
  for (int r = 1; r <= nrows; ++r) {
    if (glacier_.g[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      const double g = glacier_.g[r][c];
      const double code = glacier_codes_.g[r][c];
      if (g > 0 && g != nodata) {
        if (code == nodata) {
          ::fatal(*log, kGlacierInput,
                  "\n-----------Fatal Error:----------\nThere is a cell in the GlacierizedCells-grid "
                  "having no valid value in \n",
                  "GlacierCodes", " (must be an integer ID for each separate glacier) at row ", r,
                  " and col ", c);
        }
        any_glacier = true;
      }
      // Every code above 0 becomes an int glacier identifier of the glacier
      // records; a glacierized cell's code must be a finite number.
      const bool glacierized = g > 0 && g != nodata;
      int identifier = 0;
      if ((glacierized && !std::isfinite(code)) ||
          (code > 0 && !to_int_checked(code, identifier, 1))) {
        ::fatal(*log, kGlacierInput,
                "\n-----------Fatal Error:----------\nThe value ",
                storage_content::round_trip(code), " in ", "GlacierCodes", " (",
                grid_pool[codes_index].file_name, ") at row ", r, " and col ", c,
                " is not a glacier code: it must be a whole number from 1 to 2147483647");
      }
      if (subbasins_ != nullptr && subbasins_[r] != nullptr && subbasins_[r][c] != nodata &&
          code > 0) {
        any_coded = true;
      }
    }
  }
  if (!any_glacier) {
    ::fatal(*log, kGlacierInput,
            "\n-----------Fatal Error:----------\nThere are no glacierized cells in "
            "GlacierizedCells-grid (all nodata or equal to 0)!");
  }
  if (!any_coded) {
    ::fatal(*log, kGlacierInput, "\n----------- Fatal Error: ----------\nThe ", "GlacierCodes",
            " grid (", grid_pool[codes_index].file_name, ")contains nodata values only. \n",
            "Dynamic glacier modelling will not be possible without \n",
            "distinct glacier codes for each glacier");
  }
}

void snow_model::compute_glacier_shares(bool recompute) {
  const std::size_t n = static_cast<std::size_t>(subbasin_count_) + 1;
  if (!recompute) shares_.assign(n, snow::subbasin_glacier_share{});
  if (rank != 0) return;
  if (recompute) {
    for (snow::subbasin_glacier_share& s : shares_) {
      s.glacierized = 0;
      s.non_glacierized = 0;
    }
  }
  for (int r = 1; r <= nrows; ++r) {
    if (subbasins_[r] == nullptr || glacier_.g[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) {
      const double code = subbasins_[r][c];
      if (code == nodata) continue;
      const int rank_of = subbasin_ranks_.at(static_cast<std::size_t>(code));
      snow::subbasin_glacier_share& s = shares_[static_cast<std::size_t>(rank_of)];
      const double g = glacier_.g[r][c];
      if (!recompute) {
        snow::add_to_share(s, g);
      } else if (s.has_glacier != 0) {
        const double clipped = std::clamp(g, 0.0, 1.0);
        s.glacierized += clipped;
        s.non_glacierized += 1 - clipped;
      }
    }
  }
}

void snow_model::broadcast_glacier_shares() {
  if (size < 2) return;
  comm::barrier();
  std::vector<comm::flag_sum_record> records(shares_.size());
  for (std::size_t i = 0; i < shares_.size(); ++i) {
    records[i] = {shares_[i].has_glacier, shares_[i].glacierized, shares_[i].non_glacierized};
  }
  comm::broadcast(records.data(), static_cast<std::int64_t>(records.size()), 0);
  for (std::size_t i = 0; i < shares_.size(); ++i) {
    shares_[i] = {records[i].flag, records[i].first, records[i].second};
  }
}

void snow_model::register_glacier_grids() {
  if (glacier_.g == nullptr) return;
  const snow::glacier_parameters& p = glacier_p_;
  const bool dynamic = snow::is_dynamic(p.method);
  const bool energy_balance = snow::is_energy_balance_method(method());
  new_grid(melt_firn_, "melt_from_firn", 0.0, nodata, false);
  new_grid(melt_ice_, "melt_from_ice", 0.0, nodata, false);
  if (dynamic) {
    // Firn stack and mass balance: read, or the initial firn by elevation.
    // Process 0 works on whole grids: the pool's elevation and subbasin
    // grids of a decomposed run may hold only its strip, so it keeps
    // gathered copies.
    double** elevation = elevation_;
    if (distributed_) {
      glacier_whole_[0] = MPIGatherGridCopy(get_grid("[elevation_model]"), nullptr);
      glacier_whole_[1] = MPIGatherGridCopy(get_grid("zonegrid_soilmodel"), nullptr);
      if (rank == 0) elevation = glacier_whole_[0].rows();
    }
    double** subbasins = distributed_ && rank == 0 ? glacier_whole_[1].rows() : subbasins_;
    if (p.read_grids == 1) {
      firn_own_ = stack_array();
      // Process 0 keeps the whole grids; the flag is the same on every
      // process, which must all take the same way through the reader.
      const bool keep_whole = whole_ || distributed_;
      // The firn stack is walked over every column: one process keeps it
      // whole rather than only the cells of the row extents.
      glacier_p_.firn_levels = read_stack(firn_file_, firn_own_, keep_whole || size <= 1);
      refuse_not_finite_cells(firn_file_, firn_own_.rows(), glacier_p_.firn_levels);
      read_grid(mass_balance_.file, mass_balance_.own, {.keep_whole = keep_whole, .state = true});
      read_grid(old_mass_balance_.file, old_mass_balance_.own, {.keep_whole = keep_whole, .state = true});
      mass_balance_.g = mass_balance_.own.rows();
      old_mass_balance_.g = old_mass_balance_.own.rows();
    } else {
      firn_own_ = alloc_3d_matrix(snow_first_, snow_last_, 1, ncols, p.firn_levels, nrows);
    }
    firn_ = firn_own_.rows();
    const int levels = glacier_p_.firn_levels;
    firn_total_.own = matrix(snow_first_, snow_last_, 1, ncols, nrows);
    firn_total_.g = firn_total_.own.rows();
    if (p.read_grids != 1) {
      mass_balance_.own = matrix(snow_first_, snow_last_, 1, ncols, nrows);
      old_mass_balance_.own = matrix(snow_first_, snow_last_, 1, ncols, nrows);
      mass_balance_.g = mass_balance_.own.rows();
      old_mass_balance_.g = old_mass_balance_.own.rows();
    }
    if (p.read_grids != 1) {
      // Cells the loop below does not reach stay nodata.
      for (int r = snow_first_; r <= snow_last_; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          for (int k = 0; k <= levels; ++k) firn_[r][c][k] = nodata;
          firn_total_.g[r][c] = nodata;
          mass_balance_.g[r][c] = nodata;
          old_mass_balance_.g[r][c] = nodata;
        }
      }
    }
    for (int r = snow_first_; r <= snow_last_; ++r) {
      if (subbasins[r] == nullptr || glacier_.g[r] == nullptr || firn_[r] == nullptr ||
          elevation[r] == nullptr) {
        continue;
      }
      for (int c = 1; c <= ncols; ++c) {
        const bool in_subbasin = subbasins[r][c] != nodata;
        if (p.read_grids == 1) {
          if (!in_subbasin) {
            // Outside the basin the stack holds nodata, as a cold start
            // sets it: a decomposed read leaves those cells of a strip
            // unfilled, since no process owns them.
            std::fill_n(firn_[r][c], levels + 1, nodata);
            firn_total_.g[r][c] = nodata;
            continue;
          }
          firn_total_.g[r][c] = firn_[r][c][0];
          double& a = mass_balance_.g[r][c];
          double& b = old_mass_balance_.g[r][c];
          if (a == nodata && b != nodata) a = b;
          if (b == nodata && a != nodata) b = a;
          continue;
        }
        mass_balance_.g[r][c] = in_subbasin ? 0.0 : nodata;
        old_mass_balance_.g[r][c] = in_subbasin ? 0.0 : nodata;
        double* column = firn_[r][c];
        if (!in_subbasin || !(glacier_.g[r][c] > 0)) {
          for (int k = 0; k <= levels; ++k) column[k] = nodata;
          firn_total_.g[r][c] = nodata;
          continue;
        }
        double sum = 0;
        for (int k = 1; k <= levels; ++k) {
          column[k] = snow::initial_firn_level(elevation[r][c], p.firn_base, p.firn_per_100m);
          sum += column[k];
        }
        column[0] = sum;
        firn_total_.g[r][c] = sum;
      }
    }
    firn_index_ = register_grid({.index = take_free_index(),
                                 .identifier = "firn_WE_stack",
                                 .file_name = firn_file_,
                                 .stack = firn_,
                                 .levels = levels,
                                 .write_code = firn_write_code_});
    for (model_grid* m : {&mass_balance_, &old_mass_balance_}) {
      m->index = register_grid({.index = take_free_index(),
                                .identifier = m == &mass_balance_ ? "GlacierMassBalance"
                                                                  : "OldGlacierMassBalance",
                                .file_name = m->file,
                                .grid = m->g,
                                .write_code = m->write_code});
    }
  }
  // The pack on the glacierized part is state as the snow pack is: read
  // with the snow model's state grids (readgrid 1).
  if (dynamic) {
    state_grid(solid_g_, "SolidSnowStorage_onGlacier", false, true);
    state_grid(liquid_g_, "LiquidSnowStorage_onGlacier", false, true);
    state_grid(total_g_, "TotalSnowStorage_onGlacier", false, true);
    if (energy_balance) {
      state_grid(surftemp_g_, "surftemp_onGlacier", true, true);
      state_grid(snowtemp_g_, "snowtemp_onGlacier", true, true);
      energy_g_.file = "EnergyBalance_onGlacier";
      new_grid(energy_g_, "EnergyBalance_onGlacier", 0.0, 0.0, true);
    }
  } else {
    // Static glaciers keep a glacierized pack too. Its grids have no lines
    // of their own: they are kept beside the snow pack's grids as
    // "<snow grid file without extension>_onGlacier<its extension>", written at the end
    // of the run when the snow pack's grid is (ones digit 3 of its write
    // code), and otherwise not written.
    snow_melt_g_.file.clear();
    snow_melt_g_.write_code = 0;
    for (auto [m, beside] : {std::pair{&solid_g_, &solid_}, std::pair{&liquid_g_, &liquid_},
                             std::pair{&total_g_, &total_}}) {
      m->file = kept_beside(beside->file, "_onGlacier");
      m->write_code = beside->write_code % 10 == 3 ? 3 : 0;
    }
    state_grid(solid_g_, "SolidSnowStorage_onGlacier", false, true);
    state_grid(liquid_g_, "LiquidSnowStorage_onGlacier", false, true);
    state_grid(total_g_, "TotalSnowStorage_onGlacier", false, true);
  }
  // The glacier fraction and codes of the step before (copies).
  glacier_old_.file = "GlacierizedCellsOld";
  new_grid(glacier_old_, "GlacierizedCellsOld", 0.0, nodata, true);
  for (int r = snow_first_; r <= snow_last_; ++r) {
    if (glacier_.g[r] == nullptr) continue;
    for (int c = 1; c <= ncols; ++c) glacier_old_.g[r][c] = glacier_.g[r][c];
  }
  if (dynamic) {
    glacier_codes_old_.file = "GlacierCodesOld";
    new_grid(glacier_codes_old_, "GlacierCodesOld", 0.0, nodata, true);
    for (int r = snow_first_; r <= snow_last_; ++r) {
      if (glacier_codes_.g[r] == nullptr) continue;
      for (int c = 1; c <= ncols; ++c) glacier_codes_old_.g[r][c] = glacier_codes_.g[r][c];
    }
  }
  new_grid(snow_melt_g_, "SnowMelt_onGlacier", 0.0, nodata, false);
  if (dynamic) new_grid(snow_evaporation_g_, "SnowEvaporation_onGlacier", 0.0, nodata, true);
}

snow::glacier_grids snow_model::glacier_grid_view() {
  snow::glacier_grids v;
  v.nrows = nrows;
  v.ncols = ncols;
  v.nodata = nodata;
  v.cellsize = cellsize;
  v.g = glacier_.g;
  v.code = glacier_codes_.g;
  v.code_file = grid_pool[get_grid("GlacierCodes")].file_name;
  v.g_old = glacier_old_.g;
  v.code_old = glacier_codes_old_.g;
  v.mass_balance = mass_balance_.g;
  v.old_mass_balance = old_mass_balance_.g;
  v.firn = firn_;
  v.firn_total = firn_total_.g;
  v.firn_levels = glacier_p_.firn_levels;
  v.elevation = elevation_;
  v.subbasin = subbasins_;
  v.new_fraction = glacier_p_.new_glacier_fraction;
  return v;
}

void snow_model::set_up_glacier_list() {
  if (glacier_.g == nullptr || !snow::is_dynamic(glacier_p_.method)) return;
  if (rank != 0) return;
  glaciers_ = std::make_unique<snow::glacier_list>(glacier_p_, *log);
  snow::glacier_grids v = glacier_grid_view();
  if (distributed_) {
    v.elevation = glacier_whole_[0].rows();
    v.subbasin = glacier_whole_[1].rows();
  }
  glaciers_->build_glacier_list(v);
  glaciers_->set_up_volumes_and_bands(v);
}

void snow_model::set_up_permafrost() {
  if (find_grid("ThawCoeffPermaFrost", false) <= 0 || find_grid("PermafrostThawDepth", false) <= 0) {
    return;
  }
  for (model_grid* m : {&snow_free_days_, &snow_cover_days_}) {
    const std::string id = m == &snow_free_days_ ? "SnowFreeDaysGrid" : "SnowCoverDaysGrid";
    if (const int e = find_grid(id, false); e > 0) {
      m->g = grid_pool[e].grid;
    } else {
      new_grid(*m, id, 0.0, nodata, false);
    }
  }
  thaw_coefficient_ = grid_pool[get_grid("ThawCoeffPermaFrost")].grid;
  thaw_depth_ = grid_pool[get_grid("PermafrostThawDepth")].grid;
  root_depth_ = grid_pool[get_grid("root_depth" + std::to_string(1))].grid;
  if (!control_file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "error opening ", control_file_name);
  }
  find_section("[permafrost]", true);
  snow::permafrost_parameters& p = permafrost_p_;
  read_value(p.method, "Permafrost-Method for ");
  if (p.method != 1) {
    ::fatal(*log, kGlacierInput, "method for permafrost melt must be 1 (alpha*sqrt(time))");
  }
  read_value(p.min_snow_age_refreeze, "Min_Snow_Age_Refreeze for ");
  read_value(p.max_swe_snow_free, "Max_SWE_SnowFree for ");
  stat_table& thaw = glacier_tables_[kThawDepth];
  read_two_values(thaw.file, thaw.code, "name of thaw depth statistics file ");
  read_value(p.reduced_ksat, "reduced k_sat (in m/s)");
  build_zone_table(kThawDepth, "thaw_depth_in_m_", 4);
  if (!control_file.close()) {
    ::fatal(*log, err::kControlFileClose, "cannot close ", control_file_name);
  }
}

void snow_model::release_glacier_model() {
  // The thaw-depth table, then the glacier tables.
  for (glacier_table_id t : {kThawDepth, kFirnMelt, kIceMelt, kSnowOnGlacierMelt, kGlacierRunoff,
                             kIceFreeSnow, kFirnWE, kMassBalance, kMassBalanceGlacierPart}) {
    stat_table& s = glacier_tables_[t];
    if (s.table) s.table->release();
    s.table.reset();
    s.records.clear();
  }
  for (model_grid* m : {&melt_firn_, &melt_ice_, &mass_balance_, &old_mass_balance_, &solid_g_,
                        &liquid_g_, &total_g_, &snowtemp_g_, &surftemp_g_, &energy_g_,
                        &glacier_old_, &glacier_codes_old_, &snow_melt_g_, &snow_evaporation_g_,
                        &firn_total_, &snow_free_days_, &snow_cover_days_}) {
    if (m->index > 0) release_grid(m->index);
    m->index = 0;
    m->g = nullptr;
    m->own = Matrix();
  }
  if (firn_index_ > 0) release_grid(firn_index_);
  firn_index_ = 0;
  firn_ = nullptr;
  firn_own_ = stack_array();
  glacier_.g = nullptr;
  glacier_codes_.g = nullptr;
  glaciers_.reset();
  for (Matrix& m : glacier_whole_) m = Matrix();
}
