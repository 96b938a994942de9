// The "[routing_model]" reader: header lines, description texts, items and
// their numbering, SUMTRIB members, the network tables and every bad input
// with its code.
#include "routing/routing_descriptions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "framework/control_file.h"
#include "framework/control_file_reading.h"
#include "support/diag_capture.h"

namespace {

// Subbasin codes 4, 9, 12 and 20 with indices 1..4.
class NetworkReader : public ::testing::Test, protected DiagCapture {
 protected:
  // Supplies the control_file_reading object that the section reader is given. It keeps a pointer
  // to the stream passed in, not a copy, so that stream must outlive it. In this fixture the
  // stream comes from the DiagCapture base, which is built before and destroyed after the members.
  struct values_reader : control_file_reading {
    explicit values_reader(DiagStream& d) {
      log = &d;
      name = "routing_model";
    }
  };

  // The table is indexed by subbasin code and holds the subbasin's index, so it needs 21 entries
  // to reach code 20. An entry of 0 marks a code without a subbasin: code 5 gives 0, code 12 gives
  // 3.
  NetworkReader() : values_(diag_) {
    ranks_.assign(21, 0);
    ranks_[4] = 1;
    ranks_[9] = 2;
    ranks_[12] = 3;
    ranks_[20] = 4;
  }

  // Hands out a raw pointer into ranks_ with the highest code (20) and the number of subbasins
  // (4). Resizing ranks_ would leave earlier lookups pointing at freed memory, and codes above 20
  // lie outside the table.
  subbasin_lookup lookup() const { return {ranks_.data(), 20, 4}; }

  // Opens a control file with text; the reader stands at its first line.
  routing_section_reader& open(const std::string& text) {
    const std::string path = dir_.file("control.txt");
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before file_ opens the same path.
    std::ofstream(path) << text;
    // Tests call open repeatedly in loops, so the control file of the previous round is closed
    // before the new text is opened.
    file_.close();
    EXPECT_TRUE(file_.open(path));
    // Assigning the new reader destroys the previous one. A reference returned by an earlier call
    // to open dangles from here on.
    reader_ = std::make_unique<routing_section_reader>(file_, diag_, values_, "routing_model",
                                                       lookup());
    return *reader_;
  }

  // The descriptions of text (without header), parsed.
  std::vector<routing_description> parse(const std::string& text) {
    // Reading starts directly with the descriptions because text carries no header; read_header is
    // not called on this path.
    routing_section_reader& r = open(text);
    std::vector<routing_description> out;
    int k = 0;
    // All texts are collected before the first one is parsed. Descriptions are numbered from 1,
    // and that number appears in error messages such as "routing description 1".
    for (const std::string& t : r.read_description_texts()) out.push_back(r.parse_description(++k, t));
    return out;
  }

  // Builds the run of labelled values that follows an item, counting up from first: values(1)
  // gives " v0 = 1.000000 v1 = 2.000000" and so on, kChannelValueCount in all. The leading space
  // separates it from the item's code, and the lowercase labels add no item tokens to the text.
  static std::string values(double first) {
    std::string s;
    for (int v = 0; v < kChannelValueCount; ++v) {
      s += " v" + std::to_string(v) + " = " + std::to_string(first + v);
    }
    return s;
  }

