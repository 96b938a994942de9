/*
 * Reads a GIF image as a grid of numbers, resamples it to the model grid and converts the pixel
 * values with two exponential formulas. The file is walked twice: size checks the block structure
 * and bounds what the data can fill, then decode reopens the file and unpacks the pixels into
 * memory allocated in between. The parsing methods share the stream position and the last screen
 * and image descriptors, so they must run in the order of the blocks in the file. Format errors
 * are thrown as GifError, which read_gif_grid logs and turns into err::kGridContent.
 */
#include "framework/gif_reader.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "framework/diag_stream.h"
#include "framework/error_codes.h"

namespace {

constexpr std::uint8_t kExtensionIntroducer = 0x21;  // '!'
constexpr std::uint8_t kImageSeparator = 0x2C;       // ','
constexpr std::uint8_t kTrailer = 0x3B;              // ';'
constexpr std::uint8_t kPlainTextLabel = 0x01;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kCommentLabel = 0xFE;
constexpr std::uint8_t kApplicationLabel = 0xFF;
constexpr std::uint8_t kColourTableFlag = 0x80;
constexpr std::uint8_t kInterlaceFlag = 0x40;
constexpr int kMaxCodeWidth = 12;
// 4096 entries, so a code of 12 bits cannot index past the tables of decode_lzw.
constexpr int kTableSize = 1 << kMaxCodeWidth;
// Marks pixels no image covers as well as pixels of value 255; convert_classes leaves cells at or
// below it alone.
constexpr double kNodata = -9999.0;

std::string invalid_id_text(std::uint8_t id) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(id));
  return std::string("invalid extension type ID \"0x") + hex + "\" found";
}

// Image rows in the order in which an interlaced image stores them.
std::vector<int> interlaced_row_order(int height) {
  // For height 10 the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9. Each row appears exactly
  // once, so the n-th stored row belongs at order[n].
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(height));
  constexpr std::array<std::pair<int, int>, 4> passes{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  for (const auto& [start, step] : passes)
    for (int r = start; r < height; r += step) order.push_back(r);
  return order;
}

}  // namespace

GifReader::GifReader(std::string file_name) : file_name_(std::move(file_name)) {}

GifReader::~GifReader() { close(); }

void GifReader::open() {
  // Closing first lets one reader run size and then decode, each from the first byte of the file.
  close();
  in_.open(file_name_, std::ios::binary);
  if (!in_) throw GifError("cannot open the file");
}

void GifReader::close() {
  if (in_.is_open()) in_.close();
  // A read that hit the end leaves error bits on the stream; they are dropped here whether or not
  // the file was open.
  in_.clear();
}

std::uint8_t GifReader::read_byte(const char* what) {
  std::uint8_t b = 0;
  read_bytes(&b, 1, what);
  return b;
}

void GifReader::read_bytes(std::uint8_t* out, std::size_t n, const char* what) {
  if (n == 0) return;
  in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  // The count of bytes delivered decides, so a partial read is an error too; `what` names the
  // place in the message.
  if (static_cast<std::size_t>(in_.gcount()) != n)
    throw GifError(std::string("file ends inside ") + what);
}

int GifReader::read_u16(const char* what) {
  std::uint8_t b[2];
  read_bytes(b, 2, what);
  // The low byte comes first: bytes 0x2C 0x01 give 44 + 256 = 300.
  return b[0] | (b[1] << 8);
}

void GifReader::read_header_and_screen() {
  read_bytes(header_, sizeof header_, "the header");
  // Only the first four bytes are compared, so GIF87a and GIF89a both pass.
  if (header_[0] != 'G' || header_[1] != 'I' || header_[2] != 'F' || header_[3] != '8')
    throw GifError("no GIF signature");
  screen_.width = read_u16("the logical screen descriptor");
  screen_.height = read_u16("the logical screen descriptor");
  screen_.flags = read_byte("the logical screen descriptor");
  screen_.background = read_byte("the logical screen descriptor");
  screen_.aspect = read_byte("the logical screen descriptor");
  if (screen_.width == 0 || screen_.height == 0)
    throw GifError("empty logical screen of " + std::to_string(screen_.width) + " x " +
                   std::to_string(screen_.height) + " pixels");
}

void GifReader::read_colour_table(std::uint8_t flags) {
  if ((flags & kColourTableFlag) == 0) return;
  // The low three bits hold the size: 7 gives 1 << 8 = 256 entries, or 768 bytes. The table has to
  // be read to reach the next block, but decode_lzw stores the pixel indices themselves, not
  // colours. An image's own table overwrites the screen's in the same buffer.
  const std::size_t entries = std::size_t{1} << ((flags & 0x07) + 1);
  colour_table_.resize(3 * entries);
  read_bytes(colour_table_.data(), colour_table_.size(), "a colour table");
}

