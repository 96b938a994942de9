// The expressions of the silting-up model: the block of the section cut
// into expressions, and the per-thread parser that evaluates them per cell.
// Each worker owns one parser and one variable list; the parser keeps every
// expression compiled after its first evaluation, so a worker that has run
// the block once never parses again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lateral/silting_up_model.h"
#include "services/expression_parser.h"

namespace silting {

// The text between "{" and "}" cut at every ";"; blanks, tabs and line ends
// removed; empty pieces and the text after the last ";" dropped.
std::vector<std::string> split_expressions(const std::string& block);

// Index of the first expression that assigns the capacity V (its text holds
// "V=", in either case); the count when none does.
std::size_t first_capacity_expression(const std::vector<std::string>& expressions);

// Whether a parser failure depends on the values (a factorial of a
// non-integer, "%" by 0, an integer operand out of range) rather than on the
// text: only the text can be checked at set-up.
inline bool value_dependent(int parser_code) {
  return parser_code == 400 || parser_code == 401 || parser_code == 402;
}

}  // namespace silting

// Inputs of one cell, set before the evaluation (variables A to R).
struct silting_cell_inputs {
  const double* su_par = nullptr;  // soil parameters 1..10
  double dg = 0, sand = 0, clay = 0, silt = 0;
  double tillage_days = 0, intensity = 0, energy = 0, step_minutes = 0;
};

struct silting_up_model::expression_worker {
  explicit expression_worker(const std::vector<std::string>& list);
  expression_worker(const expression_worker&) = delete;
  expression_worker& operator=(const expression_worker&) = delete;

  // Sets the inputs A to R. The variables of the last cell stay (every
  // cell runs the whole block, so each result is assigned anew, and a
  // block that reads a variable before it is assigned fails at set-up);
  // with same_soil_and_land_use only the rain intensity P and the energy Q
  // are set, unless an expression assigns one of the inputs.
  void set_inputs(const silting_cell_inputs& in, bool same_soil_and_land_use = false);
  void set(const char* variable, double value) { variables.set_variable(variable, value); }
  // Evaluates expressions [from, to); false at the first result text that
  // reports an error, with that expression and the text.
  bool evaluate(std::size_t from, std::size_t to, std::string& expression, std::string& message);
  // A result variable, 0 when no expression assigned it. The second form
  // keeps the variable's position in `slot` for the next cell.
  double result(const char* variable) const;
  double result(const char* variable, std::size_t& slot) const;
  // Runs the block once on trial inputs: compiles every expression. False
  // with the expression and message of the first failure the text causes.
  bool compile_check(std::string& expression, std::string& message);
  void warm_up();

  const std::vector<std::string>& expressions;
  ParserVariableList variables;
  ExpressionParser parser;
  bool assigns_inputs = false;  // an expression assigns one of A to R
  // Positions of the results Z, Y, X, W and V in the variable list.
  std::size_t slots[5] = {};
};
