// Routing element: construction, set-up and step (bodies follow).
#include "routing/routingclass.h"

#include "framework/error_codes.h"

// Relies on fatal not coming back: the header declares this function [[noreturn]], and returning
// from such a function is undefined behaviour. The view is turned into a std::string so that it
// enters the message as an ordinary text part.
void routing_part_not_built(DiagStream& log, std::string_view what) {
  fatal(log, err::kControlFileEntry, "the routing part ", std::string(what),
        " is asked for, but this program has no such part yet");
}

// Extents are one more than the largest index, since index 0 exists in each dimension:
// tracer_count 2, subintervals 4 and node_count 10 give 3 x 11 values in node_flow and 3 x 5 x 11
// in node_flow_sub. A second call replaces the inner vectors, so it drops flows and queued water
// and invalidates pointers taken into them earlier.
void routing_nodes::resize(int tracer_count, int subintervals, int node_count) {
  // The cast comes before the addition, so the sum is formed in std::size_t and a count of -1
  // wraps to an extent of 0.
  const auto T = static_cast<std::size_t>(tracer_count) + 1;
  const auto N = static_cast<std::size_t>(node_count) + 1;
  node_flow.assign(T, std::vector<double>(N, 0.0));
  node_flow_sub.assign(T, std::vector<std::vector<double>>(
                              static_cast<std::size_t>(subintervals) + 1, std::vector<double>(N, 0.0)));
  channel_queue.assign(T, std::vector<std::vector<double>>(N));
}

namespace {
// Throws the error constant itself, so a handler has to catch that type. Being [[noreturn]], it
// lets the value-returning functions below end without a return statement.
[[noreturn]] void not_yet() { throw err::kOtherException; }
}  // namespace

// The base is built from *context.module before the body runs, so module must not be null. When
// the body throws, the base is destroyed again but ~routingclass does not run.
routingclass::routingclass(const routing_element_context& context)
    : modelobject(*context.module) { not_yet(); }
routingclass::~routingclass() = default;
int routingclass::build_wq_table(int, int, std::span<const int>, const channel_parameters&, bool) { not_yet(); }
void routingclass::set_inflow(int, int, int, const std::string&, int, double, int, const time_stamp&) { not_yet(); }
void routingclass::SetAblaufModus(const std::string&, int, text_cursor&, const time_stamp&) { not_yet(); }
void routingclass::SetSpeicherParams(const std::string&, int, text_cursor&) { not_yet(); }
void routingclass::read_reservoir_rules(const std::string&) { not_yet(); }
void routingclass::register_reservoirs(reservoir_map*) { not_yet(); }
void routingclass::register_connection_flag(connection_flag_map*) { not_yet(); }
void routingclass::init_reservoir_outflows() { not_yet(); }
void routingclass::read_abstraction_rules(const std::string&) { not_yet(); }
int routingclass::get_max_storage_elements(int) const { not_yet(); }
void routingclass::compute_area_shares() { not_yet(); }
void routingclass::write_wq_tables() { not_yet(); }
void routingclass::set_irrigation_arrays(std::vector<std::vector<double>>*, std::vector<std::vector<double>>*) { not_yet(); }
void routingclass::set_flow_arrays(routing_nodes&, const std::vector<double>*, const std::vector<int>*) { not_yet(); }
void routingclass::init_channel_states() { not_yet(); }
void routingclass::set_irrigation_records(irrigation_record*) { not_yet(); }
void routingclass::set_river_exchange_records(river_exchange_record*, int) { not_yet(); }
void routingclass::collect_reservoirs(std::vector<SP_class*>&) { not_yet(); }
void routingclass::read_inflows(routing_nodes&, const time_stamp&) { not_yet(); }
void routingclass::route_timestep(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) { not_yet(); }
void routingclass::update_river_exchange_records() { not_yet(); }
void routingclass::flush_outputs() { not_yet(); }
void routingclass::write_state(std::FILE*) { not_yet(); }
void routingclass::read_state(std::FILE*, const std::string&) { not_yet(); }
void routingclass::release() { not_yet(); }
double routingclass::manning_iteration(double, double, double&, double&, double&, double, double, double, int) { not_yet(); }
int routingclass::table_row(int, double) const { not_yet(); }
double routingclass::max_of_subintervals(const std::vector<double>&) const { not_yet(); }
double routingclass::mix_concentration(double, double, double, double) { not_yet(); }
double routingclass::difference_ratio(double, double, double) { not_yet(); }
int routingclass::channel_node(int) const { not_yet(); }