  std::vector<int> ranks_;
  values_reader values_;
  ControlFile file_;
  // Declared last and so destroyed first, while file_ and values_, which were passed to its
  // constructor, still exist.
  std::unique_ptr<routing_section_reader> reader_;
};

// A valid header in reading order: discharge limits, intervals and sub-intervals; statistics file
// and code; observed file; number of column pairs; the pairs of subbasin code and column; the
// offset. Its first line is 13 characters long with the line break, which
// SubIntervalsAreNoShorterThanASecond relies on to replace it.
constexpr const char* kHeader =
    "1 1000 100 4\n"
    "Qrouted.stat 2001\n"
    "none\n"
    "2\n"
    "4 3\n"
    "12 5\n"
    "10\n";

TEST(RoutingTokens, OverlappingOccurrencesCountEach) {
  EXPECT_EQ(count_substrings("OLOL", "OL"), 2);
  // The search moves on by one character after a hit, not by the length of the token: "aa" is
  // found in "aaaa" at positions 0, 1 and 2.
  EXPECT_EQ(count_substrings("aaaa", "aa"), 3);
  EXPECT_EQ(count_substrings("ol OL", "OL"), 1);
  EXPECT_EQ(count_substrings("", "OL"), 0);
  // Tokens need no separators around them: SP, AL and ZL are each found inside "SPALZL". The joins
  // are the "&" signs, so three joined codes give 2.
  const routing_token_counts c = routing_token_counts::of("TG 1 SUMTRIB 3&4&9 OL 2 SPALZL");
  EXPECT_EQ(c.ol, 1);
  EXPECT_EQ(c.joins, 2);
  EXPECT_EQ(c.sumtrib, 1);
  EXPECT_EQ(c.sp, 1);
  EXPECT_EQ(c.al, 1);
  EXPECT_EQ(c.zl, 1);
}

TEST_F(NetworkReader, HeaderWithColumnsOneOrSeveralToALine) {
  for (const char* columns : {"2\n4 3\n12 5\n", "2\n4 3 12 5\n"}) {
    // The four leading numbers are split over two lines here, while kHeader has them on one; both
    // layouts must read the same.
    std::string text = std::string("1 1000\n100 4\nQrouted.stat 2001\nnone\n") + columns +
                       "10\nTG 4 (A=1, F=1)\nnext\n";
    routing_section_reader& r = open(text);
    const routing_header h = r.read_header(60);
    EXPECT_DOUBLE_EQ(h.q_min, 1);
    EXPECT_DOUBLE_EQ(h.q_max, 1000);
    EXPECT_DOUBLE_EQ(h.intervals, 100);
    EXPECT_EQ(h.subintervals, 4);
    EXPECT_EQ(h.statistics_file, "Qrouted.stat");
    EXPECT_EQ(h.statistics_code, 2001);
    EXPECT_EQ(h.observed_file, "none");
    // Columns are stored by subbasin index, not by code, with entry 0 unused. Code 4 has index 1
    // and gets column 3, code 12 has index 3 and gets column 5; subbasins without a pair keep 0.
    EXPECT_EQ(h.columns, (std::vector<int>{0, 3, 0, 5, 0}));
    EXPECT_EQ(h.r2_offset, 10);
    // The descriptions start right after the offset, wherever the pairs stood.
    const std::vector<std::string> texts = r.read_description_texts();
    ASSERT_EQ(texts.size(), 1u) << columns;
    EXPECT_EQ(texts[0], "TG 4 (A=1, F=1)");
  }
}

TEST_F(NetworkReader, ItemsAreNumberedOlFirstWhateverTheirOrder) {
  // The SUMTRIB item stands before the OL item on purpose, since the expected numbering reverses
  // them. The "kh" attached to code 12 and the unmatched bracket must not disturb the reading of
  // codes and values.
  const std::string text = "TG 20 main (A = 10.5, F = 1.2)\n"
                           "SUMTRIB 9&12kh" + values(100) + ")\n"
                           "OL 4 (" + values(1) + ")\n"
                           "end\n";
  const std::vector<routing_description> d = parse(text);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].tg_code, 20);
  EXPECT_DOUBLE_EQ(d[0].area, 10.5);
  EXPECT_DOUBLE_EQ(d[0].area_factor, 1.2);
  ASSERT_EQ(d[0].channels.size(), 2u);
  const routing_channel& ol = d[0].channels[0];
  EXPECT_EQ(ol.number, 1);
  EXPECT_EQ(ol.kind, channel_kind::single_tributary);
  EXPECT_EQ(ol.code, 4);
  EXPECT_DOUBLE_EQ(ol.values[0], 1);
  EXPECT_DOUBLE_EQ(ol.values[9], 10);
  const routing_channel& sum = d[0].channels[1];
  EXPECT_EQ(sum.number, 2);
  EXPECT_EQ(sum.kind, channel_kind::summed_tributaries);
  EXPECT_EQ(sum.code, 9);
  // The first code of a SUMTRIB goes into code and only the further ones into members, so 9&12
  // gives code 9 and the single member 12.
  EXPECT_EQ(sum.members, std::vector<int>{12});
  EXPECT_DOUBLE_EQ(sum.values[0], 100);
  EXPECT_DOUBLE_EQ(sum.values[9], 109);
  EXPECT_EQ(d[0].counts.joins, 1);
}

