// The set-up's side of the coupling with a partner program: the coupling
// stage builds the exchange (control/coupling_exchange.h) from the run's
// settings as known then, and the operations of the set-up forward to it.
// Before that stage the coupling is off.
#include "control/model_setup.h"

namespace {
// The name getters return a reference to this string while no exchange exists, so it must outlive
// their calls.
const std::string kNoName;
}  // namespace

void model_setup::GetCouplingParameters() {
  // Running the stage again destroys the earlier exchange, so don't keep references from the
  // getters across this call.
  coupling_ = std::make_unique<coupling_exchange>(export_settings().context);
  coupling_->GetCouplingParameters();
}

// False without an exchange, and also when one exists but reports itself inactive.
bool model_setup::is_coupling_active() const { return coupling_ && coupling_->is_coupling_active(); }

const std::string& model_setup::get_sync_file_name() const {
  return coupling_ ? coupling_->get_sync_file_name() : kNoName;
}

const std::string& model_setup::get_semaphore_file_name() const {
  return coupling_ ? coupling_->get_semaphore_file_name() : kNoName;
}

const std::string& model_setup::get_semaphore_content() const {
  return coupling_ ? coupling_->get_semaphore_content() : kNoName;
}

int model_setup::get_wait_interval() const {
  return coupling_ ? coupling_->get_wait_interval() : 100;
}

coupling_mode model_setup::get_coupling_mode() const {
  // The fallback is also a real mode, so this result alone does not show that coupling is off.
  return coupling_ ? coupling_->get_coupling_mode() : coupling_mode::every_step;
}

int model_setup::get_external_timestep() const {
  return coupling_ ? coupling_->get_external_timestep() : 0;
}

bool model_setup::has_external_gw_table() const {
  return coupling_ && coupling_->has_external_gw_table();
}

int model_setup::get_coupling_step_count() const {
  return coupling_ ? coupling_->get_coupling_step_count() : 0;
}

void model_setup::bind_coupling_grids(statistics_registry* registry, int capacity) {
  // A call before the coupling stage is dropped, not kept for later, so bind after
  // GetCouplingParameters.
  if (coupling_) coupling_->bind_coupling_grids(registry, capacity);
}

void model_setup::read_external_grids(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::int64_t hour) {
  // The guard tests only that an exchange exists; an inactive one still gets the call.
  if (coupling_) coupling_->read_external_grids(year, month, day, hour);
}

void model_setup::accumulate_coupling_output() {
  if (coupling_) coupling_->accumulate_coupling_output();
}

// Time runs from hour to year here but from year to hour in read_external_grids; all are
// std::int64_t, so swapped arguments would still compile.
void model_setup::write_coupling_output(std::int64_t hour, std::int64_t day, std::int64_t month,
                                       std::int64_t year, int day_changed, int month_changed,
                                       int year_changed) {
  if (coupling_) {
    // current_time comes from the set-up itself, not from the caller.
    coupling_->write_coupling_output(hour, day, month, year, day_changed, month_changed,
                                     year_changed, current_time);
  }
}
