// Infiltration model of the ruvelvco64 program, and at the same time its
// soil model: the constructor first sets up the TOPMODEL soil model from
// "[soil_model]" (topmodel_soil), then reads its own section. In every
// step it splits the water input of each cell into infiltrating water and
// infiltration excess (time to ponding after Mein & Larson, Green-Ampt
// infiltration; topmodel_physics.h), then runs the soil model's step, which
// adds the excess to direct runoff.
//
// Section "[infiltration_model]" (required when the soil model is on), one
// value per line:
//   1  switch: 0 off, 1 on, 2 grids and statistic without the infiltration
//      "ignoranzparameter fuer Infiltrationsmodell, dem Vorfahr vom "
//   2  time step in minutes; must equal that of "[soil_model]" "Intervall fuer "
//   3  file name of the infiltration-excess grid
//      "Name des Infiltrations-Ueberschuss-Grids fuer "
//   4  its write code                                   "Writegrid INFEX in "
//   5  statistic file name and code               "Name des INFEXstatfiles fuer "
//   6  file name of the saturation-marker grid
//      "Name des Saettigungs-Merker-Grids fuer "
//   7  its write code                              "Writegrid Satt-Merker in "
//   8  share P_macro of the excess that seeps through macropores
//      "Durch Makroporen versickernder Anteil P fuer "
//
// Reads from the pool besides the soil model's grids: "fillable_porosity"
// (1/1, overwritten every step), "ice_firn" (optional).
// Gives: "infiltration_excess" (mm per step), "infiltration_saturation"
// (1 when the cell was ponded at the end of the step, else 0). With the
// soil model's storage-grid read code 1 the marker starts from its file as
// the previous run wrote it (a WARNING and 0 without the file).
//
// Errors: every code of the soil model's set-up; 28/11 control file not
// opened or closed; 47 infiltration on while the soil model is off; 17 an
// unreadable line or a time step other than the soil model's; 12 pool full;
// 103 any other exception.
#pragma once

#include "topmodel/topmodel_soil.h"

class infiltration_model : public topmodel_soil {
 public:
  // Never throws: 0 or the error code of the set-up.
  infiltration_model(const ModuleContext& context, int& error_code);
  ~infiltration_model() override;

  void release() override;
  void run_timestep(std::int64_t minute, std::int64_t hour, std::int64_t day, std::int64_t month,
                    std::int64_t year) override;
  void flush_buffers() override;

  int infiltration_switch() const { return infiltration_switch_; }
  double** excess() const { return excess_.rows(); }
  double** saturation() const { return marker_.rows(); }

 private:
  void construct();
  void infiltrate();

  int infiltration_switch_ = 0;
  std::string infiltration_name_ = "infiltration_model";
  std::string excess_file_, marker_file_;
  int excess_write_code_ = 0;
  int marker_write_code_ = 0;
  named_statistic infex_stat_;
  double P_macro_ = 0;
  Matrix excess_, marker_;
  int excess_index_ = 0;
  int marker_index_ = 0;
  double** fillable_ = nullptr;
  std::vector<zone_stat_record> infex_records_;
  std::unique_ptr<zone_statistics> infex_;
  time_stamp step_time_;
  bool infiltration_released_ = false;
};
