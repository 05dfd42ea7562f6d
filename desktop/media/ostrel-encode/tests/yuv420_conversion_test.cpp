#include "../src/yuv420_conversion.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace ostrel::encode::detail {
namespace {

struct Planes {
  std::vector<uint8_t> y, u, v;
  Planes(int w, int h) : y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2)) {}
  PlanarPicture picture(int w) { return {y.data(), u.data(), v.data(), w, w / 2, w / 2}; }
};

// What libswscale's point conversion to 4:2:0 at the same size makes of the picture (the
// encoder's conversion before this one).
Planes through_libswscale(const std::vector<uint8_t>& pixels, int stride, int w, int h, bool bgra) {
  Planes out(w, h);
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", w, 0);
  av_opt_set_int(sws, "srch", h, 0);
  av_opt_set_int(sws, "src_format", bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(sws, "dstw", w, 0);
  av_opt_set_int(sws, "dsth", h, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
  EXPECT_GE(sws_init_context(sws, nullptr, nullptr), 0);
  const uint8_t* source[1] = {pixels.data()};
  const int source_stride[1] = {stride};
  uint8_t* target[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int target_stride[3] = {w, w / 2, w / 2};
  EXPECT_EQ(sws_scale(sws, source, source_stride, 0, h, target, target_stride), h);
  sws_freeContext(sws);
  return out;
}

// The first byte where two planes differ, or -1 (so that a failure names a place, not 8 MB).
long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return long(i);
  return -1;
}

enum class Content { Noise, Extremes, Ramp };

std::vector<uint8_t> picture(Content content, int stride, int w, int h, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> pixels(size_t(stride) * h, 0x5a);  // the bytes past each row stay as they are
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w * 4; ++x) {
      uint8_t& at = pixels[size_t(r) * stride + x];
      switch (content) {
        case Content::Noise: at = uint8_t(random()); break;
        case Content::Extremes: at = random() % 2 ? 255 : 0; break;
        case Content::Ramp: at = uint8_t((x / 4) * 3 + r * 5 + (x % 4) * 60); break;
      }
    }
  }
  return pixels;
}

// Every byte of the three planes equals libswscale's, in the vector code (32 pixels a step and
// the pixels after the last whole step) and in the plain loop, for both byte orders, rows with
// bytes beyond the picture, and pictures narrower than one step.
TEST(Yuv420Conversion, SameBytesAsLibswscale) {
  struct Case {
    int w, h, padding;
    bool bgra;
    Content content;
  };
  const Case cases[] = {
      {1920, 1080, 0, true, Content::Noise},  {1920, 1080, 0, false, Content::Ramp},
      {1282, 720, 24, false, Content::Noise}, {1282, 720, 24, true, Content::Extremes},
      {64, 42, 0, false, Content::Extremes},  {66, 4, 8, true, Content::Noise},
      {34, 2, 4, false, Content::Noise},      {30, 6, 0, true, Content::Ramp},
      {2, 2, 0, false, Content::Noise},       {2, 2, 0, true, Content::Extremes},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.bgra ? " BGRA" : " RGBA") + " content " +
                 std::to_string(int(c.content)));
    ASSERT_TRUE(yuv420_conversion_fits(c.w, c.h));
    const int stride = c.w * 4 + c.padding;
    const auto pixels = picture(c.content, stride, c.w, c.h, seed++);
    const Planes expected = through_libswscale(pixels, stride, c.w, c.h, c.bgra);
    for (const bool vector_code : {true, false}) {
      SCOPED_TRACE(vector_code ? "vector code" : "plain loop");
      Planes got(c.w, c.h);
      convert_to_yuv420({pixels.data(), stride, c.bgra}, got.picture(c.w), c.w, c.h, vector_code);
      EXPECT_EQ(first_difference(got.y, expected.y), -1);
      EXPECT_EQ(first_difference(got.u, expected.u), -1);
      EXPECT_EQ(first_difference(got.v, expected.v), -1);
    }
  }
}

TEST(Yuv420Conversion, OddSidesAreLeftToLibswscale) {
  struct Case {
    int w, h;
    bool fits;
  };
  for (const Case c : {Case{1920, 1080, true}, Case{1919, 1080, false}, Case{1920, 1079, false}, Case{0, 2, false},
                       Case{2, 0, false}}) {
    EXPECT_EQ(yuv420_conversion_fits(c.w, c.h), c.fits) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace ostrel::encode::detail