std::int64_t GifReader::max_lzw_pixels(int min_code_size, std::int64_t data_bytes) {
  // The most pixels come from a stream without clear codes in which every
  // code after the first names the entry it adds itself (the previous string
  // plus one pixel): the j-th code then stands for j pixels until the table
  // is full; from there on every code of 12 bits stands at most for the
  // longest string of the table.
  if (min_code_size < 2 || min_code_size > 8 || data_bytes <= 0) return 0;
  // Two bytes at minimum code size 2 give 16 bits. Codes of 3, 3, 3 and 4 bits stand for 1, 2, 3
  // and 4 pixels, and the 3 bits left hold no further code: 10 pixels at most. The width grows by
  // the same rule as in decode_lzw; if the two differed, the bound could turn away good files.
  std::int64_t bits = data_bytes * 8;
  int width = min_code_size + 1;
  int next = (1 << min_code_size) + 2;
  if (bits < width) return 0;
  bits -= width;
  std::int64_t pixels = 1;
  std::int64_t longest = 1;
  for (;;) {
    // The table is full: longest no longer grows, and each whole code left counts for that many
    // pixels.
    if (next >= kTableSize) return pixels + (bits / width) * longest;
    if (bits < width) return pixels;
    bits -= width;
    ++longest;
    pixels += longest;
    ++next;
    if (next == (1 << width) && width < kMaxCodeWidth) ++width;
  }
}

void GifReader::size(int& width, int& height) {
  open();
  read_header_and_screen();
  // The screen is decoded into memory of its size: a screen more than the
  // file's image data could ever fill is a damaged header, found before
  // anything is allocated for it. The blocks are walked without decoding,
  // summing what the data of each image can give at most.
  read_colour_table(screen_.flags);
  std::int64_t fillable = 0;
  for (;;) {
    const std::uint8_t id = read_byte("the block sequence (no trailer)");
    if (id == kTrailer) break;
    if (id == kExtensionIntroducer) {
      read_extension();
      continue;
    }
    if (id != kImageSeparator) throw GifError(invalid_id_text(id));
    std::uint8_t descriptor[9];
    read_bytes(descriptor, sizeof descriptor, "an image descriptor");
    image_.left = descriptor[0] | (descriptor[1] << 8);
    image_.top = descriptor[2] | (descriptor[3] << 8);
    image_.width = descriptor[4] | (descriptor[5] << 8);
    image_.height = descriptor[6] | (descriptor[7] << 8);
    image_.flags = descriptor[8];
    check_image_on_screen();
    read_colour_table(image_.flags);
    const int min_code_size = read_byte("the image data");
    check_min_code_size(min_code_size);
    std::int64_t data_bytes = 0;
    for (;;) {
      const std::uint8_t n = read_byte("the image data");
      if (n == 0) break;
      in_.seekg(n, std::ios::cur);
      // Seeking past the end of a file does not fail by itself, so peek tries a real read. A byte
      // must follow in any case, either the length of the next block or the closing 0.
      if (!in_ || in_.peek() == std::char_traits<char>::eof()) {
        throw GifError("file ends inside the image data");
      }
      data_bytes += n;
    }
    // Images may overlap, so the sum over them is an upper bound of the pixels covered, not a
    // count.
    fillable += max_lzw_pixels(min_code_size, data_bytes);
  }
  close();
  // Multiplied in 64 bits, since 65535 x 65535 does not fit an int of 32 bits.
  const std::int64_t pixels = std::int64_t{screen_.width} * screen_.height;
  if (pixels > fillable)
    throw GifError("logical screen of " + std::to_string(screen_.width) + " x " +
                   std::to_string(screen_.height) + " pixels is more than the image data of " +
                   "the file can fill (" + std::to_string(fillable) + " pixels)");
  // Set only after the checks, so the caller's values stay as they were when an error is thrown.
  width = screen_.width;
  height = screen_.height;
}

// Keeps the writes of decode_lzw inside the screen, and so must run before any pixel is stored. An
// image 20 wide at left 90 on a screen 100 wide reaches 110 and is refused; one that ends exactly
// at 100 passes.
void GifReader::check_image_on_screen() const {
  if (image_.left + image_.width > screen_.width || image_.top + image_.height > screen_.height)
    throw GifError("image of " + std::to_string(image_.width) + " x " +
                   std::to_string(image_.height) + " pixels at " + std::to_string(image_.left) +
                   "/" + std::to_string(image_.top) + " exceeds the logical screen of " +
                   std::to_string(screen_.width) + " x " + std::to_string(screen_.height) +
                   " pixels");
}

