// Domain decomposition of the run: gathers the speed of every process, the
// zone, elevation and river-link grids and the re-infiltration switch, lets
// the decomposition functions decide the owner of every cell, and hands each
// process its strip, its piece table, its halo and the river links.
#include "control/decomposition_setup.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "framework/agreed_step.h"
#include "framework/build_variant.h"
#include "framework/comm/comm.h"
#include "framework/error_codes.h"
#include "framework/grid_pool.h"
#include "framework/region_exceptions.h"

namespace {

// Splits the model grid into row strips, one per process, and prepares what neighbouring strips
// exchange. MPIDecomposeDomain drives it: process 0 registers full-size grids, collects a time
// cost from every process, turns the costs into weights and has the partition computed; river
// links, strip bounds and owner rows then go out to the other processes, which build their piece
// tables and halo lists. The member matrices regions_, helper_ and halo_ and the river link list
// carry the results between steps. The messages pair up across processes, so every process has to
// run the steps in the same order.
constexpr const char* kSpeedFactorFile = "MpiSpeedFactor.dat";
// With 1000 rows, 1000 columns and 30 repetitions the benchmark evaluates 30 million cells, summed
// into one time.
constexpr int kBenchmarkSize = 1000;
constexpr int kBenchmarkRepetitions = 30;

}  // namespace

// Settings are adopted from the context here because later steps use members such as nrows, ncols,
// nodata, rank and size without taking them as arguments.
decomposition_setup::decomposition_setup(const ModuleContext& context) : modelobject(context) {
  adopt_run_settings(context);
  set_module_name("defaults");
}

// The "omp for" has no parallel region of its own: it shares its rows among the threads of the
// caller's region, and called outside one it runs on a single thread. The schedule is taken from
// the OpenMP runtime setting, so it can be changed without rebuilding.
void decomposition_setup::MPISpeedBenchmark(double** a, double** b, double** c, int rows, int cols,
                                            region_exceptions& errors) {
#pragma omp for schedule(runtime)
  for (int i = 1; i <= rows; ++i) {
    // An exception may not leave an OpenMP loop body, so each row runs through the collector and
    // the caller rethrows after the region.
    errors.run([&] {
      for (int j = 1; j <= cols; ++j) {
        const double x = static_cast<double>(i + j);
        a[i][j] = std::cos(x);
        b[i][j] = std::sin(x);
        c[i][j] = std::atan(std::sin(x) * std::cos(x));
      }
    });
  }
}

// Returns a cost, not a speed: a larger value means a slower process. The file replaces the
// benchmark completely when it can be opened.
double decomposition_setup::measure_speed_time() {
  std::ifstream factor(kSpeedFactorFile);
  if (factor.is_open()) {
    double t = 0;
    // An open file without a readable number gives 0; the benchmark is not used as a fallback in
    // that case.
    if (!(factor >> t)) t = 0;
    return t;
  }
  // The matrices are allocated before the clock starts, so allocation is not part of the measured
  // time.
  Matrix a = matrix(1, kBenchmarkSize, 1, kBenchmarkSize, kBenchmarkSize);
  Matrix b = matrix(1, kBenchmarkSize, 1, kBenchmarkSize, kBenchmarkSize);
  Matrix c = matrix(1, kBenchmarkSize, 1, kBenchmarkSize, kBenchmarkSize);
  double t = 0;
  for (int repetition = 0; repetition < kBenchmarkRepetitions; ++repetition) {
    const double start = comm::wtime();
    region_exceptions errors;
#pragma omp parallel
    // Every thread of the region makes this call, and the work-shared loop inside divides the rows
    // among them; each row is computed once per repetition.
    MPISpeedBenchmark(a.rows(), b.rows(), c.rows(), kBenchmarkSize, kBenchmarkSize, errors);
    errors.rethrow();
    t += comm::wtime() - start;
  }
  *log << "MPI wtime: " << t << "for instance: " << rank << DiagStream::kEndEntry;
  return t;
}

