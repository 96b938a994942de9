// Operations of the soil model that this program does not have yet. Each
// ends the run with a FATAL entry naming itself (code 17) instead of doing
// nothing: a run that reaches one needs it. An operation leaves this file
// when it is built.
#include "unsatzone/unsatzonmodellklasse.h"

#define RUVEL_SOIL_NOT_BUILT(operation) not_built("its operation " #operation)

void unsatzonmodellklasse::read_layered_snow_properties() { RUVEL_SOIL_NOT_BUILT(read_layered_snow_properties); }
void unsatzonmodellklasse::init_layered_snow() { RUVEL_SOIL_NOT_BUILT(init_layered_snow); }
