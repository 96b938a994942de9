// The meteorological forcing of a step beside the interpolators: the
// regional superposition of interpolated grids and the precipitation
// correction, built after the interpolators and run with them.
//
// Per step (meteorological input):
//   1. the regressions of methods 10 and 11 from the current records;
//   2. the station values of precipitation corrected while the
//      superposition is off;
//   3. the grids of every interpolator;
//   4. the superposition's grids;
//   5. the set-up's periodic grids;
//   6. the precipitation grid corrected while the superposition is on or
//      the station values cannot be corrected (grid-correction flag).
// Exactly one of 2 and 6 acts in a step. The superposition's grids and
// statistics are written with the interpolators' results.
//
// Every object that writes a step's values into a pool grid (3, 4, 5 and
// the coupling exchange at the start of the step) raises the grid's
// refresh count; the correction and irrigation, which change the
// precipitation grid in place, tell from it alone whether the grid holds a
// new step's values. The periodic grids are refreshed before the
// correction, so that a precipitation grid read in this step is corrected
// in this step, with this step's temperature and wind.
#include <memory>
#include <vector>

#include "control/model_run.h"
#include "control/model_setup.h"
#include "control/module_construction.h"
#include "framework/error_codes.h"
#include "framework/submodel.h"
#include "meteo/meteo_interpolator.h"
#include "meteo/precipitation_correction_grid.h"
#include "meteo/regional_superposition.h"

using driver::construct;

std::unique_ptr<modelobject> model_run::make_regional_superposition() {
  // The region count and ranking come with the context from the set-up.
  // The module stays on in routing-only mode.
  auto superposition = construct<RegionalSuperposition>(context_);
  superposition->set_initialized(1);
  return superposition;
}

std::unique_ptr<modelobject> model_run::make_precipitation_correction() {
  // The interpolators and their variable names, from 0; the correction is
  // off in routing-only mode whatever its switch (it reads the flag from the
  // context).
  std::vector<meteo_interpolator*> list;
  std::vector<std::string> names;
  for (std::size_t k = 1; k < interpolators_.size(); ++k) {
    list.push_back(interpolators_[k].get());
    names.push_back(k < meteo_names_.size() ? meteo_names_[k] : std::string());
  }
  int error_code = 0;
  auto correction =
      construct<precipitation_correction_grid>(context_, list, names, context_.region_count, error_code);
  if (error_code != 0) throw error_code;
  correction->set_initialized(1);
  correction->set_max_elevation(setup_->get_max_elevation());
  return correction;
}

void model_run::run_meteorological_input(const time_stamp& t) {
  auto* correction = dynamic_cast<precipitation_correction_grid*>(object(module_slot::precipitation_correction));
  auto* superposition =
      dynamic_cast<RegionalSuperposition*>(object(module_slot::regional_superposition));
  const bool superposition_on = superposition != nullptr && superposition->is_active() > 0;

  for (std::size_t k = 1; k < interpolators_.size(); ++k) {
    meteo_interpolator& m = *interpolators_[k];
    if (m.method() == 10 || m.method() == 11) m.fit_regression(0);
  }
  if (correction != nullptr && !superposition_on) correction->correct_station_values();
  for (std::size_t k = 1; k < interpolators_.size(); ++k) {
    try {
      interpolators_[k]->interpolate(t.minute, t.hour, t.day, t.month, t.year);
    } catch (int code) {
      // The step's date is the first interpolator's: where another one's
      // record differs because the first one's input ended, that is the
      // cause.
      if (k > 1 && code == err::kInterpolationDate) {
        interpolators_[1]->note_ended_before(*interpolators_[k]);
      }
      throw;
    }
  }
  if (superposition != nullptr) {
    superposition->interpolate(static_cast<int>(t.minute), static_cast<int>(t.hour),
                               static_cast<int>(t.day), static_cast<int>(t.month),
                               static_cast<int>(t.year));
  }
  if (routing_only_ == 0) setup_->refresh_periodic_grids(t.minute, t.hour, t.day, t.month, t.year);
  if (correction != nullptr && (superposition_on || correction->grid_correction())) {
    correction->correct_precipitation();
  }
}

void model_run::write_superposition_results() {
  if (auto* s = dynamic_cast<RegionalSuperposition*>(object(module_slot::regional_superposition))) {
    s->write_results();
  }
}

void model_run::flush_superposition() {
  if (auto* s = dynamic_cast<RegionalSuperposition*>(object(module_slot::regional_superposition))) {
    s->flush_buffers();
  }
}
