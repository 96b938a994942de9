// ASCII grid headers of 4 columns and 3 rows that place no grid, for the
// readers that take a grid's geometry from its header: a value that is not
// a finite number, or a corner of the grid that the values give beyond the
// doubles. Each comes with the reason the reader must give; the finite
// header beside them must still read.
#pragma once

#include <string>
#include <vector>

struct grid_header_case {
  const char* what;
  std::string header;
  const char* reason;  // empty: the header reads
};

inline std::string grid_header_text(const std::string& x_line, const std::string& y_line,
                                    const std::string& cell_line,
                                    const std::string& nodata_line = "NODATA_value -9999") {
  return "ncols 4\nnrows 3\n" + x_line + "\n" + y_line + "\n" + cell_line + "\n" + nodata_line +
         "\n";
}

inline std::vector<grid_header_case> non_finite_grid_headers() {
  return {
      {"cell size inf", grid_header_text("xllcorner 1000", "yllcorner 2000", "cellsize inf"),
       "header value cellsize inf is not a finite number"},
      {"cell size beyond the doubles",
       grid_header_text("xllcorner 1000", "yllcorner 2000", "CELLSIZE 1e400"),
       "header value CELLSIZE inf is not a finite number"},
      {"corner nan", grid_header_text("xllcorner 1000", "yllcorner nan", "cellsize 100"),
       "header value yllcorner nan is not a finite number"},
      {"nodata -inf",
       grid_header_text("xllcorner 1000", "yllcorner 2000", "cellsize 100", "NODATA_value -inf"),
       "header value NODATA_value -inf is not a finite number"},
      {"centre keys move the corner to -inf",
       grid_header_text("xllcenter -1.7e308", "yllcenter 2050", "cellsize 1.7e308"),
       "header values xllcenter -1.7e+308 and cellsize 1.7e+308 give a lower-left corner x of "
       "-inf, which is not a finite number"},
      {"columns times cell size beyond the doubles",
       grid_header_text("xllcorner 1000", "yllcorner 2000", "cellsize 1e308"),
       "header values xllcorner 1000, ncols 4 and cellsize 1e+308 give an upper-right corner x "
       "of inf, which is not a finite number"},
      {"rows times cell size beyond the doubles",
       grid_header_text("xllcorner 0", "yllcorner 1e308", "cellsize 4e307"),
       "header values yllcorner 1e+308, nrows 3 and cellsize 4e+307 give an upper-right corner y "
       "of inf, which is not a finite number"},
      {"finite", grid_header_text("xllcenter 1050", "yllcenter 2050", "cellsize 100"), ""},
  };
}
