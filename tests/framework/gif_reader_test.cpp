#include "framework/gif_reader.h"

#include <gtest/gtest.h>

#include "support/memory_limit.h"

#include <cmath>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "framework/diag_stream.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kNd = -9999.0;

// ------------------------------------------------------------ test encoder

// Packs codes least significant bit first, as GIF does.
struct BitWriter {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  void put(int code, int width) {
    acc |= static_cast<std::uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  Bytes finish() {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
    acc = 0;
    bits = 0;
    return out;
  }
};

// The variable-length LZW code of GIF. With clear_when_full the encoder sends
// a clear code when the table reaches 4096 entries; without it the table
// stays full and is used as it is (deferred clear).
Bytes lzw_encode(const Bytes& pixels, int min_code_size, bool clear_when_full = true) {
  const int clear = 1 << min_code_size, eoi = clear + 1;
  int next = eoi + 1, width = min_code_size + 1;
  std::map<std::pair<int, int>, int> table;
  BitWriter w;
  w.put(clear, width);
  int current = -1;
  for (std::uint8_t p : pixels) {
    if (current < 0) {
      current = p;
      continue;
    }
    const auto key = std::make_pair(current, int(p));
    if (auto it = table.find(key); it != table.end()) {
      current = it->second;
      continue;
    }
    w.put(current, width);
    if (next < 4096) {
      table[key] = next++;
      // The decoder adds its entries one code later: it widens its codes
      // once its table reaches 2^width, one entry after the encoder.
      if (next - 1 == (1 << width) && width < 12) ++width;
    } else if (clear_when_full) {
      w.put(clear, width);
      table.clear();
      next = eoi + 1;
      width = min_code_size + 1;
    }
    current = p;
  }
  if (current >= 0) w.put(current, width);
  w.put(eoi, width);
  return w.finish();
}

void put_u16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_sub_blocks(Bytes& b, const Bytes& data, std::size_t chunk) {
  for (std::size_t i = 0; i < data.size(); i += chunk) {
    const std::size_t n = std::min(chunk, data.size() - i);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), data.begin() + i, data.begin() + i + n);
  }
  b.push_back(0);
}

struct ImageBlock {
  int left = 0, top = 0, width = 0, height = 0;
  Bytes pixels;  // rows from the top, each from the left
  bool interlaced = false;
  int min_code_size = 8;
  bool local_table = false;
  std::size_t chunk = 255;
  bool clear_when_full = true;
};

// Builds GIF files block by block.
struct GifBuilder {
  Bytes b;
  GifBuilder(int width, int height, const char* version = "89a", bool global_table = true) {
    for (const char* p = "GIF"; *p; ++p) b.push_back(static_cast<std::uint8_t>(*p));
    for (const char* p = version; *p; ++p) b.push_back(static_cast<std::uint8_t>(*p));
    put_u16(b, width);
    put_u16(b, height);
    b.push_back(global_table ? 0xF7 : 0x70);  // 256 colours
    b.push_back(0);
    b.push_back(0);
    if (global_table) colour_table();
  }
  void colour_table() {
    for (int i = 0; i < 256; ++i) b.insert(b.end(), {std::uint8_t(i), std::uint8_t(i), 0});
  }
  GifBuilder& graphic_control() {
    b.insert(b.end(), {0x21, 0xF9, 0x04, 0x01, 0x0A, 0x00, 0xFF, 0x00});
    return *this;
  }
  GifBuilder& comment(const std::string& text) {
    b.insert(b.end(), {0x21, 0xFE});
    put_sub_blocks(b, Bytes(text.begin(), text.end()), 5);
    return *this;
  }
  GifBuilder& application() {
    const std::string id = "NETSCAPE2.0";
    b.insert(b.end(), {0x21, 0xFF, 0x0B});
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
    return *this;
  }
  GifBuilder& plain_text() {
    b.insert(b.end(), {0x21, 0x01, 0x0C});
    b.insert(b.end(), 12, 0x01);
    put_sub_blocks(b, Bytes{'h', 'i'}, 255);
    return *this;
  }
  GifBuilder& image(const ImageBlock& s) {
    b.push_back(0x2C);
    put_u16(b, s.left);
    put_u16(b, s.top);
    put_u16(b, s.width);
    put_u16(b, s.height);
    b.push_back(static_cast<std::uint8_t>((s.local_table ? 0x87 : 0x00) | (s.interlaced ? 0x40 : 0)));
    if (s.local_table) colour_table();
    Bytes stored;
    if (s.interlaced) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int r = start; r < s.height; r += step)
          stored.insert(stored.end(), s.pixels.begin() + r * s.width,
                        s.pixels.begin() + (r + 1) * s.width);
    } else {
      stored = s.pixels;
    }
    b.push_back(static_cast<std::uint8_t>(s.min_code_size));
    put_sub_blocks(b, lzw_encode(stored, s.min_code_size, s.clear_when_full), s.chunk);
    return *this;
  }
  GifBuilder& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes trailer() {
    b.push_back(0x3B);
    return b;
  }
};

