// The set-up's side of the coupling with a partner program: the coupling
// stage builds the exchange (control/coupling_exchange.h) from the run's
// settings as known then, and the operations of the set-up forward to it.
// Before that stage the coupling is off.
#include "control/defaultini.h"

namespace {
// The name getters return references, so their fallback needs static lifetime; a temporary in its
// place would leave callers with a dangling reference.
const std::string kNoName;
}  // namespace

// The exchange is stored before it reads its parameters, so if that read throws, coupling_ stays
// set and the getters below already forward to it. A second call replaces the earlier exchange
// with a new one.
void defaultini::GetCouplingParameters() {
  coupling_ = std::make_unique<coupling_exchange>(export_settings().context);
  coupling_->GetCouplingParameters();
}

// Having an exchange isn't enough: it must also report itself active. The null test comes first so
// that the call is skipped before the coupling stage.
bool defaultini::is_coupling_active() const { return coupling_ && coupling_->is_coupling_active(); }

const std::string& defaultini::get_sync_file_name() const {
  return coupling_ ? coupling_->get_sync_file_name() : kNoName;
}

const std::string& defaultini::get_semaphore_file_name() const {
  return coupling_ ? coupling_->get_semaphore_file_name() : kNoName;
}

const std::string& defaultini::get_semaphore_content() const {
  return coupling_ ? coupling_->get_semaphore_content() : kNoName;
}

int defaultini::get_wait_interval() const {
  return coupling_ ? coupling_->get_wait_interval() : 100;
}

coupling_mode defaultini::get_coupling_mode() const {
  return coupling_ ? coupling_->get_coupling_mode() : coupling_mode::every_step;
}

int defaultini::get_external_timestep() const {
  return coupling_ ? coupling_->get_external_timestep() : 0;
}

bool defaultini::has_external_gw_table() const {
  return coupling_ && coupling_->has_external_gw_table();
}

int defaultini::get_coupling_step_count() const {
  return coupling_ ? coupling_->get_coupling_step_count() : 0;
}

// Without an exchange the call is dropped, not queued, so grids have to be bound after
// GetCouplingParameters.
void defaultini::bind_coupling_grids(statistics_registry* registry, int capacity) {
  if (coupling_) coupling_->bind_coupling_grids(registry, capacity);
}

// The date runs from year down to hour here but starts with the hour in write_coupling_output; as
// the types are the same, the compiler won't catch a mix-up.
void defaultini::read_external_grids(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::int64_t hour) {
  if (coupling_) coupling_->read_external_grids(year, month, day, hour);
}

void defaultini::accumulate_coupling_output() {
  if (coupling_) coupling_->accumulate_coupling_output();
}

void defaultini::write_coupling_output(std::int64_t hour, std::int64_t day, std::int64_t month,
                                       std::int64_t year, int day_changed, int month_changed,
                                       int year_changed) {
  if (coupling_) {
    coupling_->write_coupling_output(hour, day, month, year, day_changed, month_changed,
                                     year_changed, current_time);
  }
}