// Scans for the section by its first word, then reads four integers, of which the fourth decides.
// Without the section the values stay 0 and the result is false.
bool decomposition_setup::read_reinfiltration_mode() {
  ControlFile file;
  if (!file.open(control_file_name)) {
    ::fatal(*log, err::kControlFileOpen, "Error opening ", control_file_name);
  }
  std::string line;
  bool terminated = false;
  bool found = false;
  while (file.next_line(line, terminated)) {
    const std::size_t start = line.find_first_not_of(" \t\r\v\f");
    if (start == std::string::npos) continue;
    const std::size_t end = line.find_first_of(" \t\r\v\f", start);
    // Compares the whole first word, so leading blanks and trailing text do not matter: in "
    // [unsatzon_model] x" start is 2, end is 18 and the 16 characters between them match. A longer
    // word such as "[unsatzon_model]2" does not.
    if (line.compare(start, end == std::string::npos ? std::string::npos : end - start,
                     "[unsatzon_model]") == 0) {
      // The first match ends the search even if its line was not terminated; the section then
      // counts as not found and the zeros stand.
      found = terminated;
      break;
    }
  }
  int values[4] = {0, 0, 0, 0};
  if (found) {
    for (int& v : values) read_value(file, v, "looking for re-infiltration parameter in [unsatzon_model]");
  }
  if (!file.close()) {
    ::fatal(*log, err::kControlFileClose, "error closing ", control_file_name);
  }
  return values[3] >= 2;
}

// Allocates the three member matrices for the given rows and enters them in the pool. The entries
// point into these matrices, so this object has to outlive their use.
void decomposition_setup::register_decomposition_grids(std::int64_t first, std::int64_t last) {
  // Looks up one slot at a time: a slot counts as taken once its grid is registered, so the lookup
  // for the next grid has to follow that registration.
  auto take_index = [&]() {
    const int index = lowest_free_pool_index(grid_pool);
    if (index >= grid_pool_table::kFullIndex) {
      ::fatal(*log, err::kPoolFull,
            "when trying to create MPI-Regions: no free grid found in memory (at position ",
            grid_pool_table::kFullIndex, ")");
    }
    return index;
  };
  auto make = [&](Matrix& storage, const char* identifier, double value) {
    storage = matrix(first, last, 1, ncols, nrows);
    // Fills ncols + 1 values per row because the row pointer starts at column 0 while the cells
    // use columns 1 to ncols.
    for (std::int64_t r = first; r <= last; ++r) std::fill_n(storage[r], ncols + 1, value);
    register_grid({.index = take_index(), .identifier = identifier, .file_name = "",
                   .grid = storage.rows(), .first_row = first, .last_row = last});
  };
  make(regions_, "MPIRegions", nodata);
  make(helper_, "MPIHelper", 0);
  make(halo_, "MPIHalo", nodata);
}

// Every process measures itself, then process 0 collects the times with the sender's rank as
// message tag. The other processes return a placeholder weight of 1.0 that the partition does not
// use.
std::vector<double> decomposition_setup::speed_weights_on_root(int processes, int me) {
  std::vector<double> weights(1, 1.0);
  const double t = measure_speed_time();
  if (me != 0) {
    comm::send(&t, 1, 0, me);
    return weights;
  }
  // Filling with the local time already puts process 0's own cost in element 0, so receiving
  // starts at process 1.
  std::vector<double> times(static_cast<std::size_t>(processes), t);
  for (int k = 1; k < processes; ++k) comm::recv(&times[static_cast<std::size_t>(k)], 1, k, k);
  for (int k = 0; k < processes; ++k) {
    *log << "received MPI wtime: " << times[static_cast<std::size_t>(k)] << " for instance: " << k
         << DiagStream::kEndEntry;
  }
  weights = speed_weights(times);
  for (int k = 0; k < processes; ++k) {
    *log << "MPI performance weight: " << weights[static_cast<std::size_t>(k)]
         << " for instance: " << k << DiagStream::kEndEntry;
  }
  return weights;
}

