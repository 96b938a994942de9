// Withdrawal of the root uptake of one land-use layer from the soil column.
//
// Root layers at or above the groundwater layer g lose their own uptake;
// layer 1 cannot fall below 0 and deeper layers that would turn negative
// stop at their residual content, the uptake being reduced by the water
// that was missing. Root layers below the table draw on source layers
// instead, starting at g and moving down when a source has given all it
// holds above field capacity, never below the deepest root layer; the
// water a source gives is booked as the source's uptake. A demand that the
// sources cannot meet stays unmet, so the uptake booked per layer always
// equals the water that layer lost.
#pragma once

#include "parameters/soil_record.h"
#include "soil/soil_column_view.h"

// uptake: rates per layer 1..root_layers [m/s] (in: demanded, out: booked);
// demand: scratch of the same length, which keeps the demands while sources
// below a root layer are booked. Writes col.theta. Returns the total rate
// withdrawn.
double withdraw_root_uptake(const SoilRecord& soil, int root_layers, int g, double dt,
                            column_view uptake, column_view demand, soil_column& col);
