// The life of one process: options, diagnostics stream, banner, the runs of
// the control files one after another, and the exit code.
#pragma once

#include <string>

// Runs the program for the build variant already set (build_variant()).
int program_main(int argc, char** argv);

// The version text of the banner: soil-model name, version, last change and
// build date, with every "$" removed.
std::string version_text(bool topmodel);