// Needs regions_ registered over all rows, since the owners are written into it at the end. Leaves
// the river links in river_link_list_ for share_river_links or the single-process path.
domain_partition decomposition_setup::partition_on_root(bool mpi,
                                                        const std::vector<double>& weights) {
  const int links_index = find_grid("river_links", false);
  bool river_mode = links_index > 0;
  // In an MPI program river links count only if the re-infiltration switch is on as well. The
  // switch is read first, so an unreadable control file ends the run even without a river-link
  // grid.
  if (mpi) river_mode = read_reinfiltration_mode() && river_mode;
  decomposition_input input;
  input.nrows = nrows;
  input.ncols = ncols;
  input.nodata = nodata;
  input.zone = grid_pool[1].grid;
  input.elevation = grid_pool[2].grid;
  input.river_links = links_index > 0 ? grid_pool[links_index].grid : nullptr;
  if (links_index > 0) input.river_links_file = grid_pool[links_index].file_name;
  if (input.zone == nullptr) {
    ::fatal(*log, err::kNoZoneGrid, "domain decomposition: the zone grid has not been read");
  }
  domain_partition part = partition_domain(*log, input, river_mode, weights);
  // A river-link grid that marks most of the basin holds, most likely, a
  // value where 0 or nodata was meant: every marked cell is grouped with
  // its link for the split among the processes, which deserves a word.
  if (river_mode && !build_variant().topmodel) {
    std::int64_t river_cells = 0;
    for (const RiverLink& link : part.river_link_list) {
      river_cells += static_cast<std::int64_t>(link.get_cells().size());
    }
    const std::int64_t basin_cells = river_cells + part.regular_cells;
    // More than half is required: 60 river cells and 40 regular ones give 120 > 100 and a warning
    // of 60 %, while 50 and 50 give 100 > 100, which is false. An empty basin fails the test too,
    // so the percentage does not divide by 0.
    if (2 * river_cells > basin_cells) {
      *log << "WARNING: the river-link grid " << grid_pool[links_index].file_name << " marks "
           << river_cells << " of the basin's " << basin_cells << " cells ("
           << std::lround(100.0 * static_cast<double>(river_cells) / static_cast<double>(basin_cells))
           << " %) as river-link cells (cells with a value above 0); the cells without a "
              "river should hold 0 or nodata. Every marked cell is still computed by the soil "
              "model"
           << DiagStream::kEndEntry;
    }
  }
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) regions_[r][c] = part.owner(r, c);
  }
  river_link_list_ = part.river_link_list;
  return part;
}

// Rebuilds process 0's link list on the other processes, link by link, then derives both river
// cell lists locally from the full list. The receivers append, so their list must be empty on
// entry; MPIDecomposeDomain clears it.
void decomposition_setup::share_river_links(int processes, int me) {
  std::int32_t link_count = static_cast<std::int32_t>(river_link_list_.size());
  comm::broadcast(&link_count, 1, 0);
  *log << "After broadcasting numLinks: " << link_count << " for instance: " << me
       << DiagStream::kEndEntry;
  for (std::int32_t i = 0; i < link_count; ++i) {
    std::int32_t cell_count =
        me == 0 ? river_link_list_[static_cast<std::size_t>(i)].cell_count : 0;
    // The receivers size their buffer from this count, so it has to agree with the number of cells
    // process 0 packs for the link.
    comm::broadcast(&cell_count, 1, 0);
    std::vector<std::int32_t> words;
    if (me == 0) {
      words = pack_river_link_cells(river_link_list_[static_cast<std::size_t>(i)].get_cells());
    } else {
      words.resize(static_cast<std::size_t>(cell_count) * kRiverLinkCellWords);
    }
    comm::broadcast(words.data(), static_cast<std::int64_t>(words.size()), 0);
    if (me != 0) {
      std::vector<river_link_cell> cells = unpack_river_link_cells(words);
      // Link number and owner are not sent separately; they are taken from the first cell, and a
      // link without cells gets 0 for both.
      RiverLink link(cells.empty() ? 0 : cells.front().link,
                     cells.empty() ? 0 : cells.front().link_owner);
      for (const river_link_cell& cell : cells) link.add_cell(cell);
      river_link_list_.push_back(std::move(link));
    }
  }
  comm::barrier();
  build_river_cell_lists(river_link_list_, me, processes, river_cells_by_link_owner_,
                         river_cells_by_cell_owner_);
  comm::barrier();
}

void decomposition_setup::distribute_regions(const std::vector<std::int32_t>& starts,
                                             const std::vector<std::int32_t>& ends,
                                             int processes, int me) {
  // Every process holds its grids before process 0 sends the first row.
  run_agreed(true, [&] {
    // Process 0 has registered its grids over all rows before the partition, so it only takes part
    // in the agreement here.
    if (me == 0) return;
    const std::int32_t first = starts[static_cast<std::size_t>(me)];
    const std::int32_t last = ends[static_cast<std::size_t>(me)];
    register_decomposition_grids(first > 1 ? first - 1 : first, last < nrows ? last + 1 : last);
  });
  if (me == 0) {
    for (int k = 1; k < processes; ++k) {
      const std::int32_t start = starts[static_cast<std::size_t>(k)];
      const std::int32_t end = ends[static_cast<std::size_t>(k)];
      // The same widening by one row as on the receiving side, clipped at the grid edge: with 10
      // rows, strip 4 to 6 is sent rows 3 to 7 and strip 1 to 3 rows 1 to 4. Both sides must use
      // the same bounds, or a receive stays unmatched.
      const int from = start > 1 ? start - 1 : 1;
      const int to = end < nrows ? end + 1 : nrows;
      // The row number is the message tag, and the + 1 skips column 0, which holds no cell.
      for (int r = from; r <= to; ++r) comm::send(regions_[r] + 1, ncols, k, r);
    }
    return;
  }
  const std::int32_t first = starts[static_cast<std::size_t>(me)];
  const std::int32_t last = ends[static_cast<std::size_t>(me)];
  const int extended_first = first > 1 ? first - 1 : first;
  const int extended_last = last < nrows ? last + 1 : last;
  for (int r = extended_first; r <= extended_last; ++r) {
    comm::recv(regions_[r] + 1, ncols, 0, r);
  }
}

