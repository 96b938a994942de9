// Expressions: every line of the input is one expression, evaluated in turn
// against the variables A to R of the silting-up model (which the lines may
// also assign). Each line is evaluated twice, the second time from the
// parser's compiled program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/expression_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ParserVariableList variables;
  for (char name = 'A'; name <= 'R'; ++name) {
    variables.set_variable(std::string(1, name), 0.5 * (name - 'A') - 2.0);
  }
  ExpressionParser parser(variables);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    for (int pass = 0; pass < 2; ++pass) parser.evaluate(line);
    start = end + 1;
  }
  return 0;
}
