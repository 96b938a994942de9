// Per-zone (or per-subbasin) accumulator of the statistics tables and zone
// rankings. Arrays of it run 0 to n; entry 0 stands for no zone. The zone
// rankings keep the number of cells of a zone in value_sum and the total area
// in square kilometres in area_share of entry 0.
#pragma once

struct zone_stat_record {
  double weight_sum = 0;
  double value_sum = 0;
  double zone_code = 0;
  double area_share = 0;
  double effective_weight = 0;
};