// Process 0 fills the piece rows of the whole grid, the others those of their own strip without
// the halo rows. The halo marks need the owners of the neighbouring rows, so distribute_regions
// must have finished.
void decomposition_setup::build_piece_tables(std::int32_t first, std::int32_t last,
                                             int processes, int me) {
  double** regions = regions_.rows();
  double** halo = halo_.rows();
  if (me == 0) {
    for (int r = 1; r <= nrows; ++r) {
      fill_root_piece_row(*log, r, regions[r], helper_[r], ncols, nodata, processes > 1);
    }
    mark_halo(regions, halo, 1, nrows, nrows, ncols, 0, nodata);
  } else {
    for (int r = first; r <= last; ++r) {
      fill_rank_piece_row(*log, r, regions[r], helper_[r], ncols, me, true);
    }
    mark_halo(regions, halo, first, last, nrows, ncols, me, nodata);
  }
}

// Each process knows what it needs but not what others need from it. Counts are therefore
// exchanged first, then the segments themselves, and the requests received become the send list.
// Results are appended to send_out, which the caller passes in empty.
void decomposition_setup::exchange_halo_lists(int extended_first, int extended_last,
                                              int processes, int me,
                                              std::vector<halo_segment>& send_out,
                                              std::vector<halo_segment>& receive_out) {
  std::vector<std::int32_t> needed_from;
  receive_out = build_halo_receive_list(regions_.rows(), halo_.rows(), extended_first,
                                        extended_last, ncols, processes, needed_from);
  // Every pair of processes tells each other how many segments one needs
  // from the other (0 as well), so no process waits for a message that
  // never comes.
  std::vector<std::int32_t> announced(2 * static_cast<std::size_t>(processes), 0);
  std::vector<std::int32_t> told(2 * static_cast<std::size_t>(processes), 0);
  {
    comm::RequestSet requests;
    for (int p = 0; p < processes; ++p) {
      if (p == me) continue;
      // Two words per peer: the sender's view of the peer's rank, then the number of segments
      // needed from it. Only the second word is used by the receiver.
      told[2 * p] = p;
      told[2 * p + 1] = needed_from[static_cast<std::size_t>(p)];
      requests.post_send(&told[2 * p], 2, p, 0);
      requests.post_recv(&announced[2 * p], 2, p, 0);
    }
    // The buffers are in use until the requests complete, and the counts are needed to size the
    // next ones.
    requests.wait_all();
  }
  // Sized in full before any send is posted, because growing the vector would move memory that
  // pending requests point to.
  std::vector<std::int32_t> asked(receive_out.size() * 4);
  std::vector<std::size_t> received_at(static_cast<std::size_t>(processes), 0);
  std::size_t total_asked_of_me = 0;
  for (int p = 0; p < processes; ++p) {
    if (p == me) continue;
    // Start of this peer's block, in segments: if process 1 is asked for 2 segments by process 0
    // and 3 by process 2, the blocks start at 0 and 2 and the buffer holds 5 segments, or 20
    // integers.
    received_at[static_cast<std::size_t>(p)] = total_asked_of_me;
    total_asked_of_me += static_cast<std::size_t>(std::max(announced[2 * p + 1], 0));
  }
  std::vector<std::int32_t> asked_of_me(total_asked_of_me * 4);
  {
    comm::RequestSet requests;
    for (std::size_t i = 0; i < receive_out.size(); ++i) {
      const halo_segment& s = receive_out[i];
      asked[4 * i] = s.row;
      asked[4 * i + 1] = s.first_col;
      asked[4 * i + 2] = s.count;
      // The fourth word names the asking process, so on the receiving side it becomes the peer to
      // send to, whereas in the receive list the peer is the owner of the cells.
      asked[4 * i + 3] = me;
      requests.post_send(&asked[4 * i], 4, s.peer, 0);
    }
    for (int p = 0; p < processes; ++p) {
      if (p == me) continue;
      const std::size_t from = received_at[static_cast<std::size_t>(p)];
      for (std::int32_t j = 0; j < announced[2 * p + 1]; ++j) {
        requests.post_recv(&asked_of_me[4 * (from + static_cast<std::size_t>(j))], 4, p, 0);
      }
    }
    requests.wait_all();
  }
  for (std::size_t i = 0; i < total_asked_of_me; ++i) {
    send_out.push_back(halo_segment{asked_of_me[4 * i], asked_of_me[4 * i + 1],
                                    asked_of_me[4 * i + 2], asked_of_me[4 * i + 3]});
  }
}

