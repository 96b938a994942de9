// Expressions of the silting-up model; see silting_up_expressions.h.
#include "lateral/silting_up_expressions.h"

#include <cctype>

namespace silting {

std::vector<std::string> split_expressions(const std::string& block) {
  std::vector<std::string> out;
  std::string piece;
  for (const char ch : block) {
    if (ch == ';') {
      // "X = 1;; Y = X * 2; Z" gives "X=1" and "Y=X*2": the second ";" meets an empty piece and
      // adds nothing, and Z stays in the piece that is not pushed after the loop.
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
  return expressions.size();
}

}  // namespace silting

namespace {

// The variable an expression assigns ("" when it assigns none): a name at
// its start directly followed by "=".
std::string assigned_name(const std::string& e) {
  std::size_t n = 0;
  while (n < e.size() && (std::isalnum(static_cast<unsigned char>(e[n])) || e[n] == '_')) ++n;
  if (n == 0 || n >= e.size() || e[n] != '=' || std::isdigit(static_cast<unsigned char>(e[0]))) {
    return "";
  }
  return e.substr(0, n);
}

bool same_name(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  // Both names have to end together, so "V" does not match "V1".
  return i == a.size() && b[i] == 0;
}

}  // namespace

// The worker keeps a reference to the list, not a copy, so the caller's vector has to outlive it.
silting_up_model::expression_worker::expression_worker(const std::vector<std::string>& list)
    : expressions(list) {
  parser.init(variables);
  for (const std::string& e : expressions) {
    const std::string target = assigned_name(e);
    // A one-letter target from A to R, in either case, overwrites an input. "a=A*2" would leave
    // the doubled value for the next cell, so the flag makes set_inputs set every input again.
    if (target.size() == 1 && std::toupper(static_cast<unsigned char>(target[0])) >= 'A' &&
        std::toupper(static_cast<unsigned char>(target[0])) <= 'R') {
      assigns_inputs = true;
    }
  }
}

void silting_up_model::expression_worker::set_inputs(const silting_cell_inputs& in,
                                                   bool same_soil_and_land_use) {
  // The inputs that change from cell to cell come first in the list, so
  // that setting them finds them at once.
  variables.set_variable("P", in.intensity);
  variables.set_variable("Q", in.energy);
  // The caller may pass true only while O, R, K to N and A to J equal those of this worker's last
  // call. After clear() the list holds just P and Q here, 2 of the 18 inputs, so the full path is
  // taken.
  if (same_soil_and_land_use && !assigns_inputs && variables.size() >= 18) return;
  static const char* const kParameters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
  variables.set_variable("O", in.tillage_days);
  variables.set_variable("R", in.step_minutes);
  variables.set_variable("K", in.dg);
  variables.set_variable("L", in.sand);
  variables.set_variable("M", in.clay);
  variables.set_variable("N", in.silt);
  for (int i = 0; i < 10; ++i) {
    // su_par counts from 1: A takes su_par[1] and J takes su_par[10]. Without soil parameters all
    // ten are 0.
    variables.set_variable(kParameters[i], in.su_par != nullptr ? in.su_par[i + 1] : 0.0);
  }
}

bool silting_up_model::expression_worker::evaluate(std::size_t from, std::size_t to,
                                                 std::string& expression, std::string& message) {
  for (std::size_t i = from; i < to; ++i) {
    const std::string& result = parser.evaluate(expressions[i]);
    if (result.find("Error") != std::string::npos) {
      expression = expressions[i];
      message = result;
      return false;
    }
  }
  return true;
}

double silting_up_model::expression_worker::result(const char* variable) const {
  double value = 0;
  variables.get_variable(variable, value);
  return value;
}

double silting_up_model::expression_worker::result(const char* variable, std::size_t& slot) const {
  const std::vector<ParserVariable>& list = variables.variables();
  // The slot is only a guess, checked by name before use: a position that no longer fits costs one
  // search and cannot return another variable's value.
  if (slot < list.size() && same_name(list[slot].name, variable)) return list[slot].value;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (same_name(list[i].name, variable)) {
      slot = i;
      return list[i].value;
    }
  }
  return 0;
}

bool silting_up_model::expression_worker::compile_check(std::string& expression,
                                                      std::string& message) {
  const double su_par[11] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  variables.clear();
  set_inputs({su_par, 1, 1, 1, 1, 1, 1, 1, 1});
  for (const std::string& e : expressions) {
    const std::string& result = parser.evaluate(e);
    const auto& failure = parser.last_error();
    // The trial inputs are all 1, so "10%(A-1)" fails here with a modulus of 0 although real
    // values may suit it. Such failures are passed over.
    if (failure && !silting::value_dependent(failure->code)) {
      expression = e;
      message = result;
      return false;
    }
  }
  // The trial values must not stay behind: with an empty list the next set_inputs sets all inputs.
  variables.clear();
  return true;
}

void silting_up_model::expression_worker::warm_up() {
  std::string expression, message;
  // The outcome can be ignored, because worker 0 has already passed the same check on the same
  // list.
  compile_check(expression, message);
}