TEST_F(NetworkReader, InflowItemsFollowTheTributariesAndAbstractionsAreLocated) {
  const std::string text = "TG 20 (A = 10.5, F = 1)\n"
                           "ZL 2 (modus = extern in2.txt 5 1" + values(20) + ")\n"
                           "AL 7 (modus = intern 1 0.5 2 mm)\n"
                           "OL 4 (" + values(1) + ")\n"
                           "ZL 1 (modus = intern " + values(30) + ")\n"
                           "ZL 3 (modus = constant 2.5" + values(40) + ")\n"
                           "end\n";
  const std::vector<routing_description> d = parse(text);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].channels.size(), 1u);
  ASSERT_EQ(d[0].inflows.size(), 3u);
  // Inflows keep the order of the text and are not sorted by their ZL number: ZL 2 comes first,
  // then ZL 1 and ZL 3, as the first values 20, 30 and 40 show.
  const routing_inflow_item& a = d[0].inflows[0];
  EXPECT_EQ(a.number, 2);
  // The modus word is stored as a number: extern gives 4, intern 3 and constant 1. Only extern is
  // followed by a file name, start row and column.
  EXPECT_EQ(a.modus, 4);
  EXPECT_EQ(a.file, "in2.txt");
  EXPECT_EQ(a.start_row, 5);
  EXPECT_EQ(a.column, 1);
  EXPECT_DOUBLE_EQ(a.values[0], 20);
  EXPECT_DOUBLE_EQ(a.values[9], 29);
  EXPECT_EQ(d[0].inflows[1].modus, 3);
  EXPECT_DOUBLE_EQ(d[0].inflows[1].values[0], 30);
  EXPECT_EQ(d[0].inflows[2].modus, 1);
  EXPECT_DOUBLE_EQ(d[0].inflows[2].constant, 2.5);
  ASSERT_EQ(d[0].abstraction_positions.size(), 1u);
  // An abstraction is not parsed into an item here; its position is an offset into the
  // description's own text, pointing at the "AL" token.
  EXPECT_EQ(d[0].text.compare(d[0].abstraction_positions[0], 4, "AL 7"), 0);
}

TEST_F(NetworkReader, DescriptionsEndAtTheFirstLineWithoutTokens) {
  const std::string text = "TG 9 (A=1, F=1)\nOL 4" + values(1) + "\n"
                           "TG 20 (A=2, F=1)\nOL 9" + values(1) + "\nOL 12" + values(1) + "\n"
                           "[next_section]\nTG 4\n";
  routing_section_reader& r = open(text);
  const std::vector<std::string> texts = r.read_description_texts();
  ASSERT_EQ(texts.size(), 2u);
  // The totals run over all descriptions of the section: one OL in the first and two in the
  // second.
  EXPECT_EQ(r.totals().ol, 3);
  EXPECT_NE(console_.str().find("number inbetween areas (routings)    : 2"), std::string::npos);
  EXPECT_NE(console_.str().find("so the total of routingchannels is   : 3"), std::string::npos);
  EXPECT_EQ(r.parse_description(2, texts[1]).channels.size(), 2u);
  // The line that ended the list is the next one read.
  std::string line;
  bool terminated = false;
  // The line returned is the one after "[next_section]"; the line that stopped the list is not
  // handed out again.
  ASSERT_TRUE(file_.next_line(line, terminated));
  EXPECT_EQ(line, "TG 4");
}