// Collective in an MPI program. A build without MPI takes a short path with one strip and empty
// halo lists.
void decomposition_setup::MPIDecomposeDomain(std::vector<std::int64_t>& cells_per_process_out,
                                             std::vector<halo_segment>& halo_send_list_out,
                                             std::vector<halo_segment>& halo_receive_list_out,
                                             std::int32_t& first_row_out,
                                             std::int32_t& last_row_out) {
  const bool mpi = build_variant().mpi;
  const int processes = mpi ? size : 1;
  const int me = mpi ? rank : 0;
  first_row_out = 1;
  last_row_out = nrows;
  halo_send_list_out.clear();
  halo_receive_list_out.clear();
  river_link_list_.clear();
  domain_partition part;
  std::vector<std::int32_t> starts(static_cast<std::size_t>(processes), -1);
  std::vector<std::int32_t> ends(static_cast<std::size_t>(processes), -1);
  if (!mpi) {
    register_decomposition_grids(1, nrows);
    part = partition_on_root(false, std::vector<double>(1, 1.0));
  } else {
    // Process 0 decides the owner of every cell; the others learn whether
    // it succeeded before they wait for its broadcasts.
    int failed_before_weights = 0;
    try {
      if (me == 0) register_decomposition_grids(1, nrows);
    } catch (int code) {
      // The error is held back until the times have been exchanged; leaving here at once would
      // abandon the sends of the other processes. It is thrown again inside the agreed step below.
      failed_before_weights = code;
    }
    const std::vector<double> weights = speed_weights_on_root(processes, me);
    run_agreed(true, [&] {
      if (failed_before_weights != 0) throw failed_before_weights;
      if (me == 0) part = partition_on_root(true, weights);
    });
    if (me == 0) {
      // The other processes keep their -1 entries until the broadcasts of the bounds; the vectors
      // already have one element per process, as the broadcast needs.
      starts = part.start_row;
      ends = part.end_row;
    }
  }

  if (!mpi) {
    // One process: every row, no halo.
    for (int r = 1; r <= nrows; ++r) {
      fill_root_piece_row(*log, r, regions_[r], helper_[r], ncols, nodata, false);
    }
    cells_per_process_out = part.cells_per_process;
    build_river_cell_lists(river_link_list_, 0, 1, river_cells_by_link_owner_,
                           river_cells_by_cell_owner_);
    set_decomposition_grids(regions_.rows(), helper_.rows());
    return;
  }

  share_river_links(processes, me);

  // Strips, and every process's rows of "MPIRegions".
  comm::broadcast(starts.data(), processes, 0);
  comm::broadcast(ends.data(), processes, 0);
  const std::int32_t first = starts[static_cast<std::size_t>(me)];
  const std::int32_t last = ends[static_cast<std::size_t>(me)];
  first_row_out = first;
  last_row_out = last;
  distribute_regions(starts, ends, processes, me);
  run_agreed(true, [&] { build_piece_tables(first, last, processes, me); });

  // Cells per process and the halo lists.
  cells_per_process_out.assign(static_cast<std::size_t>(processes), 0);
  if (me == 0) cells_per_process_out = part.cells_per_process;
  comm::broadcast(cells_per_process_out.data(), processes, 0);
  // The halo search covers the neighbour rows too, with the same clipped bounds that
  // distribute_regions used for the grids.
  const int extended_first = first > 1 ? first - 1 : first;
  const int extended_last = last < nrows ? last + 1 : last;
  exchange_halo_lists(extended_first, extended_last, processes, me, halo_send_list_out,
                      halo_receive_list_out);
  // Passes on row pointers into regions_ and helper_, which therefore must not be reallocated
  // afterwards while they are in use.
  set_decomposition_grids(regions_.rows(), helper_.rows());
}
