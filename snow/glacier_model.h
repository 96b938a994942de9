// Glacier and permafrost parts of the snow model that need no grid pool:
// the glacier methods, the "[ice_firn]" and "[permafrost]" values, the
// per-subbasin glacier share and runoff storages (the state a warm start
// saves), and the per-cell physics: firn and ice melt by the glacier
// method, the depletion of the firn column, the linear runoff storages and
// the yearly turn of a cell's snow into firn or new glacier.
//
// Units: water in mm water equivalent, temperatures in °C, storage
// constants and time steps in hours, glacier fractions 0..1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snow {

// Glacier methods as "[ice_firn]" numbers them: static glaciers from the
// grid "ice_firn" (value 1 ice, 2 firn) or dynamic glaciers from
// "GlacierizedCells" and "GlacierCodes" with firn levels, mass balance and a
// yearly geometry update.
enum class GlacierMethod {
  kStaticDegreeDay = 1,        // degree-day factors of snow, firn and ice
  kStaticRadiation = 2,        // melt factor with radiation correction
  kDynamicDegreeDay = 11,      // as 1, dynamic glaciers
  kDynamicRadiation = 12,      // as 2, dynamic glaciers
  kDynamicSnowMethod = 13,     // snow by the snow model's method, firn and ice as 12
};

bool is_glacier_method(int value);
inline bool is_dynamic(GlacierMethod m) { return static_cast<int>(m) > 10; }
// Methods whose snow on both packs melts by the glacier's own index formula
// (the others run the snow model's method on both packs).
inline bool glacier_index_snow(GlacierMethod m) {
  return m == GlacierMethod::kStaticDegreeDay || m == GlacierMethod::kStaticRadiation ||
         m == GlacierMethod::kDynamicDegreeDay || m == GlacierMethod::kDynamicRadiation;
}
// Methods that scale melt by the effective radiation.
inline bool uses_radiation(GlacierMethod m) {
  return m == GlacierMethod::kStaticRadiation || m == GlacierMethod::kDynamicRadiation ||
         m == GlacierMethod::kDynamicSnowMethod;
}

// Most firn levels of a stack that "[ice_firn]" sizes: a level holds the
// snow of one year.
inline constexpr int kMaxFirnLevels = 1000;

// Largest extra weight of a glacier's lowest elevation band. The yearly
// update changes a cell of the lowest band (1 + weight) times as much as a
// cell of any other band at least; at 1000 the other bands get less than a
// thousandth of its change, and each unit of weight costs one more pass
// over the lowest band per band and repetition of the update.
inline constexpr int kMaxBand0ExtraWeight = 1000;

// Values of "[ice_firn]".
struct glacier_parameters {
  GlacierMethod method = GlacierMethod::kStaticDegreeDay;
  double ddf_ice = 0, ddf_firn = 0, ddf_snow = 0, mf = 0;
  double a_ice_min = 0, a_ice_max = 0, a_snow_min = 0, a_snow_max = 0;
  double k_ice = 1, k_firn = 1, k_snow = 1;  // h
  double initial_ice = 0, initial_firn = 0, initial_snow = 0;
  int read_grids = 0;
  int firn_levels = 0;
  double firn_base = 0, firn_per_100m = 0;
  int evaluation_month = 0, evaluation_day = 0;
  double va_scaling = 0, va_exponent = 0;
  int elevation_bands = 1, band0_extra_weight = 0;
  double debris_scaling = 1;
  double max_snow_to_create_glacier = 1000;
  double new_glacier_fraction = 0.25;
};

// Values of "[permafrost]".
struct permafrost_parameters {
  int method = 1;
  double min_snow_age_refreeze = 0;  // d
  double max_swe_snow_free = 0;      // mm
  double reduced_ksat = 0;           // m/s, kept for the soil model
};

// One subbasin's glacier share; layout fixed: it is broadcast as records of
// one 32-bit integer and two doubles.
struct subbasin_glacier_share {
  std::int32_t has_glacier = 0;
  double glacierized = 0;      // sum of the clipped fractions
  double non_glacierized = 0;  // sum of 1 - fraction
};

