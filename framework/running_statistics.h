// The running statistics of grid values that the binary grid headers carry:
// the result a model object's accumulator gives and the accumulator's state.
#pragma once

// Count, minimum, maximum, sum, mean and standard deviation of the values
// given to the statistics accumulator.
struct accumulated_statistics {
  double count = 0;
  double minimum = 0;
  double maximum = 0;
  double sum = 0;
  double mean = -9999;
  double std_dev = -9999;
};

// What the accumulator keeps between its calls.
struct statistics_accumulator {
  double count = 0;
  double minimum = 0;
  double maximum = 0;
  double sum = 0;
  double sum_of_squares = 0;
  double threshold = 0;
  bool has_value = false;
};
