// Known control-file sections and the unknown-section warning; see the header.
#include "control/control_sections.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "control/run_sequence.h"
#include "framework/control_file.h"
#include "framework/diag_stream.h"

namespace control_sections {
namespace {

using names = std::vector<std::string_view>;

// The soil model's own section of each kind of program, and the programs.
constexpr const char* kRichardsSection = "[unsatzon_model]";
constexpr const char* kTopmodelSection = "[soil_model]";
constexpr const char* kRichardsPrograms =
    "ruvelvzo64 or, with MPI processes, ruvelmpi64 (OpenMPI) or ruvelmpich64 (MPICH)";
constexpr const char* kTopmodelProgram = "ruvelvco64";

// Sections the set-up reads in every program.
const char* const kSetupSections[] = {
    "output_interval", "output_list",      "coordinates",     "meteo_data_count",
    "meteo_names",     "model_time",       "zone_grid",       "elevation_model",
    "standard_grids",  "variable_grids",   "multilayer_landuse", "landuse_table",
    "soil_table",      "radiation_correction", "region_transition_distance",
    "evapotranspiration", "ExternalCoupling"};

// Sections a module can read, under any of its switches.
names sections_of(module_slot slot, bool topmodel) {
  // The views returned point at string literals, so they stay valid after the call. A section may
  // appear under several slots; known_names drops the repeats.
  switch (slot) {
    case module_slot::tracer_settings:
      return {"substance_transport"};
    case module_slot::regional_superposition:
      return {"RegionalSuperposition"};
    case module_slot::precipitation_correction:
      return {"precipitation_correction"};
    case module_slot::radiation_correction:
      return {"radiation_correction"};
    case module_slot::evapotranspiration:
      return {"evapotranspiration", "lake_model"};
    case module_slot::snow_model:
      return {"snow_model", "lake_model", "ice_firn", "permafrost"};
    case module_slot::interception_model:
      return {"interception_model"};
    case module_slot::silting_up:
      return {"SiltingUpModel"};
    case module_slot::soil_model:
      // Both soil models share a slot, so the program decides: "infiltration_model" is known only
      // with TOPMODEL, "heat_transfer" only without it.
      if (topmodel) return {"soil_model", "infiltration_model", "lake_model"};
      return {"unsatzon_model", "heat_transfer", "unsatzon_tuning", "permafrost",
              "lake_model", "LayeredSnowModel", "LayeredSnowProperties"};
    case module_slot::surface_routing:
      return {"SurfaceRoutingModel"};
    case module_slot::irrigation:
      // The set-up reads the rule table for the irrigation module.
      return {"irrigation", "irrigation_table"};
    case module_slot::groundwater:
      return {"groundwater_flow", "groundwater_tuning", "lake_model"};
    case module_slot::routing:
      return {"routing_model", "lake_model"};
    case module_slot::point_output:
      return {"special_output"};
    case module_slot::data_assimilation:
      return {"data_assimilation"};
    // These two add nothing here. Without a default label, a compiler that checks enum switches
    // can point out a new slot that has no case.
    case module_slot::setup:
    case module_slot::count:
      break;
  }
  return {};
}

// Sections read by the driver's own build steps.
names sections_of(build_part part) {
  switch (part) {
    case build_part::substep_count:
      return {"soil_surface_groundwater_substeps"};
    case build_part::lake_and_snow:
      return {"lake_model"};
    default:
      return {};
  }
}

std::string lower(std::string_view text) {
  std::string s(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char beyond
  // ASCII can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each bracket is removed independently, so a header that lacks its closing one, such as
// "[soil_table", still yields a usable name for closest_name.
std::string_view without_brackets(std::string_view header) {
  if (!header.empty() && header.front() == '[') header.remove_prefix(1);
  if (!header.empty() && header.back() == ']') header.remove_suffix(1);
  return header;
}

// "[<prefix><digits>]"
bool is_numbered(std::string_view header, std::string_view prefix) {
  // The 3 stands for two brackets and at least one digit. With the 27-character prefix
  // "abstraction_rule_reservoir_", a header needs 30 characters: "[abstraction_rule_reservoir_7]"
  // just passes, and the same text without the 7 fails.
  if (header.size() < prefix.size() + 3 || header.front() != '[' || header.back() != ']') {
    return false;
  }
  const std::string_view inner = header.substr(1, header.size() - 2);
  if (!inner.starts_with(prefix) || inner.size() == prefix.size()) return false;
  const std::string_view digits = inner.substr(prefix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Builds the list that is_known and closest_name search, from the fixed set-up sections, the
// program's creation sequence and the meteorological variables. A module outside that sequence
// adds nothing, so a section only it reads counts as unknown. The order matters slightly:
// closest_name keeps the earlier of two equally close names.
std::vector<std::string> known_names(bool topmodel, std::span<const std::string> meteo_names) {
  std::vector<std::string> known;
  const auto add = [&](std::string_view name) {
    // Empty names must stay out, because closest_name takes an empty best as "no candidate yet".
    if (name.empty()) return;
    if (std::find(known.begin(), known.end(), name) == known.end()) known.emplace_back(name);
  };
  for (const char* name : kSetupSections) add(name);
  const run_sequence& sequence = sequence_of(topmodel);
  if (sequence.has_spinup) add("SpinUp");
  // Routing-only mode reads the name of the total-runoff table there.
  if (sequence.has_routing_only_mode) add("unsatzon_model");
  for (const build_step& step : sequence.creation) {
    const names list =
        step.part == build_part::module ? sections_of(step.slot, topmodel) : sections_of(step.part);
    for (const std::string_view name : list) add(name);
  }
  // A meteorological variable's section is headed by its name up to the
  // first blank.
  for (const std::string& variable : meteo_names) {
    // Without a blank, find_first_of gives npos and substr keeps the whole name. A name that
    // starts with a blank becomes empty and is dropped by add.
    add(std::string_view(variable).substr(0, variable.find_first_of(" \t")));
  }
  return known;
}

// Numbered rule sections are matched by pattern, since their numbers are open-ended; everything
// else must equal a known name exactly, including case, so "[Soil_Table]" is unknown.
bool is_known(std::string_view header, std::span<const std::string> known) {
  if (is_numbered(header, "abstraction_rule_reservoir_") ||
      is_numbered(header, "abstraction_rule_abstraction_")) {
    return true;
  }
  // The size test comes first because front() and back() must not be called on an empty view.
  if (header.size() < 2 || header.front() != '[' || header.back() != ']') return false;
  const std::string_view name = without_brackets(header);
  return std::find(known.begin(), known.end(), name) != known.end();
}

// Levenshtein distance (insertions, deletions and substitutions cost 1 each) kept in a single row:
// before step i, row[j] is the distance from the first i-1 characters of a to the first j of b.
// For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the result is 1.
int edit_distance(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] must be saved before it is overwritten: it is the cost from above for this
      // column and the diagonal for the next one.
      const int above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Ranks by distance without regard to case, then by exact distance. "[SNOW_MODEL]" thus finds
// "snow_model" at folded distance 0, although 9 letters differ exactly. An empty list gives an
// empty string.
std::string closest_name(std::string_view header, std::span<const std::string> known) {
  const std::string_view name = without_brackets(header);
  const std::string folded = lower(name);
  std::string best;
  int best_folded = 0;
  int best_exact = 0;
  for (const std::string& candidate : known) {
    const int folded_distance = edit_distance(folded, lower(candidate));
    const int exact_distance = edit_distance(name, candidate);
    if (best.empty() || folded_distance < best_folded ||
        (folded_distance == best_folded && exact_distance < best_exact)) {
      best = candidate;
      best_folded = folded_distance;
      best_exact = exact_distance;
    }
  }
  return best;
}

// Collects headers in file order, repeats included. A file that cannot be opened gives an empty
// list, so the callers then report nothing.
std::vector<std::string> headers_of(const std::string& control_file) {
  std::vector<std::string> headers;
  std::ifstream in(control_file);
  std::string line;
  while (std::getline(in, line)) {
    // With CRLF line ends, the carriage return would otherwise stay attached to the header, as
    // only spaces and tabs end it below, and no name would match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cut_comment(line);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '[') continue;
    const std::size_t end = line.find_first_of(" \t", first);
    // The header ends at the first blank, so "[soil table]" is stored as "[soil", which is_known
    // rejects for its missing bracket.
    headers.push_back(line.substr(first, end == std::string::npos ? std::string::npos : end - first));
  }
  return headers;
}

soil_chain soil_chain_of(std::span<const std::string> headers) {
  const auto has = [&](std::string_view header) {
    return std::find(headers.begin(), headers.end(), header) != headers.end();
  };
  const bool richards = has(kRichardsSection);
  const bool topmodel = has(kTopmodelSection);
  // Equal flags mean that both sections are present or neither is; the file then does not settle
  // which model it belongs to.
  if (richards == topmodel) return soil_chain::unknown;
  return richards ? soil_chain::richards : soil_chain::topmodel;
}

// Returns a message only when the file clearly belongs to the other soil model; a matching or
// undecided file gives an empty string. Nothing is logged or thrown here.
std::string other_soil_model_text(const std::string& control_file, const std::string& shown_name,
                                  bool topmodel_program, const std::string& program) {
  const soil_chain chain = soil_chain_of(headers_of(control_file));
  if (topmodel_program && chain == soil_chain::richards) {
    return "FATAL: " + shown_name + " is a control file of the Richards soil model (it has " +
           std::string(kRichardsSection) + " and no " + kTopmodelSection + "): run it with " +
           kRichardsPrograms + "; " + program + " runs the TOPMODEL soil model";
  }
  if (!topmodel_program && chain == soil_chain::topmodel) {
    return "FATAL: " + shown_name + " is a control file of the TOPMODEL soil model (it has " +
           std::string(kTopmodelSection) + " and no " + kRichardsSection + "): run it with " +
           kTopmodelProgram + "; " + program + " runs the Richards soil model";
  }
  return {};
}

// Writes one entry for each occurrence of an unknown header, so a repeated section is reported and
// counted repeatedly. The file is read from control_file, while shown_name appears only in the
// text.
int warn_unknown_sections(const std::string& control_file, const std::string& shown_name,
                          std::span<const std::string> known, const std::string& program,
                          DiagStream& log) {
  int warned = 0;
  for (const std::string& header : headers_of(control_file)) {
    if (is_known(header, known)) continue;
    ++warned;
    log << "WARNING: the control file " << shown_name << " has a section " << header
        << " that no module of " << program << " reads; its lines are ignored (";
    // A soil-model section of the other kind of program is no misspelling.
    if (header == kRichardsSection) {
      log << "a section of the Richards soil model, read by ruvelvzo64, ruvelmpi64 and "
             "ruvelmpich64";
    } else if (header == kTopmodelSection || header == "[infiltration_model]") {
      log << "a section of the TOPMODEL soil model, read by " << kTopmodelProgram;
    } else {
      log << "did you mean [" << closest_name(header, known) << "]?";
    }
    // Closes the parenthesis opened before the branches and ends the entry they share.
    log << ")" << DiagStream::kEndEntry;
  }
  return warned;
}

}  // namespace control_sections