// The range gives 4 to 256 single-pixel codes, whose values fit a byte, and first code widths of 3
// to 9 bits.
void GifReader::check_min_code_size(int min_code_size) {
  if (min_code_size < 2 || min_code_size > 8)
    throw GifError("invalid LZW minimum code size " + std::to_string(min_code_size));
}

void GifReader::skip_sub_blocks() {
  // A length byte is at most 255, so a block always fits. The bytes are read rather than skipped,
  // which makes a file that ends inside a block fail here.
  std::uint8_t block[255];
  for (;;) {
    const std::uint8_t n = read_byte("an extension block");
    if (n == 0) return;
    read_bytes(block, n, "an extension block");
  }
}

void GifReader::read_extension() {
  const std::uint8_t label = read_byte("an extension label");
  switch (label) {
    case kPlainTextLabel:
    case kCommentLabel:
    case kApplicationLabel:
      skip_sub_blocks();
      return;
    case kGraphicControlLabel: {
      const std::uint8_t n = read_byte("a graphic control extension");
      std::uint8_t block[255];
      read_bytes(block, n, "a graphic control extension");
      // Takes exactly one data block and then needs the closing 0, unlike skip_sub_blocks, which
      // accepts a chain of blocks.
      if (read_byte("a graphic control extension") != 0)
        throw GifError(
            "Graphics COntrol extension found, but block end not found as 0x00 after " +
            std::to_string(n) + " bytes\n");
      return;
    }
    default:
      throw GifError(invalid_id_text(label));
  }
}

void GifReader::decode(double** target, int rows, int cols) {
  open();
  read_header_and_screen();
  // rows and cols are the room in target. The file is read afresh here, so its screen is checked
  // again even if size has already run.
  if (target == nullptr || screen_.height > rows || screen_.width > cols)
    throw GifError("logical screen of " + std::to_string(screen_.width) + " x " +
                   std::to_string(screen_.height) + " pixels does not fit the grid of " +
                   std::to_string(cols) + " x " + std::to_string(rows) + " cells");
  for (int r = 0; r < screen_.height; ++r)
    for (int c = 0; c < screen_.width; ++c) target[r][c] = kNodata;
  read_colour_table(screen_.flags);

  for (;;) {
    const std::uint8_t id = read_byte("the block sequence (no trailer)");
    if (id == kTrailer) break;
    if (id == kExtensionIntroducer) {
      read_extension();
    } else if (id == kImageSeparator) {
      read_image(target);
    } else {
      throw GifError(invalid_id_text(id));
    }
  }
  close();
}

// Expects the stream just behind the image separator, and leaves it behind the 0 that closes the
// data blocks.
void GifReader::read_image(double** target) {
  image_.left = read_u16("an image descriptor");
  image_.top = read_u16("an image descriptor");
  image_.width = read_u16("an image descriptor");
  image_.height = read_u16("an image descriptor");
  image_.flags = read_byte("an image descriptor");
  check_image_on_screen();
  read_colour_table(image_.flags);
  const int min_code_size = read_byte("the image data");
  check_min_code_size(min_code_size);
  // Gather the data sub-blocks; every block must lie wholly inside the file.
  std::vector<std::uint8_t> data;
  for (;;) {
    const std::uint8_t n = read_byte("the image data");
    if (n == 0) break;
    const std::size_t at = data.size();
    // The blocks are joined without their length bytes because a code can straddle two of them.
    // The write position is taken after the resize, which may move the buffer.
    data.resize(at + n);
    read_bytes(data.data() + at, n, "the image data");
  }
  decode_lzw(min_code_size, data, target);
}

