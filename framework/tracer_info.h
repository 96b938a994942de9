// Settings of one dissolved substance (tracer) of a run.
//
// The tracer settings reader fills one record per tracer from the section
// "[substance_transport]" (index 1 to the number of tracers; element 0 is not
// used) and hands the table to every module's tracer set-up
// (teilmodellklasse::init_tracers). The table is read-only after it has been
// read: a module that decays a tracer keeps its own decay factor for the
// interval at which it applies the decay.
#pragma once

#include <string>

struct TracerInfo {
  // Name of the tracer; its first three characters name the tracer's files.
  std::string name;
  // 1 = radioactive ("radioactive"), 0 = not ("non_radioactive").
  int radioactive = 0;
  // Half time in days (radioactive tracers only; greater than 0).
  double half_time = 0;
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