// Classes 0..254 and 255 in a pattern that is not symmetric in rows.
Bytes pattern(int width, int height, unsigned seed = 1) {
  Bytes p(std::size_t(width) * height);
  unsigned s = seed;
  for (auto& v : p) {
    s = s * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>((s >> 16) & 0xFF);
  }
  return p;
}

struct Image {
  int rows, cols;
  std::vector<double> cells;
  std::vector<double*> ptr;
  Image(int r, int c, double fill = 0.0) : rows(r), cols(c), cells(std::size_t(r) * c, fill), ptr(r) {
    for (int i = 0; i < r; ++i) ptr[i] = cells.data() + std::size_t(i) * c;
  }
  double** m() { return ptr.data(); }
};

double expected_value(std::uint8_t p) { return p == 255 ? kNd : double(p); }

struct GifFiles {
  TempDir dir;
  std::string write(const Bytes& bytes, const std::string& name = "grid.gif") {
    return dir.write(name, std::string(bytes.begin(), bytes.end()));
  }
};

Image decode(const std::string& path) {
  GifReader reader(path);
  int w = 0, h = 0;
  reader.size(w, h);
  Image img(h, w, 12345.0);
  reader.decode(img.m(), h, w);
  return img;
}

// ------------------------------------------------------------ decoding

// The 10 x 10 sample image of a widely used GIF format walk-through (three
// colours, a graphic control extension, LZW data in one sub-block of 22
// bytes), decoded by hand there.
TEST(GifReader, DecodesPublishedSampleImage) {
  const Bytes file = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x0A, 0x00, 0x0A, 0x00, 0x91, 0x00, 0x00, 0xFF, 0xFF,
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x16,
      0x8C, 0x2D, 0x99, 0x87, 0x2A, 0x1C, 0xDC, 0x33, 0xA0, 0x02, 0x75, 0xEC, 0x95, 0xFA, 0xA8,
      0xDE, 0x60, 0x8C, 0x04, 0x91, 0x4C, 0x01, 0x00, 0x3B};
  const char* expected[10] = {"1111122222", "1111122222", "1111122222", "1110000222",
                              "1110000222", "2220000111", "2220000111", "2222211111",
                              "2222211111", "2222211111"};
  GifFiles f;
  const Image img = decode(f.write(file));
  ASSERT_EQ(img.rows, 10);
  ASSERT_EQ(img.cols, 10);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c)
      EXPECT_EQ(img.ptr[r][c], expected[r][c] - '0') << r << "/" << c;
}

struct RoundTrip {
  const char* name;
  const char* version;
  int width, height;
  bool interlaced;
  int min_code_size;
  std::size_t chunk;
  bool extensions;
  bool clear_when_full;
  bool local_table;
};