void GifReader::decode_lzw(int min_code_size, const std::vector<std::uint8_t>& data,
                           double** target) {
  // A table entry is the string of its prefix code plus one suffix byte, with the length stored so
  // that the string can be rebuilt from its end. For minimum code size 2, codes 0 to 3 are single
  // pixels, 4 clears, 5 ends, and 6 is the first free entry.
  const int clear_code = 1 << min_code_size;
  const int end_code = clear_code + 1;
  std::vector<std::uint16_t> prefix(kTableSize);
  std::vector<std::uint8_t> suffix(kTableSize);
  std::vector<std::uint16_t> length(kTableSize);
  std::vector<std::uint8_t> string(kTableSize);
  // The entries of the clear and end codes stay 0; the loop handles both codes before it looks
  // anything up.
  for (int i = 0; i < clear_code; ++i) {
    prefix[i] = 0;
    suffix[i] = static_cast<std::uint8_t>(i);
    length[i] = 1;
  }

  const bool interlaced = (image_.flags & kInterlaceFlag) != 0;
  const std::vector<int> row_order =
      interlaced ? interlaced_row_order(image_.height) : std::vector<int>{};
  const std::int64_t pixel_count = std::int64_t{image_.width} * image_.height;
  // An image without width or height has no pixels: the loop below does not start, and put never
  // divides by a width of 0.
  std::int64_t pixel = 0;
  auto put = [&](std::uint8_t p) {
    if (pixel >= pixel_count) return;  // pixels beyond the image are dropped
    // Pixel 25 of an image 10 wide is column 5 of stored row 2; interlaced with height 10, that
    // row belongs at row 4.
    const int image_row = static_cast<int>(pixel / image_.width);
    const int col = static_cast<int>(pixel % image_.width);
    const int row = interlaced ? row_order[static_cast<std::size_t>(image_row)] : image_row;
    // A pixel of 255 writes no-data even over a value that an earlier image left there.
    target[image_.top + row][image_.left + col] = p == 255 ? kNodata : static_cast<double>(p);
    ++pixel;
  };

  int code_width = min_code_size + 1;
  int next = end_code + 1;
  int previous = -1;
  std::size_t byte_pos = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  while (pixel < pixel_count) {
    // Codes are packed from the low bits up. At width 3 the byte 0x8C holds code 4, then code 1,
    // and two bits that wait for the next byte. At most 11 bits are left over when 8 more are
    // added, so 32 bits suffice.
    while (bit_count < code_width && byte_pos < data.size()) {
      bits |= static_cast<std::uint32_t>(data[byte_pos++]) << bit_count;
      bit_count += 8;
    }
    if (bit_count < code_width) break;  // data exhausted
    const int code = static_cast<int>(bits & ((1u << code_width) - 1u));
    bits >>= code_width;
    bit_count -= code_width;

    // The table itself is not wiped: with next set back, old entries are out of reach until they
    // are overwritten.
    if (code == clear_code) {
      code_width = min_code_size + 1;
      next = end_code + 1;
      previous = -1;
      continue;
    }
    if (code == end_code) break;
    // The first code, at the start or after a clear, has no predecessor to extend. It must be a
    // single pixel and adds no entry.
    if (previous < 0) {
      if (code >= clear_code)
        throw GifError("LZW code " + std::to_string(code) + " beyond the code table of " +
                       std::to_string(next) + " entries");
      put(static_cast<std::uint8_t>(code));
      previous = code;
      continue;
    }
    int emitted;  // the code whose string is output
    std::uint8_t first;
    if (code < next) {
      // The usual case. Once the table is full, next is 4096 and every code of 12 bits lands here.
      emitted = code;
    } else if (code == next && next < kTableSize) {
      // The code names the entry this very step will add. With minimum size 2, codes 1 and 6 do
      // so: 6 is not stored yet, so the string of 1 is output and its first pixel again, giving 1
      // 1, which then becomes entry 6.
      emitted = previous;  // the string of previous plus its own first byte
    } else {
      throw GifError("LZW code " + std::to_string(code) + " beyond the code table of " +
                     std::to_string(next) + " entries");
    }
    // Unwind the string of `emitted` into `string`, last byte first.
    const int len = length[emitted];
    int k = emitted;
    for (int i = len - 1; i >= 0; --i) {
      string[i] = suffix[k];
      k = prefix[k];
    }
    first = string[0];
    for (int i = 0; i < len; ++i) put(string[i]);
    if (code == next) put(first);
    // The new entry is the previous string plus the first byte of the current one, so it can be
    // stored only once that byte is known. A full table stays as it is, at 12 bits, until a clear
    // code.
    if (next < kTableSize) {
      prefix[next] = static_cast<std::uint16_t>(previous);
      suffix[next] = first;
      length[next] = static_cast<std::uint16_t>(length[previous] + 1);
      ++next;
      // Widens as soon as the next free code needs another bit: when next goes from 7 to 8, the
      // following code is read with 4 bits.
      if (next == (1 << code_width) && code_width < kMaxCodeWidth) ++code_width;
    }
    previous = code;
  }
  // Reached by an early end code as well as by data that run out; a partly filled image is an
  // error, not a result.
  if (pixel < pixel_count)
    throw GifError("image data end after " + std::to_string(pixel) + " of " +
                   std::to_string(pixel_count) + " pixels");
}

