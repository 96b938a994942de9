// The control-file sections a program reads, and the warning about a section
// header that none of its modules reads.
//
// A misspelt optional section ("[snow_modell]") is not found by its module,
// which then stays off without an error. So every section header of the
// control file (a line whose first non-blank character is "[", its first
// word the header) is compared with the names the program can read: the
// set-up's sections, the sections of every module the program builds (each
// under any of its switches), the variables of "[meteo_names]" and the rule
// sections "[abstraction_rule_reservoir_<code>]" and
// "[abstraction_rule_abstraction_<number>]". A header outside them gives a
// WARNING naming it and the closest known name (the fewest single-character
// edits, letter case aside); the run goes on.
//
// The two kinds of program read different sections: the TOPMODEL program
// reads "[soil_model]" and "[infiltration_model]" and has no irrigation,
// silting-up, surface-routing, groundwater, spin-up or sub-step sections;
// the Richards programs read "[unsatzon_model]" and its companions. The
// soil model's own section tells which kind a control file is written for:
// "[unsatzon_model]" without "[soil_model]" the Richards programs
// (ruvelvzo64, ruvelmpi64, ruvelmpich64), "[soil_model]" without
// "[unsatzon_model]" the TOPMODEL program (ruvelvco64). The warning about a
// soil-model section of the other kind says which programs read it, and a
// program that fails to set up a run from a control file of the other kind
// says so after its own message (other_soil_model_text).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

class DiagStream;

namespace control_sections {

// Every section name (without brackets) that the program reads.
std::vector<std::string> known_names(bool topmodel, std::span<const std::string> meteo_names);

// True when the header word (with its brackets) is a section the program
// reads: one of known, or a rule section of the routing.
bool is_known(std::string_view header, std::span<const std::string> known);

// Single-character insertions, deletions and substitutions from a to b.
int edit_distance(std::string_view a, std::string_view b);

// The known name closest to the header word (brackets stripped; letter case
// counts only between names equally close).
std::string closest_name(std::string_view header, std::span<const std::string> known);

// The first words of the section header lines of a control file, in order.
std::vector<std::string> headers_of(const std::string& control_file);

// The soil model a control file is written for, by its section headers
// (as headers_of gives them): unknown when it has both soil-model sections
// or neither.
enum class soil_chain { unknown, richards, topmodel };
soil_chain soil_chain_of(std::span<const std::string> headers);

// For a program of the given kind (topmodel_program) that could not set up
// a run from control_file: a FATAL text saying that the file is one of the
// other soil model and which programs run it; empty when the file is not
// one of the other kind. shown_name names the file.
std::string other_soil_model_text(const std::string& control_file, const std::string& shown_name,
                                  bool topmodel_program, const std::string& program);

// Writes a WARNING for every header of control_file (the substituted copy
// the modules read) that is not known; returns their number. shown_name (the
// user's control file) and program name the file and the program.
int warn_unknown_sections(const std::string& control_file, const std::string& shown_name,
                          std::span<const std::string> known, const std::string& program,
                          DiagStream& log);

}  // namespace control_sections