// Images made by the encoder above decode to the classes they were made of:
// both versions, interlaced or not, small and large code sizes, tables that
// fill up (with a clear code or without), extension blocks before the image.
TEST(GifReader, DecodesEncodedImagesToTheirClasses) {
  const RoundTrip cases[] = {
      {"87a plain", "87a", 7, 5, false, 8, 255, false, true, false},
      {"89a interlaced", "89a", 9, 13, true, 8, 255, false, true, false},
      {"interlaced, 1 row", "89a", 6, 1, true, 8, 255, false, true, false},
      {"interlaced, 8 rows", "89a", 5, 8, true, 8, 100, false, true, false},
      {"extensions and local table", "89a", 11, 4, false, 8, 3, true, true, true},
      {"table full, clear", "89a", 160, 120, false, 8, 255, false, true, false},
      {"table full, deferred clear", "89a", 160, 120, true, 8, 254, true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes pixels = pattern(k.width, k.height);
    GifBuilder g(k.width, k.height, k.version);
    if (k.extensions) g.comment("class grid").application().graphic_control().plain_text();
    ImageBlock s;
    s.width = k.width;
    s.height = k.height;
    s.pixels = pixels;
    s.interlaced = k.interlaced;
    s.min_code_size = k.min_code_size;
    s.chunk = k.chunk;
    s.clear_when_full = k.clear_when_full;
    s.local_table = k.local_table;
    g.image(s);
    if (k.extensions) g.comment("after");
    GifFiles f;
    const Image img = decode(f.write(g.trailer()));
    int wrong = 0;
    for (int r = 0; r < k.height; ++r)
      for (int c = 0; c < k.width; ++c)
        if (img.ptr[r][c] != expected_value(pixels[std::size_t(r) * k.width + c])) ++wrong;
    EXPECT_EQ(wrong, 0);
  }
}

TEST(GifReader, SmallCodeSizeWithTwoClasses) {
  Bytes pixels(40);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i * 7 / 3) % 2;
  GifBuilder g(8, 5, "89a", false);
  ImageBlock s{0, 0, 8, 5, pixels, false, 2};
  GifFiles f;
  const Image img = decode(f.write(g.image(s).trailer()));
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(img.cells[i], pixels[i]) << i;
}

// An image smaller than the screen lands at its position; the rest of the
// screen is no data. A second image overwrites only its own area.
TEST(GifReader, PlacesImagesOnTheScreen) {
  GifBuilder g(6, 5);
  g.image({1, 2, 3, 2, Bytes{1, 2, 3, 4, 5, 6}});
  g.image({4, 0, 2, 1, Bytes{9, 8}, true});
  GifFiles f;
  const Image img = decode(f.write(g.trailer()));
  const double n = kNd;
  const std::vector<double> expected = {n, n, n, n, 9, 8,  //
                                        n, n, n, n, n, n,  //
                                        n, 1, 2, 3, n, n,  //
                                        n, 4, 5, 6, n, n,  //
                                        n, n, n, n, n, n};
  EXPECT_EQ(img.cells, expected);
}

// ------------------------------------------------------------ damaged files

// LZW data written code by code (width 3 for minimum code size 2).
Bytes codes(std::initializer_list<int> list, int width = 3) {
  BitWriter w;
  for (int c : list) w.put(c, width);
  return w.finish();
}

GifBuilder small_screen() { return GifBuilder(4, 2, "89a", false); }

Bytes image_with_data(const Bytes& lzw, int min_code_size = 2, int w = 4, int h = 2) {
  Bytes b = {0x2C};
  put_u16(b, 0);
  put_u16(b, 0);
  put_u16(b, w);
  put_u16(b, h);
  b.push_back(0);
  b.push_back(static_cast<std::uint8_t>(min_code_size));
  put_sub_blocks(b, lzw, 255);
  return b;
}