TEST_F(NetworkReader, NetworkTablesAndRoutingOrder) {
  // A tributary that is a routing subbasin may be described before or after
  // the description that routes it: the tables are the same.
  const std::string up = "TG 9 (A=1, F=1)\nOL 4" + values(1) + "\n";
  const std::string down = "TG 20 (A=2, F=1)\nSUMTRIB 9&12" + values(1) + "\n";
  for (const std::string& text : {up + down + "end\n", down + up + "end\n"}) {
    routing_target_arrays t(4);
    for (const routing_description& d : parse(text)) t.enter(d, lookup(), diag_);
    // The cycle check follows the loop because the links are complete only once every description
    // has been entered.
    t.check_cycles(lookup(), diag_);
    // Each entry holds the index of the subbasin downstream, with entry 0 unused. Code 4 (index 1)
    // drains to code 9 (index 2), codes 9 and 12 drain to code 20 (index 4), and code 20 has
    // nothing below it, hence 0.
    EXPECT_EQ(t.downstream, (std::vector<int>{0, 2, 4, 4, 0}));
    EXPECT_EQ(t.tributaries.size(), 9u);
    std::vector<int> listed(t.tributaries.begin() + 1, t.tributaries.begin() + 4);
    // Sorted before comparing, so that the test accepts either order of the tributaries for the
    // two orders of description.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<int>{1, 2, 3}));
    // Which of the two routed subbasins gets element 1 depends on the order of the text, so only
    // the sum is fixed. Code 4 has no description of its own and keeps 0.
    EXPECT_EQ(t.element[2] + t.element[4], 3);  // elements 1 and 2
    EXPECT_EQ(t.element[1], 0);
  }
}

struct bad_case {
  const char* name;
  std::string text;  // header and descriptions
  // Expected code: 17 for unreadable or out-of-range values, 38 for an early end of file, 40 for
  // texts that are too long, 41 for subbasin codes and 42 for inflow numbers and modus.
  int code;
  // Only a part of the console output has to match. Since many cases share a code, this text is
  // what tells them apart.
  const char* message;
};

