// The tracer steps of a water step of the column solver: the groundwater
// model's concentration below the groundwater layer at the start, the
// mixing of the water input into the surface value, and after the surface
// runoff the transport through the column (solute_transport) with the
// values of direct runoff and interflow that the step frame books.
//
// Works in place on the cell's column of every tracer's storage stack:
// level 0 is the water at the surface (the pond when the cell has one),
// levels 1..n the layers. A tracer that leaves with evaporating water is
// held as a concentration, any other as an amount (concentration times mm
// of water).
//
// Water that joins the surface water brings its own concentration: the
// input water the input's, surface water handed back by the silting-up
// model that model's, and silting-up runoff that a pond takes the
// silting-up water's (as silting-up runoff that runs off directly joins the
// direct runoff with it). An amount leaves the surface with each outflow as
// the transport's other outflows do: at most what the water at the highest
// concentration carries, and the share of the surface amount that the
// leaving water is of the surface water (the pond before its overflow, or
// the water that reached the surface in the water step), so that each
// step's water leaves with its own concentration. So direct runoff takes
// the share of the surface tracer that it is of the water that reached the
// surface, not all the surface holds: an amount that came with water that
// left the surface otherwise (macropores, transpiration) stays behind
// rather than leaving with a later step's runoff.
//
// The calls for one cell come from one thread; different cells
// run on different threads at once, so all per-call work is local to the
// calling thread.
#pragma once

#include <vector>

#include "framework/river_exchange_record.h"
#include "soil/column_solver.h"

class richards_soil_model;

struct soil_tracer_view {
  bool concentration = false;  // held as a concentration (else as an amount)
  double max_conc = 0;
  double half_time = 0;        // days; radioactive tracers only
  bool radioactive = false;
  double*** storage = nullptr;          // [row][col][0..n]
  double** input = nullptr;             // concentration of the water input
  double** silting = nullptr;           // of the silting-up water (optional)
  // The silting-up model's storage after its step: the tracer of the water
  // it hands on (an amount, or a concentration when held as one; optional).
  double** surface_water = nullptr;
  double** conc_qd = nullptr;           // value of the cell's direct runoff
  double** conc_qi = nullptr;           // value of its interflow
  double** groundwater_layer1 = nullptr;  // the groundwater model's concentration
};

class soil_tracer_steps final : public column_solver::water_step_tracers {
 public:
  std::vector<soil_tracer_view> tracers;  // 0-based: tracer t at t - 1
  int layers = 0;                        // n
  double** ponding = nullptr;            // pond content after the step [mm]
  double** baseflow = nullptr;           // m/s during the sub-step
  double** aquifer_thickness = nullptr;  // with the groundwater model
  bool groundwater_model = false;
  // The model whose transport operation moves the tracers (a derived model
  // may replace it); without one the plain transport runs.
  richards_soil_model* model = nullptr;
  // Per subbasin 0..N; the channel values 1..n are the concentrations of
  // infiltrating river water. Empty without the groundwater model.
  const river_exchange_record* river_records = nullptr;
  int river_record_count = 0;

  void start_of_water_step(const column_solver::column_work& w, int g) override;
  void mix_input(const column_solver::column_work& w, double input_mm, double snow_runoff_mm,
                 double silting_mm, double silting_runoff_mm, double pond_before_mm,
                 const column_solver::handed_surface_water& surface) override;
  void after_surface_runoff(const column_solver::column_work& w, int g, double surface_runoff,
                            double silting_runoff_mm, double surface_water_mm,
                            bool overflow) override;
};
