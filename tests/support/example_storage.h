// Example submodel: a storage in every cell that fills with an input rate and
// drains by one of two reservoir laws. It is small on purpose and shows the
// parts every module has (docs/adding-a-module.md walks through them); the
// tests step it on the submodel fixture.
//
// Control-file section "[example_storage]", one value per line, each
// followed by its description:
//   1  module switch, 0 = off                 "flow control parameter for "
//   2  time step, minutes                     "time interval for "
//   3  method, a storage_method number        "method of example_storage"
//   4  recession constant k: 1/h for method 1, 1/(mm h) for method 2
//                                             "recession constant of example_storage"
//   5  write code of the storage grid         "write code of example_storage"
//
// Reads from the grid pool:
//   "[zone_grid]"      entry 1, zone codes; cells with a code are computed
//   "example_input"    input rate, mm/h (required)
// Gives (registers):
//   "example_storage"  storage at the end of the step, mm; write code from
//                      line 5, file "example_storage.asc"
//   "example_outflow"  outflow of the step, mm; write code 10 (sum over the
//                      run, file "example_outflow.sum")
//
// Errors (a "FATAL: " entry, then the code is thrown):
//   17  unknown method, negative recession constant, unreadable value
//   33  "example_input" not in the pool
//   and those of submodel (28, 17, 63, 11).
#pragma once

#include "framework/error_codes.h"
#include "framework/submodel.h"

// The reservoir laws; S is the storage (mm), dt the step (h).
enum class storage_method {
  linear = 1,     // dS/dt = -k S, solved over the step: S e^(-k dt); Chow, Maidment & Mays (1988), Applied Hydrology, linear reservoir
  quadratic = 2,  // dS/dt = -k S^2, solved over the step: S / (1 + k S dt); the nonlinear reservoir with exponent 2
};

class example_storage : public submodel {
 public:
  static constexpr int kControlFileError = err::kControlFileEntry;

  // Reads the section and registers the two grids. With the switch 0 (or no
  // section) the module is off and registers nothing.
  explicit example_storage(const ModuleContext& context);

  // Storage after draining S (mm) for dt hours by the method with constant k.
  static double drain(storage_method method, double k, double storage, double hours);

  // One step ending at time t: adds the input of the step to every owned
  // cell, drains it and writes the grids as their write codes ask.
  void step(const time_stamp& t);

  // Releases the pool entries of the module.
  void release() override;

  storage_method method() const { return method_; }
  double** storage() const { return storage_.rows(); }
  double** outflow() const { return outflow_.rows(); }
  // Outflow of the last step summed over this process's cells, mm.
  double total_outflow() const { return total_outflow_; }

 private:
  storage_method method_ = storage_method::linear;
  double recession_ = 0;
  int storage_write_code_ = 0;
  double** input_ = nullptr;
  int storage_index_ = 0;
  int outflow_index_ = 0;
  Matrix storage_;
  Matrix outflow_;
  double total_outflow_ = 0;
};