// Adds one cell's glacier value to its subbasin's share: above 1 counts as
// a full glacier cell, below 0 as none.
void add_to_share(subbasin_glacier_share& s, double g);

// Glacier runoff storages per subbasin (index 1..n, 0 unused), contents in
// mm over the glacierized part of the subbasin. Beside the water each
// storage keeps the amount of every tracer (mm times concentration, index
// 1..tracer count of `tracers`, 0 unused): the melt water enters with the
// input concentration its cells passed on in that step, and the storage
// lets the amount out as it lets the water out, so the glacier runoff
// leaves with the concentration of what entered. This is the glacier state
// of the storage content file.
struct glacier_runoff_state {
  std::vector<double> ice, firn, snow;
  struct amounts {
    std::vector<double> ice, firn, snow;
  };
  std::vector<amounts> tracers;
};

// One step of a linear storage with constant k (h) over a step of dt (h),
// in its exact discrete form: the mean input over the subbasin, input_mean,
// is spread over the glacierized share a of the subbasin.
double linear_storage_step(double content, double input_mean, double share, double dt_hours,
                           double k_hours);

// The name of the snow-on-glacier melt table of the static methods: the
// glacier-runoff name with "_qsgl_" before its last dot (appended when the
// name has no dot).
std::string snow_on_glacier_table_name(const std::string& runoff_name);

// The initial firn content of one level at this elevation.
inline double initial_firn_level(double elevation, double base, double per_100m) {
  const double v = (elevation - base) * per_100m;
  return v >= 0 ? v : 0.0;
}

// Melt of firn and ice of a glacierized cell in one step; zero unless the
// air is warmer than t0 and the on-glacier pack is free of snow.
struct glacier_melt_inputs {
  GlacierMethod method = GlacierMethod::kStaticDegreeDay;
  double glacier_value = 0;     // grid value (static methods: 1 ice, 2 firn)
  double firn_total = 0;        // mm (dynamic methods)
  double air_temperature = 0;   // °C
  double t0 = 0;                // °C
  double steps_per_day = 24;
  double on_glacier_solid = 0;  // mm after the snow step
  double snow_melt = 0;         // mm melted from the on-glacier pack this step
  double radiation = 0;         // effective radiation (radiation methods)
  double a_ice = 0, a_snow = 0; // seasonal radiation factors
  double debris = 1;            // cell's debris factor
  double debris_scaling = 1;    // global debris scaling factor
  double ddf_ice = 0, ddf_firn = 0, mf = 0;
};
struct glacier_melt {
  double firn = 0;  // mm
  double ice = 0;   // mm
};
glacier_melt firn_and_ice_melt(const glacier_melt_inputs& in);

// Takes `melt` from the firn column c[1..levels] top down (nodata levels
// count as 0 and become 0); returns what is left once every level is
// empty (it melts ice). c[0] becomes the sum of the levels.
double deplete_firn(double* column, int levels, double melt, double nodata);

// One cell at the evaluation date (values of the cell's grids).
struct glacier_cell_year {
  double g = 0;                       // glacierized fraction
  double g_old = 0;
  double code = 0, code_old = 0;
  double total = 0, solid = 0, liquid = 0;                   // ice-free pack
  double total_g = 0, solid_g = 0, liquid_g = 0;             // on-glacier pack
  double mass_balance = 0, old_mass_balance = 0;
  double* firn = nullptr;             // levels 0..levels
  double firn_total = 0;
};
// Moves the year's snow into firn and, where the ice-free pack exceeds
// max_snow, onto the glacier (a cell without glacier becomes a new glacier
// cell of fraction new_fraction). Returns the water taken from the
// ice-free pack (for the soil model's snow layers) and tells whether the
// cell was touched.
struct year_transfer {
  bool changed = false;
  bool new_glacier = false;
  double moved = 0;  // mm taken from the ice-free pack
};
year_transfer transfer_snow_to_firn(glacier_cell_year& cell, int levels, double max_snow,
                                    double new_fraction);

}  // namespace snow
