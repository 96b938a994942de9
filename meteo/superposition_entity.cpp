// Parsing of superposition entities; see superposition_entity.h.
#include "meteo/superposition_entity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace meteo {

namespace {

// Reads the text of superposition entities into structures and checks it against the region codes
// of the grid. parse_entity walks forward through the body with one position that value_of moves
// behind each value, so the keys have to come in the order in which they are asked for. Values are
// cut into words and the numbers among them must be readable to the last character. Errors are
// thrown as entity_error: 17 for syntax, 134 for region lists and 135 for a wrong number of
// weights.
constexpr std::string_view kSeparators = " \t\r\n,";

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSeparators);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSeparators);
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while ((i = s.find_first_not_of(kSeparators, i)) != std::string_view::npos) {
    // The last word has no separator behind it; min turns the npos of that search into the end of
    // the text.
    const auto end = std::min(s.find_first_of(kSeparators, i), s.size());
    words.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

[[noreturn]] void missing(std::string_view entity, std::string_view key, std::string_view what) {
  throw entity_error{17, "error in control file, superposition entity " + std::string(entity) +
                             ": " + std::string(what) + " \"" + std::string(key) + "\""};
}

// Reads the value of key from the text behind pos; pos moves behind its ";".
std::string value_of(std::string_view text, std::size_t& pos, std::string_view key,
                     std::string_view entity) {
  // This is a plain substring search from pos, so items standing before the key are passed over
  // unread.
  const auto k = text.find(key, pos);
  if (k == std::string_view::npos) missing(entity, key, "missing key");
  // "=" follows the key (blanks between); a value reaching into the next
  // item lacks its ";".
  const auto eq = text.find_first_not_of(" \t\r\n", k + key.size());
  if (eq == std::string_view::npos || text[eq] != '=') missing(entity, key, "no \"=\" behind key");
  const auto semi = text.find(';', eq + 1);
  // In "regions = 1 2 weights = 3 4;" the first value would run on to the last semicolon; the
  // second "=" inside it gives this away. A value can therefore not contain "=".
  if (semi == std::string_view::npos || text.substr(eq + 1, semi - eq - 1).find('=') != std::string_view::npos) {
    missing(entity, key, "no \";\" behind the value of key");
  }
  pos = semi + 1;
  return std::string(text.substr(eq + 1, semi - eq - 1));
}

std::string first_word(const std::string& value, std::string_view key, std::string_view entity) {
  const auto words = split(value);
  if (words.empty()) missing(entity, key, "no value for key");
  return words.front();
}

// Succeeds only when the whole word is a number that fits T. "12a", an empty word and a leading
// plus sign all fail, and from_chars skips no blanks, so callers trim or split first.
template <typename T>
bool scan(const std::string& word, T& out) {
  const char* end = word.data() + word.size();
  const auto [p, ec] = std::from_chars(word.data(), end, out);
  return ec == std::errc{} && p == end;
}

std::string head(std::string_view module, std::string_view what, const std::string& entity,
                 const std::string& input) {
  return "\nerror reading " + std::string(what) + " in " + std::string(module) + " entity: " +
         entity + ", inputgrid " + input;
}

}  // namespace

int parse_entity_count(std::string_view line) {
  // -1 means that the line does not hold the count; a line that names it but is malformed throws
  // instead, and negative counts are refused, so the two cannot be confused.
  if (line.find("NumberOfEntities") == std::string_view::npos) return -1;
  const auto eq = line.find('=');
  // A missing "=" is passed on as a missing ";", so the single test below covers both before
  // substr uses the positions.
  const auto semi = eq == std::string_view::npos ? eq : line.find(';', eq + 1);
  int n = 0;
  if (semi == std::string_view::npos || !scan(trim(line.substr(eq + 1, semi - eq - 1)), n) || n < 0) {
    throw entity_error{17, "error in control file, \"NumberOfEntities\" needs \"= <count>;\""};
  }
  return n;
}