TEST_F(NetworkReader, BadInputEndsWithItsCode) {
  const std::string ok_header = kHeader;
  const std::string ol4 = "OL 4" + values(1) + "\n";
  // Some inputs sit just past a boundary. The start row 4294967297 is 2^32 + 1 and would become 1
  // if cut to 32 bits. The long SUMTRIB has eleven codes, one leading and ten further, against a
  // limit of nine further ones.
  const std::vector<bad_case> cases = {
      {"short line 3", "1 1000 100\nQ.stat 2001\n", 17, "values for min/max specific discharge"},
      {"q_min 0", "0 1000 100 4\nQ.stat 2001\n", 17, "invalid values for min/max"},
      {"q_min above q_max", "10 1 100 4\nQ.stat 2001\n", 17, "invalid values for min/max"},
      {"no interval", "1 10 0 4\nQ.stat 2001\n", 17, "invalid values for min/max"},
      {"no sub-interval", "1 10 10 0\nQ.stat 2001\n", 17, "invalid values for min/max"},
      // A value that is not finite is no number of the control file.
      {"infinite q_max", "1 inf 10 4\nQ.stat 2001\n", 17, "values for min/max specific discharge"},
      // Counts the tables and series are built from, bounded before they are
      // built (the step of these cases is 60 minutes).
      {"sub-intervals of a mistyped digit", "1 10 10 55555555\nQ.stat 2001\n", 17,
       "too many time sub-intervals in routing_model: 55555555 (at most 1000"},
      {"table intervals", "1 10 1e9 4\nQ.stat 2001\n", 17,
       "too many intervals of the water-level/discharge tables in routing_model"},
      {"no statistics code", "1 10 10 4\nQ.stat\nnone\n", 17, "name of the Qstatfiles for "},
      {"column code unreadable", "1 10 10 4\nQ.stat 2001\nnone\n1\nx 3\n", 17,
       "error reading a subbasin index for column indexing"},
      {"column unreadable", "1 10 10 4\nQ.stat 2001\nnone\n1\n4 x\n", 17,
       "error reading a column number for column indexing"},
      {"column code unknown", "1 10 10 4\nQ.stat 2001\nnone\n1\n5 3\n", 41,
       "there is no subbasin with code 5"},
      {"negative column", "1 10 10 4\nQ.stat 2001\nnone\n1\n4 -3\n", 17, "negative column number -3"},
      {"eof before descriptions", ok_header, 38, "(eof reached)"},
      {"eof after the last description line", ok_header + "TG 9 (A=1, F=1)\n" + ol4, 38,
       "(eof reached)"},
      {"line too long", ok_header + "TG 9 (A=1, F=1)\nOL 4" + std::string(2400, ' ') + "\nend\n",
       40, "string is too long (max. 2400 chars)"},
      {"description too long",
       ok_header + "TG 9 (A=1, F=1)\n" + [] {
         std::string s;
         // Each line has 2302 characters and so passes the limit of 2400 for a single line; only
         // the joined description, over 25000 characters, is too long. The "OL" in each line keeps
         // the list from ending early.
         for (int i = 0; i < 11; ++i) s += "OL" + std::string(2300, ' ') + "\n";
         return s;
       }() + "end\n",
       40, "routing description 1 is too long"},
      {"unknown TG", ok_header + "TG 5 (A=1, F=1)\n" + ol4 + "end\n", 41,
       "there is no subbasin with code 5"},
      {"TG above the highest code", ok_header + "TG 99999 (A=1, F=1)\n" + ol4 + "end\n", 41,
       "there is no subbasin with code 99999"},
      {"unknown tributary", ok_header + "TG 9 (A=1, F=1)\nOL 7" + values(1) + "\nend\n", 41,
       "there cant be a tributary with code 7 for no subbasin"},
      {"tributary equals TG", ok_header + "TG 9 (A=1, F=1)\nOL 9" + values(1) + "\nend\n", 41,
       "code of tributary 1 (9) is equal to subbasin code"},
      {"unknown SUMTRIB member", ok_header + "TG 9 (A=1, F=1)\nSUMTRIB 4&7" + values(1) + "\nend\n",
       41, "there cant be a tributary with code 7"},
      {"SUMTRIB member equals TG",
       ok_header + "TG 9 (A=1, F=1)\nSUMTRIB 4&9" + values(1) + "\nend\n", 41,
       "code of tributary 1 (9) is equal to subbasin code"},
      {"ten SUMTRIB members",
       ok_header + "TG 20 (A=1, F=1)\nSUMTRIB 4&9&12&4&9&12&4&9&12&4&9" + values(1) + "\nend\n", 41,
       "joins more than 9 further subbasins"},
      {"unreadable value", ok_header + "TG 9 (A=1, F=1)\nOL 4 a = 1 b = x\nend\n", 17,
       "error reading value 2 of OL 4"},
      {"inflow without its values", ok_header + "TG 9 (A=1, F=1)\n" + ol4 + "ZL 1 = constant 1\nend\n",
       17, "error reading value 1 of ZL 1"},
      {"inflow number above Z", ok_header + "TG 9 (A=1, F=1)\nZL 2 = constant 1" + values(1) + "\nend\n",
       42, "there is/are only 1 inflow(s) for the entire basin,\n but the codes ranges from 1 to at least 2!"},
      {"inflow number 0", ok_header + "TG 9 (A=1, F=1)\nZL 0 = constant 1" + values(1) + "\nend\n",
       42, "inflow number 0"},
      {"inflow start column near the int limit",
       ok_header + "TG 9 (A=1, F=1)\nZL 1 = extern in.txt 1 2147483645" + values(1) + "\nend\n", 17,
       "the start column 2147483645 of ZL 1 in routing description 1 (TG 9) is outside 0..1048576"},
      {"negative inflow start column",
       ok_header + "TG 9 (A=1, F=1)\nZL 1 = extern in.txt 1 -1" + values(1) + "\nend\n", 17,
       "the start column -1 of ZL 1"},
      {"inflow start row beyond the int range",
       ok_header + "TG 9 (A=1, F=1)\nZL 1 = extern in.txt 4294967297 1" + values(1) + "\nend\n", 17,
       "the start row 4294967297 of ZL 1"},
      {"inflow modus", ok_header + "TG 9 (A=1, F=1)\nZL 1 = constants 1" + values(1) + "\nend\n", 42,
       "the modus \"constants\" is not supported for inflow 1"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Header, description texts and parsing all run inside the guarded call, because a case may
    // fail at any of these stages. The step of 60 minutes is the one the sub-interval message
    // depends on.
    const std::string console = expect_thrown(c.code, [&] {
      routing_section_reader& r = open(c.text);
      r.read_header(60);
      int k = 0;
      for (const std::string& t : r.read_description_texts()) r.parse_description(++k, t);
    });
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
  }
}

TEST_F(NetworkReader, SubIntervalsAreNoShorterThanASecond) {
  // kHeader + 13 skips the header's first line, so the line given here takes its place. Ten
  // minutes are 600 seconds, which makes 600 sub-intervals exactly one second long and still
  // allowed, while 601 is rejected.
  routing_section_reader& ok = open(std::string("1 10 10 600\n") + (kHeader + 13));
  EXPECT_EQ(ok.read_header(10).subintervals, 600);
  const std::string console = expect_thrown(17, [&] {
    // This call to open replaces the reader that ok refers to, so ok must not be used after it.
    open(std::string("1 10 10 601\n") + (kHeader + 13)).read_header(10);
  });
  EXPECT_NE(console.find("too many time sub-intervals in routing_model: 601"), std::string::npos)
      << console;
  EXPECT_NE(console.find("the time step is 10 minutes"), std::string::npos) << console;
}

TEST_F(NetworkReader, NetworkFaultsEndWithTheirCodes) {
  // Every call starts with empty tables, so no entry carries over between cases. The descriptions
  // are valid one by one; the faults lie in how they combine.
  auto build = [&](const std::string& text) {
    routing_target_arrays t(4);
    for (const routing_description& d : parse(text)) t.enter(d, lookup(), diag_);
    t.check_cycles(lookup(), diag_);
  };
  const std::string v = values(1);
  EXPECT_NE(expect_thrown(41, [&] { build("TG 9 (A=1, F=1)\nOL 4" + v + "\nTG 20 (A=1, F=1)\nOL 4" + v + "\nend\n"); })
                .find("subbasin 4 is a tributary twice"),
            std::string::npos);
  EXPECT_NE(expect_thrown(41, [&] { build("TG 9 (A=1, F=1)\nOL 4" + v + "\nTG 9 (A=1, F=1)\nOL 12" + v + "\nend\n"); })
                .find("subbasin 9 is the TG of routing descriptions 1 and 2"),
            std::string::npos);
  // Code 4 drains to 9 and 9 drains back to 4. Neither is a tributary twice nor described twice,
  // so the loop is the only fault, and it has its own code, 60.
  EXPECT_NE(expect_thrown(60, [&] { build("TG 9 (A=1, F=1)\nOL 4" + v + "\nTG 4 (A=1, F=1)\nOL 9" + v + "\nend\n"); })
                .find("back into itself"),
            std::string::npos);
}

}  // namespace
