// Expressions of the silting-up model; see siltingup_expressions.h.
#include "lateral/siltingup_expressions.h"

namespace silting {

// Cuts a text block into expressions and runs them through a parser tied to one variable table.
// set_inputs fills that table with a cell's letters A to R, evaluate runs a range of the list, and
// result reads a variable back, so they are called in that order. compile_check and warm_up
// overwrite the same table with probe values.
std::vector<std::string> split_expressions(const std::string& block) {
  std::vector<std::string> out;
  std::string piece;
  for (const char ch : block) {
    if (ch == ';') {
      // Only a semicolon closes a piece, and empty pieces are dropped: "a = 1;; b=2;" gives "a=1"
      // and "b=2".
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      piece += ch;
    }
  }
  return out;
}

std::size_t first_capacity_expression(const std::vector<std::string>& expressions) {
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    const std::string& e = expressions[i];
    if (e.find("V=") != std::string::npos || e.find("v=") != std::string::npos) return i;
  }
  // Without a match the size is returned, a valid end for evaluate's half-open range.
  return expressions.size();
}

}  // namespace silting

siltingupclass::expression_worker::expression_worker(const std::vector<std::string>& list)
    : expressions(list) {
  parser.init(variables);
}

void siltingupclass::expression_worker::set_inputs(const silting_cell_inputs& in) {
  static const char* const kParameters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
  // Variables left by the previous cell must not reach this one.
  variables.clear();
  for (int i = 0; i < 10; ++i) {
    // su_par counts from 1: A takes su_par[1], J takes su_par[10].
    variables.set_variable(kParameters[i], in.su_par != nullptr ? in.su_par[i + 1] : 0.0);
  }
  variables.set_variable("K", in.dg);
  variables.set_variable("L", in.sand);
  variables.set_variable("M", in.clay);
  variables.set_variable("N", in.silt);
  variables.set_variable("O", in.tillage_days);
  variables.set_variable("P", in.intensity);
  variables.set_variable("Q", in.energy);
  variables.set_variable("R", in.step_minutes);
}

bool siltingupclass::expression_worker::evaluate(std::size_t from, std::size_t to,
                                                 std::string& expression, std::string& message) {
  for (std::size_t i = from; i < to; ++i) {
    const std::string& result = parser.evaluate(expressions[i]);
    // Failures are recognised by the result text; later expressions are then not run.
    if (result.find("Error") != std::string::npos) {
      expression = expressions[i];
      message = result;
      return false;
    }
  }
  return true;
}

double siltingupclass::expression_worker::result(const char* variable) const {
  double value = 0;
  variables.get_variable(variable, value);
  return value;
}

bool siltingupclass::expression_worker::compile_check(std::string& expression,
                                                      std::string& message) {
  const double su_par[11] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  set_inputs({su_par, 1, 1, 1, 1, 1, 1, 1, 1});
  for (const std::string& e : expressions) {
    const std::string& result = parser.evaluate(e);
    const auto& failure = parser.last_error();
    // Errors that depend on values may come from the probe's ones alone, so they do not count.
    if (failure && !silting::value_dependent(failure->code)) {
      expression = e;
      message = result;
      return false;
    }
  }
  variables.clear();
  return true;
}

void siltingupclass::expression_worker::warm_up() {
  std::string expression, message;
  compile_check(expression, message);
}
