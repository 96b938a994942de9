// GIF grids: the input is a GIF file, read onto a model grid of 40 x 30
// cells of 1000 m at the default georeference of GIF images.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/gif_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::write_input(data, size, "input.gif");
  constexpr int kCols = 40, kRows = 30;
  std::vector<double> cells(kCols * kRows, 0.0);
  std::vector<double*> rows(kRows);
  for (int r = 0; r < kRows; ++r) rows[r] = cells.data() + r * kCols;
  const GridGeometry model{kCols, kRows, kGifDefaultX, kGifDefaultY, 1000.0, -9999.0};
  fuzz::quiet_log log;
  Georeference georeference;
  try {
    read_gif_grid(*log, path, georeference, model, rows.data(), GifConversion{});
  } catch (int) {
  }
  return 0;
}
