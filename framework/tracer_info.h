// Settings of one dissolved substance (tracer) of a run.
//
// The tracer settings reader (parameters/tracer_settings.h) fills one record
// per tracer from the section "[substance_transport]" (index 1 to the number
// of tracers; element 0 is not used) and hands the table to every module's
// tracer set-up (submodel::init_tracers). The table is read-only
// after it has been read: a module that decays a tracer keeps its own decay
// factor for the interval at which it applies the decay.
#pragma once

#include <string>

struct TracerInfo {
  // Short name: the first three characters of the name in the control file,
  // lower case, filled up with "_"; it names the tracer's files.
  std::string name;
  // 1 = radioactive ("radioactive"), 0 = not ("non_radioactive").
  int radioactive = 0;
  // 1 = leaves with evaporating water ("evaporating"), 0 = stays behind.
  int evaporating = 0;
  // Smallest and largest concentration; the unit of the largest (mg/l, g/l
  // or kg/kg) is checked when it is read, not stored.
  double min_conc = 0;
  double max_conc = 0;
  // Half time in days (radioactive tracers, greater than 0); -9999 for the
  // others.
  double half_time = -9999;
  // Initial concentrations in the groundwater and in the soil.
  double gwini = 0;
  double soilini = 0;
  // Directory put before the tracer's file names (ends with its separator).
  std::string path;
  // Extensions of the statistics and grid files; the first three characters
  // are used.
  std::string statext;
  std::string gridext;
  // Statistics code of the tracer's statistics tables.
  int statcode = 0;
  // Write code of the tracer's concentration grids in the grid pool.
  int gridcode = 0;
};
