// Whether the control file switches a module on, read the way the module
// reads it, for the modules the driver has a place for but this program
// does not contain yet.
//
// A submodel section begins with its switch ("[evapotranspiration]" then
// "1" = on); the tracer settings begin with the number of tracers. A
// section that is absent leaves the module off. A module that is switched
// on but missing from the program ends the run (control-file error 17) with
// an entry that names the module class and its section.
#pragma once

#include <string>

#include "framework/modelobject.h"

class module_switch_reader : public modelobject {
 public:
  explicit module_switch_reader(const ModuleContext& context);

  // The first integer of "[section]", or 0 when the section is absent. A
  // first value that is no integer is the control-file error (17) with the
  // description, like the module's own reader.
  int read_switch(const std::string& section, const std::string& description);
};

// Writes "FATAL: the module <class> (section [<section>]) is switched on, but
// this program has no such module yet" and throws 17.
[[noreturn]] void module_not_in_program(DiagStream& diag, const std::string& class_name,
                                        const std::string& section);
