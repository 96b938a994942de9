/*
 * Each switch query opens the control file, looks up one section and closes the file again, even
 * when reading throws; refusing a missing module is a separate step left to the caller.
 */
#include "control/module_switch.h"

#include "framework/error_codes.h"

module_switch_reader::module_switch_reader(const ModuleContext& context) : modelobject(context) {}

int module_switch_reader::read_switch(const std::string& section, const std::string& description) {
  set_module_name(section);
  if (!control_file.open(control_file_name)) {
    if (log != nullptr) *log << "FATAL: error opening " << control_file_name << DiagStream::kEndEntry;
    throw err::kControlFileOpen;
  }
  // Stays 0 when the section is not found, so callers cannot tell an absent section from a written
  // 0.
  int value = 0;
  try {
    if (find_section("[" + section + "]", false)) read_value(value, description);
  } catch (...) {
    // The stream outlives this call, so an error must not leave it open for the next query.
    control_file.close();
    throw;
  }
  control_file.rewind();
  control_file.close();
  return value;
}

void module_not_in_program(DiagStream& diag, const std::string& class_name,
                           const std::string& section) {
  diag << "FATAL: the module " << class_name << " (section [" << section
       << "]) is switched on, but this program has no such module yet" << DiagStream::kEndEntry;
  throw err::kControlFileEntry;
}