// The module name serves only for messages. region_codes fixes how many regions and weights each
// input must list, and in which order.
superposition_entity parse_entity(std::string_view text, std::string_view module,
                                  std::span<const int> region_codes) {
  superposition_entity e;
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) missing("(unnamed)", "{", "missing");
  const auto words = split(text.substr(0, brace));
  // Further words before the brace are ignored, and an entity without a name is accepted with an
  // empty one.
  e.name = words.empty() ? std::string() : words.front();
  const std::string_view body = text.substr(brace + 1);
  const std::size_t n = region_codes.size();
  std::size_t pos = 0;
  // Each round consumes one group of entityinputgrid, regions and weights. The output keys are
  // read after the last group, so they must follow it in the text.
  while (body.find("entityinputgrid", pos) != std::string_view::npos) {
    superposition_input in;
    in.identifier = first_word(value_of(body, pos, "entityinputgrid", e.name), "entityinputgrid", e.name);
    const auto codes = split(value_of(body, pos, "regions", e.name));
    // The counts must agree before the loop below indexes codes by the positions of region_codes.
    if (codes.size() != n) {
      throw entity_error{134, head(module, "regions", e.name, in.identifier) +
                                  "\nThe number of regions here (" + std::to_string(codes.size()) +
                                  ") does not equal the number of\nregions in the regiongrid (" +
                                  std::to_string(n) + ")\n"};
    }
    for (std::size_t p = 0; p < n; ++p) {
      int code = 0;
      if (!scan(codes[p], code)) missing(e.name, "regions", "unreadable region code of key");
      // The list has to match the grid position by position. With grid codes 1 2 3, the list 1 3 2
      // fails at position 2, which should be 2 but was read as 3.
      if (code == region_codes[p]) {
        in.regions.push_back(code);
        continue;
      }
      // This only selects the wording: a code of the grid in the wrong place, or one the grid does
      // not have. Both end in error 134.
      const bool known = code > 0 && std::find(region_codes.begin(), region_codes.end(), code) != region_codes.end();
      std::string m = head(module, "regions", e.name, in.identifier) + "\nregion on position " +
                      std::to_string(p + 1);
      if (known) {
        m += " in the region list should have value " + std::to_string(region_codes[p]) +
             "\nbut was read as " + codes[p] + "\nAll regions must be listet in ascending order here\n";
      } else {
        m += " was read as " + codes[p] + "\nThere is now region with this code in the region grid\n" +
             "\nOnly the region codes from the region grid must be listet in ascending order here\n";
      }
      throw entity_error{134, m + "regardless of their actual weight for this superposition instance\n"};
    }
    const auto weights = split(value_of(body, pos, "weights", e.name));
    // A comma separates words, so "0,5" counts as two weights and shows up here as a wrong number.
    if (weights.size() != n) {
      throw entity_error{135, "\nerror reading weights for regions in " + std::string(module) +
                                  " entity: " + e.name + ", inputgrid " + in.identifier +
                                  "\nThe number of regions (" + std::to_string(n) +
                                  ") does not equal the number of weights (" +
                                  std::to_string(weights.size()) + ")\n"};
    }
    for (const auto& w : weights) {
      char* end = nullptr;
      const double v = std::strtod(w.c_str(), &end);
      // strtod also accepts "inf" and "nan" and returns infinity on overflow, so the value must be
      // finite as well as read to the end of the word.
      if (end != w.c_str() + w.size() || !std::isfinite(v)) {
        missing(e.name, "weights", "unreadable weight of key");
      }
      // Weights are stored in the order of the regions, so equal indices in both vectors belong
      // together.
      in.weights.push_back(v);
    }
    e.inputs.push_back(std::move(in));
  }
  e.output_file = first_word(value_of(body, pos, "outputgrid", e.name), "outputgrid", e.name);
  // Unlike the file names, of which the first word is taken, a code must be the only word: "1 2"
  // is an error.
  if (!scan(trim(value_of(body, pos, "writecode", e.name)), e.write_code)) {
    missing(e.name, "writecode", "unreadable value of key");
  }
  e.table_file = first_word(value_of(body, pos, "outputtable", e.name), "outputtable", e.name);
  if (!scan(trim(value_of(body, pos, "statcode", e.name)), e.stat_code)) {
    missing(e.name, "statcode", "unreadable value of key");
  }
  return e;
}

}  // namespace meteo