TEST(GifReader, DamagedFilesAreReadErrors) {
  const Bytes good = image_with_data(lzw_encode(Bytes(8, 1), 2));
  Bytes truncated = small_screen().raw(good).trailer();
  truncated.resize(truncated.size() - 6);
  Bytes long_block = small_screen().raw({0x2C, 0, 0, 0, 0, 4, 0, 2, 0, 0, 2, 200, 1, 2, 3}).b;
  struct Case {
    const char* name;
    Bytes file;
    std::string message;  // expected text, or a part of it
    bool exact;
  } cases[] = {
      {"extension label 2A", small_screen().raw({0x21, 0x2A}).trailer(),
       "invalid extension type ID \"0x2A\" found", true},
      {"unknown block", small_screen().raw({0x99}).trailer(),
       "invalid extension type ID \"0x99\" found", true},
      {"graphic control without end", small_screen().raw({0x21, 0xF9, 4, 0, 0, 0, 0, 7}).trailer(),
       "Graphics COntrol extension found, but block end not found as 0x00 after 4 bytes\n", true},
      {"first code not a class", small_screen().raw(image_with_data(codes({4, 7, 1, 1, 1, 1}))).trailer(),
       "LZW code 7 beyond the code table", false},
      {"code beyond the table", small_screen().raw(image_with_data(codes({4, 1, 7}))).trailer(),
       "LZW code 7 beyond the code table of 6 entries", false},
      {"sub-block longer than the file", long_block, "file ends inside the image data", true},
      {"file ends in the image", truncated, "file ends inside", false},
      {"no trailer", small_screen().raw(good).b, "file ends inside the block sequence", false},
      {"image larger than the screen",
       small_screen().raw(image_with_data(lzw_encode(Bytes(15, 1), 2), 2, 5, 3)).trailer(),
       "exceeds the logical screen", false},
      {"image at an offset beyond the screen",
       small_screen().raw({0x2C, 3, 0, 0, 0, 2, 0, 1, 0, 0, 2, 0}).trailer(),
       "exceeds the logical screen", false},
      {"code size 0", small_screen().raw(image_with_data(codes({1}), 0)).trailer(),
       "invalid LZW minimum code size 0", true},
      {"code size 12", small_screen().raw(image_with_data(codes({1}), 12)).trailer(),
       "invalid LZW minimum code size 12", true},
      {"too few pixels", small_screen().raw(image_with_data(codes({4, 1, 1, 5}))).trailer(),
       "image data end after 2 of 8 pixels", true},
      {"empty screen", GifBuilder(0, 3, "89a", false).trailer(), "empty logical screen", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    GifFiles f;
    const std::string path = f.write(k.file);
    try {
      GifReader reader(path);
      int w = 0, h = 0;
      reader.size(w, h);
      Image img(std::max(h, 1), std::max(w, 1));
      reader.decode(img.m(), h, w);
      ADD_FAILURE() << "no error";
    } catch (const GifError& e) {
      if (k.exact)
        EXPECT_EQ(std::string(e.what()), k.message);
      else
        EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
  }
}

TEST(GifReader, MatrixSmallerThanTheScreenIsRefused) {
  GifFiles f;
  const std::string path = f.write(small_screen().raw(image_with_data(lzw_encode(Bytes(8, 1), 2))).trailer());
  GifReader reader(path);
  Image img(1, 4);
  EXPECT_THROW(reader.decode(img.m(), 1, 4), GifError);
}

TEST(GifReader, MissingFileIsAnError) {
  GifFiles f;
  GifReader reader(f.dir.file("none.gif"));
  int w = 0, h = 0;
  EXPECT_THROW(reader.size(w, h), GifError);
}

// ------------------------------------------------------------ conversion

TEST(GifReader, ConvertsClassesByTheExponentialLaws) {
  const GifConversion d;
  struct Case {
    double cls, expected, tolerance;
  } cases[] = {
      {0.0, 0.0, 0.0},        {1.0, 9.63e-05, 0.01e-05}, {127.0, 1.526, 0.001},
      {250.0, 19211.0, 1.0},  {251.0, kNd, 0.0},         {254.0, kNd, 0.0},
      {kNd, kNd, 0.0},        {-12000.0, -12000.0, 0.0},
  };
  Image m(1, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) m.cells[i] = cases[i].cls;
  GifReader::convert_classes(m.m(), 0, int(std::size(cases)) - 1, 0, 0, d.f1, d.x1, d.f2, d.x2,
                             d.threshold);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NEAR(m.cells[i], cases[i].expected, cases[i].tolerance) << "class " << cases[i].cls;

  // Classes above the threshold follow the second law.
  Image two(1, 2);
  two.cells = {10.0, 11.0};
  two.ptr[0] = two.cells.data();
  GifReader::convert_classes(two.m(), 0, 1, 0, 0, 2.0, 0.5, 3.0, 0.25, 10);
  EXPECT_DOUBLE_EQ(two.cells[0], 2.0 * std::exp(5.0));
  EXPECT_DOUBLE_EQ(two.cells[1], 3.0 * std::exp(2.75));
}

// ------------------------------------------------------------ whole path

struct GifGridRead : ::testing::Test {
  TempDir dir;
  std::ostringstream console, errors;
  DiagStream diag{dir.file("diag.xml"), 4, env()};
  DiagStream::Environment env() {
    DiagStream::Environment e;
    e.console = &console;
    e.errors = &errors;
    return e;
  }
  std::string write(const Bytes& b) { return dir.write("img.gif", std::string(b.begin(), b.end())); }
  int read(const std::string& path, Georeference& g, const GridGeometry& model, Image& target) {
    try {
      read_gif_grid(diag, path, g, model, target.m(), GifConversion{});
    } catch (int code) {
      return code;
    }
    return 0;
  }
};

// With a zero georeference the image's lower-left corner lies at
// (255000, -160000) with 1000 units per pixel, and those values are kept.
TEST_F(GifGridRead, ZeroGeoreferenceTakesDefaultsAndConvertsClasses) {
  Bytes pixels(12, 127);
  pixels[1 * 4 + 1] = 255;  // no data at row 1, column 1
  GifBuilder g(4, 3);
  const std::string path = write(g.image({0, 0, 4, 3, pixels}).trailer());
  Georeference geo;
  const GridGeometry model{4, 3, 255000.0, -160000.0, 1000.0, kNd};
  Image target(3, 4, 77.0);
  ASSERT_EQ(read(path, geo, model, target), 0);
  EXPECT_EQ(geo.x, 255000.0);
  EXPECT_EQ(geo.y, -160000.0);
  EXPECT_EQ(geo.cell_size, 1000.0);
  const double v127 = 8.916787e-05 * std::exp(0.0767528404 * 127);
  // A model cell is sampled at its lower-left corner, between four pixel
  // centres; those touching pixel (1,1) become no data.
  EXPECT_NEAR(target.ptr[0][0], v127, 1e-12);
  EXPECT_EQ(target.ptr[1][1], kNd);
  EXPECT_EQ(target.ptr[1][2], kNd);
  EXPECT_EQ(target.ptr[0][1], kNd);
  EXPECT_EQ(target.ptr[0][2], kNd);
  EXPECT_NEAR(target.ptr[2][1], v127, 1e-12);  // bottom row: pixel row 2 only
  EXPECT_NEAR(target.ptr[2][2], v127, 1e-12);
  EXPECT_NEAR(target.ptr[0][3], v127, 1e-12);
}

TEST_F(GifGridRead, GeoreferenceGridMasksCells) {
  GifBuilder g(2, 2);
  const std::string path = write(g.image({0, 0, 2, 2, Bytes(4, 0)}).trailer());
  Image mask(2, 2, 1.0);
  mask.ptr[0][1] = kNd;
  Georeference geo{10.0, 20.0, 5.0, mask.m()};
  const GridGeometry model{2, 2, 10.0, 20.0, 5.0, kNd};
  Image target(2, 2, 77.0);
  ASSERT_EQ(read(path, geo, model, target), 0);
  EXPECT_EQ(target.cells, (std::vector<double>{0.0, kNd, 0.0, 0.0}));
  EXPECT_EQ(geo.x, 10.0);  // set components stay
}

TEST_F(GifGridRead, DamagedImageIsFatal22) {
  const std::string path = write(GifBuilder(2, 2).raw({0x21, 0x2A}).trailer());
  Georeference geo;
  const GridGeometry model{2, 2, 255000.0, -160000.0, 1000.0, kNd};
  Image target(2, 2);
  EXPECT_EQ(read(path, geo, model, target), 22);
  EXPECT_NE(console.str().find("error reading GIF " + path +
                               " (invalid extension type ID \"0x2A\" found)"),
            std::string::npos)
      << console.str();
}

TEST_F(GifGridRead, ImageBesideTheModelGridIsFatal22) {
  const std::string path = write(GifBuilder(2, 2).image({0, 0, 2, 2, Bytes(4, 3)}).trailer());
  Georeference geo;  // defaults: far from a model grid at the origin
  const GridGeometry model{2, 2, 0.0, 0.0, 1000.0, kNd};
  Image target(2, 2);
  EXPECT_EQ(read(path, geo, model, target), 22);
  EXPECT_NE(console.str().find("does not cover the model grid"), std::string::npos);
}

}  // namespace

namespace {

// A logical screen far larger than the file's image data could fill is
// refused before memory is taken for it (the reading runs in a child that
// may map only a few hundred MB more).
TEST_F(GifGridRead, ScreenBeyondWhatTheFileHoldsIsFatal22) {
  for (int side : {20000, 65535}) {
    SCOPED_TRACE(side);
    const std::string path =
        write(GifBuilder(side, side, "89a", false).image({0, 0, 2, 2, Bytes(4, 3)}).trailer());
    const std::string console_file = dir.file("console.txt");
    const limited_run run = run_with_memory_limit([&] {
      Georeference geo;
      const GridGeometry model{2, 2, 255000.0, -160000.0, 1000.0, kNd};
      Image target(2, 2);
      const int code = read(path, geo, model, target);
      std::ofstream(console_file) << console.str();
      if (code != 0) throw code;
    });
    EXPECT_EQ(run.code, 22);
    EXPECT_NE(read_file(console_file).find(" pixels is more than the image data of the file can fill"),
              std::string::npos)
        << read_file(console_file);
  }
}

// A screen that the image data could fill but far larger than the model
// grid needs (30 kB of data can give some 80 million pixels: 512 MB of
// doubles for a model grid of 2 x 2 cells) is refused before memory is taken
// for it. A screen that the model grid does need is read.
TEST_F(GifGridRead, ScreenBeyondWhatTheModelGridNeedsIsFatal22) {
  Bytes image = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 8};
  put_sub_blocks(image, Bytes(30000, 0), 255);
  const std::string path = write(GifBuilder(8000, 8000, "89a", false).raw(image).trailer());
  const std::string console_file = dir.file("console.txt");
  const limited_run run = run_with_memory_limit([&] {
    Georeference geo;
    const GridGeometry model{2, 2, 255000.0, -160000.0, 1000.0, kNd};
    Image target(2, 2);
    const int code = read(path, geo, model, target);
    std::ofstream(console_file) << console.str();
    if (code != 0) throw code;
  });
  EXPECT_EQ(run.code, 22);
  EXPECT_NE(read_file(console_file).find("8000 x 8000 pixels is larger than the model grid needs"),
            std::string::npos)
      << read_file(console_file);
}

// The bound of what LZW data can give never refuses a real image: images of
// one class (the best case of LZW, every code one pixel longer than the one
// before) and of random classes, encoded by the writer above.
TEST(GifReader, MostPixelsOfLzwDataBoundEncodedImages) {
  for (int n : {1, 2, 3, 10, 1000, 100000, 9000000}) {
    for (int random = 0; random < 2; ++random) {
      if (random && n > 100000) continue;
      SCOPED_TRACE(std::to_string(n) + (random ? " random" : " uniform"));
      const Bytes pixels = random ? pattern(n, 1) : Bytes(std::size_t(n), 7);
      const Bytes data = lzw_encode(pixels, 8, false);
      EXPECT_GE(GifReader::max_lzw_pixels(8, std::int64_t(data.size())), n);
    }
  }
  // By hand, code size 2 and 3 bytes: three codes of 3 bits (1, 2 and 3
  // pixels) fill the table to 8 entries, then three codes of 4 bits (4, 5
  // and 6 pixels); 3 of the 24 bits are left.
  EXPECT_EQ(GifReader::max_lzw_pixels(2, 3), 21);
  EXPECT_EQ(GifReader::max_lzw_pixels(1, 100), 0);
  EXPECT_EQ(GifReader::max_lzw_pixels(2, 0), 0);
}

}  // namespace