void GifReader::convert_classes(double** matrix, int first_col, int last_col, int first_row,
                                int last_row, double f1, double x1, double f2, double x2,
                                int threshold) {
  // Works in place, with both bounds inclusive, so a second run would convert values already
  // converted.
  if (matrix == nullptr) return;
  for (int r = first_row; r <= last_row; ++r) {
    double* row = matrix[r];
    if (row == nullptr) continue;
    for (int c = first_col; c <= last_col; ++c) {
      const double v = row[c];
      if (v <= kNodata) continue;
      // Without this case 0 would become f1 or f2, as exp(0) is 1.
      if (v == 0.0)
        row[c] = 0.0;
      else if (v <= threshold)
        row[c] = f1 * std::exp(x1 * v);
      else if (v <= 250.0)
        row[c] = f2 * std::exp(x2 * v);
      else
        row[c] = kNodata;
    }
  }
}

void read_gif_grid(DiagStream& log, const std::string& path, Georeference& georeference,
                   const GridGeometry& model, double** target, const GifConversion& conversion) {
  // Declared outside the try block: the handlers print the size, and the resampling uses the
  // pixels after the reader is gone.
  int width = 0, height = 0;
  std::vector<double> cells;
  std::vector<double*> image;
  try {
    GifReader reader(path);
    reader.size(width, height);
    // Only the pixels between the image's lower-left corner and the model
    // grid's upper-right corner are ever sampled; a screen far beyond them
    // (and beyond a size any real image has) is a damaged header.
    const double x = georeference.x == 0.0 ? kGifDefaultX : georeference.x;
    const double y = georeference.y == 0.0 ? kGifDefaultY : georeference.y;
    const double cell = georeference.cell_size == 0.0 ? kGifDefaultCellSize : georeference.cell_size;
    const auto needed = [cell](double from, double to) {
      // From 100 to 1000 with cells of 10 this gives 90 + 2 = 92 pixels. A grid edge well before
      // the image, or a result that is not finite, counts as 0.
      const double n = std::floor((to - from) / cell) + 2;
      return std::isfinite(n) && n > 0 ? n : 0.0;
    };
    const double model_pixels =
        needed(x, model.xllcorner + model.ncols * model.cellsize) *
        needed(y, model.yllcorner + model.nrows * model.cellsize);
    const double screen_pixels = static_cast<double>(width) * static_cast<double>(height);
    if (screen_pixels > static_cast<double>(kGifScreenPixelsAlways) && screen_pixels > model_pixels)
      throw GifError("logical screen of " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels is larger than the model grid needs");
    cells.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), kNodata);
    image.resize(static_cast<std::size_t>(height));
    // The row offset is computed in std::size_t, since r * width could overflow an int on a large
    // screen.
    for (int r = 0; r < height; ++r) image[r] = cells.data() + static_cast<std::size_t>(r) * width;
    reader.decode(image.data(), height, width);
  } catch (const GifError& e) {
    log << "FATAL: error reading GIF " << path << " (" << e.what() << ")" << DiagStream::kEndEntry;
    throw err::kGridContent;
  } catch (const std::bad_alloc&) {
    log << "FATAL: error reading GIF " << path << " (no memory for an image of " << width << " x "
        << height << " pixels)" << DiagStream::kEndEntry;
    throw err::kGridContent;
  }
  if (georeference.x == 0.0) georeference.x = kGifDefaultX;
  if (georeference.y == 0.0) georeference.y = kGifDefaultY;
  if (georeference.cell_size == 0.0) georeference.cell_size = kGifDefaultCellSize;
  // Needs the defaults filled in above, and comes before target is written.
  require_resampling_coverage(log, path, width, height, georeference.x, georeference.y,
                              georeference.cell_size, model);
  resample_bilinear(image.data(), 0, width - 1, 0, height - 1, georeference.x, georeference.y,
                    georeference.cell_size, model.xllcorner, model.yllcorner, model.cellsize,
                    target, 0, model.ncols - 1, 0, model.nrows - 1, georeference.grid);
  // Converted after resampling, so that interpolation works on raw pixel values; the exponential
  // of a mean is not the mean of the exponentials.
  GifReader::convert_classes(target, 0, model.ncols - 1, 0, model.nrows - 1, conversion.f1,
                             conversion.x1, conversion.f2, conversion.x2, conversion.threshold);
}
