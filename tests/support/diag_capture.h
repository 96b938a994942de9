// A diagnostics stream in a fresh directory whose console and error output
// (and XML file) the test reads: the base of fixtures that check what a
// failure reports, or a value of its own in a loop over cases.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

class DiagCapture {
 public:
  DiagCapture() : diag_(dir_.file("diag.xml"), DiagStream::kDebug, environment()) {}

  DiagStream::Environment environment() {
    DiagStream::Environment e;
    e.console = &console_;
    e.errors = &errors_;
    return e;
  }

  // Runs f, expects it to throw the int code and returns the console text it
  // wrote meanwhile.
  template <typename F>
  std::string expect_thrown(int code, F f) {
    console_.str("");
    try {
      f();
      ADD_FAILURE() << "nothing thrown, expected " << code;
    } catch (int thrown) {
      EXPECT_EQ(thrown, code) << console_.str();
    }
    return console_.str();
  }

  // The XML file of the stream as written so far.
  std::string xml() const { return read_file(dir_.file("diag.xml")); }

  // The int code f throws; 0 when it throws none.
  template <typename F>
  static int thrown_code(F f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }

  TempDir dir_;
  std::ostringstream console_;
  std::ostringstream errors_;
  DiagStream diag_;
};
