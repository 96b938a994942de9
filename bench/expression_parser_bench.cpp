// Cost of evaluating cached expressions in a cell loop.
//
// Mimics the silting-up model's per-cell pattern: empty the variable list,
// set the inputs A to R, evaluate the expressions of the block in order and
// read back the assigned variables. Prints nanoseconds per evaluation.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/expression_parser.h"

int main(int argc, char** argv) {
  const long cells = argc > 1 ? std::stol(argv[1]) : 1000000;

  const std::vector<std::string> expressions = {
      "W = A * B + C / (D + 1)",
      "X = exp(-E * F) * sqrt(G + H) - log(I + 2)",
      "Y = (J > K) * (L - M) ^ 2 + abs(N - O)",
      "Z = P * pi + Q % 7 + sign(R - 1)",
      "V = W + X + Y + Z",
  };
  const char* const inputs[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                "J", "K", "L", "M", "N", "O", "P", "Q", "R"};
  const char* const outputs[] = {"W", "X", "Y", "Z", "V"};

  ParserVariableList vars;
  ExpressionParser parser(vars);
  double checksum = 0.0;
  long failures = 0;

  const auto t0 = std::chrono::steady_clock::now();
  for (long cell = 0; cell < cells; ++cell) {
    vars.clear();
    for (int i = 0; i < 18; ++i) vars.set_variable(inputs[i], 1.0 + 0.001 * (cell % 97) + i);
    for (const std::string& e : expressions) {
      if (parser.evaluate(e).find("Error") != std::string::npos) ++failures;
    }
    for (const char* name : outputs) {
      double v = 0.0;
      vars.get_variable(name, v);
      checksum += v;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();

  // Evaluation alone, without the per-cell list handling.
  const long repeats = cells * static_cast<long>(expressions.size());
  const auto t2 = std::chrono::steady_clock::now();
  for (long r = 0; r < repeats; ++r) {
    checksum += parser.evaluate(expressions[static_cast<std::size_t>(r) % expressions.size()]).size();
  }
  const auto t3 = std::chrono::steady_clock::now();

  const double cell_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  const double eval_ns = std::chrono::duration<double, std::nano>(t3 - t2).count();
  std::printf("cells: %ld, expressions per cell: %zu, failures: %ld, checksum: %g\n", cells,
              expressions.size(), failures, checksum);
  std::printf("per cell (clear, set 18 inputs, %zu evaluations, read 5): %.1f ns\n",
              expressions.size(), cell_ns / static_cast<double>(cells));
  std::printf("per evaluation in the cell loop: %.1f ns\n",
              cell_ns / static_cast<double>(cells * static_cast<long>(expressions.size())));
  std::printf("per evaluation alone: %.1f ns\n", eval_ns / static_cast<double>(repeats));
  return failures == 0 ? 0 : 1;
}
