// Per-subbasin sums of the surface-water irrigation demand of one step, which
// the irrigation model writes and the channel routing reads later in the same
// step (one record per subbasin index 1..N; record 0 holds the totals).
#pragma once

struct irrigation_record {
  double weight_sum = 0;  // cells of the subbasin booked this step
  double amount_sum = 0;  // sum of their surface-water amounts (mm), each
                          // times its relative cell area when there is one
  double zone_code = 0;   // subbasin code
  double area_share = 0;  // share of the model area; record 0: area in km²
  double area_sum = 0;    // sum of their relative cell areas (or cell count)

  // Mean surface-water demand of the subbasin in mm; 0 without any area.
  double demand() const { return area_sum > 0 ? amount_sum / area_sum : 0.0; }
};

static_assert(sizeof(irrigation_record) == 5 * sizeof(double),
              "an irrigation record is five contiguous doubles");
