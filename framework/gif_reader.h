// GIF grid images (GIF87a and GIF89a).
//
// A GIF grid carries one class number per pixel (0 to 254, 255 for no data)
// on a raster of its own. The grid reader turns it into a model grid in three
// steps: `GifReader::decode` decodes the image into a matrix of classes,
// `resample_bilinear` places it on the model grid by the object's
// georeference, and `GifReader::convert_classes` turns classes into values by
// a piecewise exponential law. `read_gif_grid` performs the whole sequence.
//
// The colour tables are read and not used: the class number is the value.
// Images are placed on the logical screen at their position; interlaced
// images are de-interlaced. Screen cells that no image covers hold -9999.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/resampling.h"

class DiagStream;

// A damaged or unsupported GIF file; what() is the reason. The grid reader
// reports it as "FATAL: error reading GIF <file> (<reason>)" with code 22.
class GifError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Conversion of classes to values. Every model object holds these with the
// defaults below; the meteorological interpolation of gridded input reads
// them from its control-file section in the order f1, x1, threshold, f2, x2.
struct GifConversion {
  double f1 = 8.916787e-05;   // factor for classes up to `threshold`
  double x1 = 0.0767528404;   // exponent factor for classes up to `threshold`
  int threshold = 127;        // highest class of the first law
  double f2 = 8.916787e-05;   // factor for classes above `threshold`
  double x2 = 0.0767528404;   // exponent factor for classes above `threshold`
};

// Defaults of a georeference component that is 0 when a GIF image is read.
inline constexpr double kGifDefaultX = 255000.0;
inline constexpr double kGifDefaultY = -160000.0;
inline constexpr double kGifDefaultCellSize = 1000.0;
// A screen of up to this many pixels is always read; a larger one only when
// the model grid needs that many pixels of the image.
inline constexpr std::int64_t kGifScreenPixelsAlways = std::int64_t{1} << 24;

class GifReader {
 public:
  // Nothing is opened yet.
  explicit GifReader(std::string file_name);
  ~GifReader();
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  // Most pixels that data_bytes bytes of LZW data with the given minimum
  // code size can give; 0 for a code size outside 2..8.
  static std::int64_t max_lzw_pixels(int min_code_size, std::int64_t data_bytes);

  // Reads the header and the logical screen descriptor and returns the
  // screen's width and height. Walks the blocks of the file to the trailer
  // without decoding and throws GifError for a damaged block sequence and
  // for a screen of more pixels than the image data can fill.
  void size(int& width, int& height);

  // Decodes the file into `target`, rows 0..rows-1 (row 0 the top row) and
  // columns 0..cols-1, which must hold the logical screen. Pixel class p is
  // stored as p, except 255, which is stored as -9999. Throws GifError on a
  // damaged file: invalid blocks, LZW codes beyond the code table, blocks
  // reaching past the end of the file, an image larger than its screen.
  void decode(double** target, int rows, int cols);

  // Converts classes into values in place, rows first_row..last_row and
  // columns first_col..last_col (null rows are skipped):
  //   v <= -9999: unchanged; v == 0: 0; v <= threshold: f1 * exp(x1 * v);
  //   v <= 250: f2 * exp(x2 * v); above 250: -9999.
  static void convert_classes(double** matrix, int first_col, int last_col, int first_row,
                              int last_row, double f1, double x1, double f2, double x2,
                              int threshold);

  const std::string& file_name() const { return file_name_; }

 private:
  struct ScreenDescriptor {
    int width = 0;
    int height = 0;
    std::uint8_t flags = 0;
    std::uint8_t background = 0;
    std::uint8_t aspect = 0;
  };
  struct ImageDescriptor {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::uint8_t flags = 0;
  };

  void open();
  void close();
  std::uint8_t read_byte(const char* what);
  void read_bytes(std::uint8_t* out, std::size_t n, const char* what);
  int read_u16(const char* what);
  void read_header_and_screen();
  void read_colour_table(std::uint8_t flags);
  void skip_sub_blocks();
  // The image descriptor read last must lie on the screen.
  void check_image_on_screen() const;
  static void check_min_code_size(int min_code_size);
  void read_extension();
  void read_image(double** target);
  void decode_lzw(int min_code_size, const std::vector<std::uint8_t>& data, double** target);

  std::string file_name_;
  std::ifstream in_;
  std::uint8_t header_[6] = {};
  ScreenDescriptor screen_;
  ImageDescriptor image_;
  std::vector<std::uint8_t> colour_table_;
};

// The grid reader's GIF path: decodes the image at `path`, gives every
// component of `georeference` that is 0 its default (255000, -160000, 1000;
// stored back), resamples the image onto `target` (the model grid, rows
// 0..nrows-1, columns 0..ncols-1) with the georeference's grid as mask and
// converts the classes with `conversion`. A damaged file ends with
// "FATAL: error reading GIF <path> (<reason>)" and code 22; an image that
// lies wholly beside the model grid with the coverage error (code 22).
void read_gif_grid(DiagStream& log, const std::string& path, Georeference& georeference,
                   const GridGeometry& model, double** target, const GifConversion& conversion);
