/*
 * Pins down, as literal strings, the text that numbers, layouts, custom boxes and caption styles
 * turn into as keys. The number test comes first because the ratios, radii and sizes inside the
 * longer keys show the same rounding and the same short form. Layout and box tests start from one
 * helper that builds a plain box, then change the fields they care about, so the rest of each
 * expected string shows the defaults. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/store/preset_keys.hpp"
#include "video_content_kinds.hpp"

namespace ostrel::store {
namespace {

using test_kinds::Camera;
using test_kinds::Screen;

// Different doubles may share one text: 0.1000004 gives "0.1", while 0.1000006 rounds up to
// "0.100001". A negative value that rounds to zero keeps its sign, so -0.0000001 gives "-0" and
// not "0". Large values are written out in full without an exponent.
TEST(PresetNumberText, RoundsToSixDecimalsAndWritesShortestPositionalText) {
  struct Case {
    double value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {1.0, "1"},
      {1.0 / 3.0, "0.333333"},
      {2.0 / 3.0, "0.666667"},
      {0.1000004, "0.1"},
      {0.1000006, "0.100001"},
      {0.0000005, "0.000001"},    // halves away from zero
      {-0.0000005, "-0.000001"},
      {-0.0000001, "-0"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {-2.5, "-2.5"},
      {123456.7890125, "123456.789013"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing texts lets the table hold rows that a comparison of doubles could not check: NaN is
  // unequal to itself, and -0.0 equals 0.0.
  for (const auto& c : cases) EXPECT_EQ(preset_number_text(c.value), c.expected) << c.value;
}

// Leaves the y ratio, radius, aspect lock, overflow and corner shape at their defaults, which the
// keys below show as 0, 0, false, unknown and Regular. A change to one of those defaults therefore
// changes the expected strings here.
CustomLayoutSource box(std::optional<VideoContentKind> kind, std::int32_t layer, double x = 0) {
  CustomLayoutSource b;
  b.source = {kind, layer};
  b.x_ratio = x;
  b.width_ratio = 1;
  b.height_ratio = 1;
  return b;
}

// An absent layout has a word of its own, "auto". Inside a layout, a source takes two parts, kind
// and layer, and a source without a kind writes "null" but keeps its layer, as in "null|-1".
TEST(LayoutKindHash, WritesEveryVariant) {
  // Moves the last four parts of the box key away from their defaults, so that they read 0.25,
  // true, false and Squircle.
  CustomLayoutSource full = box(Screen, 0);
  full.lock_aspect_ratio = true;
  full.overflow = false;
  full.corner_shape = CustomLayoutCornerShape::Squircle;
  full.border_radius_ratio = 0.25;
  struct Case {
    std::optional<LayoutKind> layout;
    const char* expected;
  };
  // Unset options are not all written alike. A missing fit stays visible as "null", but a missing
  // corner shape gives the same key as an explicit RoundedRect, and a missing side size the same
  // key as Adaptive. In corner keys the fit is written before the shape, the reverse of the order
  // in the initializer.
  const std::vector<Case> cases = {
      {std::nullopt, "auto"},
      {LayoutKind::Fullscreen{{Screen, 0}, LayoutFitBehavior::Cover}, "fullscreen|Screen|0|Cover"},
      {LayoutKind::Fullscreen{{Screen, 0}, std::nullopt}, "fullscreen|Screen|0|null"},
      {LayoutKind::Fullscreen{{std::nullopt, -1}, LayoutFitBehavior::Cover}, "fullscreen|null|-1|Cover"},
      {LayoutKind::Corner{{Screen, 0}, {Camera, 1}, LayoutCornerShape::Circle, LayoutFitBehavior::Padding},
       "corner|Screen|0|Padding|Circle|Camera|1"},
      {LayoutKind::Corner{{Screen, 0}, {Camera, 1}, std::nullopt, std::nullopt}, "corner|Screen|0|null|RoundedRect|Camera|1"},
      {LayoutKind::Corner{{Screen, 0}, {Camera, 1}, LayoutCornerShape::RoundedRect, std::nullopt},
       "corner|Screen|0|null|RoundedRect|Camera|1"},
      {LayoutKind::Side{{Screen, 0}, SideLayoutSizeBehavior::Fixed{0.25}, {Camera, 0}}, "side|Screen|0|fixed:0.25|Camera|0"},
      {LayoutKind::Side{{Screen, 0}, SideLayoutSizeBehavior::Fixed{1.0 / 3.0}, {Camera, 0}},
       "side|Screen|0|fixed:0.333333|Camera|0"},
      {LayoutKind::Side{{Screen, 0}, SideLayoutSizeBehavior::Fixed{1.0}, {Camera, 0}}, "side|Screen|0|fixed:1|Camera|0"},
      {LayoutKind::Side{{Screen, 0}, SideLayoutSizeBehavior::Adaptive{}, {Camera, 0}}, "side|Screen|0|adaptive|Camera|0"},
      {LayoutKind::Side{{Screen, 0}, std::nullopt, {Camera, 0}}, "side|Screen|0|adaptive|Camera|0"},
      {LayoutKind::Custom{}, "custom|"},
      {LayoutKind::Custom{{box(Screen, 0)}}, "custom|Screen:0:0:0:1:1:0:false:unknown:Regular"},
      {LayoutKind::Custom{{full}}, "custom|Screen:0:0:0:1:1:0.25:true:false:Squircle"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_kind_hash(c.layout), c.expected) << c.expected;
}

TEST(LayoutKindHash, CustomBoxesAreOrderedByKindWordThenLayer) {
  // The boxes reach the hash in exactly the order written in each call, so any reordering in the
  // result comes from layout_kind_hash.
  const auto key = [](std::vector<CustomLayoutSource> boxes) { return layout_kind_hash(LayoutKind::Custom{std::move(boxes)}); };
  // Camera before Screen before no kind ("null"); layer -1 before 0.
  EXPECT_EQ(key({box(std::nullopt, 0), box(Screen, 0), box(Camera, 0), box(Camera, -1)}),
            "custom|Camera:-1:0:0:1:1:0:false:unknown:Regular;Camera:0:0:0:1:1:0:false:unknown:Regular;"
            "Screen:0:0:0:1:1:0:false:unknown:Regular;null:0:0:0:1:1:0:false:unknown:Regular");
  // The same boxes in another order give the same key ...
  EXPECT_EQ(key({box(Screen, 0, 0.5), box(Camera, 0, 0.1)}), key({box(Camera, 0, 0.1), box(Screen, 0, 0.5)}));
  // ... unless two of them share kind and layer: those keep their list order.
  EXPECT_NE(key({box(Screen, 0, 0.5), box(Screen, 0, 0.1)}), key({box(Screen, 0, 0.1), box(Screen, 0, 0.5)}));
  // Ratios that differ only beyond six decimals usually compare equal.
  EXPECT_EQ(key({box(Screen, 0, 0.1)}), key({box(Screen, 0, 0.1000004)}));
  // A gap below one millionth still splits the keys when it crosses a rounding boundary: 0.1000006
  // becomes 0.100001, while 0.1 stays 0.1.
  EXPECT_NE(key({box(Screen, 0, 0.1)}), key({box(Screen, 0, 0.1000006)}));
}

// The parts are kind, layer, x, y, width, height, radius, aspect lock, overflow and corner shape,
// joined by colons.
TEST(CustomLayoutSourceHash, TenPartsWithRatiosRoundedToSixDecimals) {
  CustomLayoutSource b = box(std::nullopt, 0);
  b.x_ratio = 0.1;
  b.y_ratio = 0.2;
  b.width_ratio = 0.3;
  b.height_ratio = 0.4;
  b.border_radius_ratio = 0;
  b.lock_aspect_ratio = true;
  EXPECT_EQ(custom_layout_source_hash(b), "null:0:0.1:0.2:0.3:0.4:0:true:unknown:Regular");
  // 0.0000025 lies halfway between two steps and goes away from zero to 0.000003; -0.0000004
  // rounds to zero and keeps its minus sign.
  b.x_ratio = 0.0000025;
  b.y_ratio = -0.0000004;
  b.source.content_kind = VideoContentKind::Screen;
  b.overflow = false;
  b.corner_shape = CustomLayoutCornerShape::Squircle;
  EXPECT_EQ(custom_layout_source_hash(b), "Screen:0:0.000003:-0:0.3:0.4:0:true:false:Squircle");
}

// No style at all gives "none", which stays distinct from a style with nothing set, whose fifteen
// parts are each "null".
TEST(CaptionsStyleHash, WritesFifteenPartsInDeclaredOrder) {
  EXPECT_EQ(captions_style_hash(std::nullopt), "none");
  EXPECT_EQ(captions_style_hash(CaptionsStyle{}), "null|null|null|null|null|null|null|null|null|null|null|null|null|null|null");

  // Fields are set in the order in which the key writes them. The six colours all differ, so two
  // swapped parts would show, and the -4 shows that a negative channel is written as it stands.
  CaptionsStyle style;
  style.position = CaptionsPosition::Custom{0.1, 0.8, 0.8, 0.1};
  style.paragraph_mode = CaptionsParagraphMode::SingleWord;
  style.text_size = 48.0;
  style.text_color = RgbaColor{255, 255, 255, 255};
  style.future_color = RgbaColor{1, 2, 3, -4};
  style.background_color = RgbaColor{0, 0, 0, 128};
  style.border_radius = 1.0 / 3.0;
  style.accent_color = RgbaColor{10, 20, 30, 40};
  style.highlight_color = RgbaColor{5, 6, 7, 8};
  style.casing_mode = CaptionsCasingMode::Uppercase;
  style.font_families = std::vector<std::string>{"Inter", "Arial"};
  style.bold = false;
  style.italic = true;
  style.stroke_color = RgbaColor{9, 9, 9, 9};
  style.stroke_width = 2.5;
  EXPECT_EQ(captions_style_hash(style),
            "Custom:0.1:0.8:0.8:0.1|SingleWord|48|255:255:255:255|1:2:3:-4|0:0:0:128|0.333333|10:20:30:40|5:6:7:8|"
            "Uppercase|Inter,Arial|false|true|9:9:9:9|2.5");

  struct Case {
    CaptionsPosition position;
    const char* word;
  };
  // These positions are written as a bare word, while Custom adds its four numbers after colons.
  for (const auto& c : std::vector<Case>{{CaptionsPosition::Bottom{}, "Bottom"},
                                         {CaptionsPosition::Top{}, "Top"},
                                         {CaptionsPosition::Center{}, "Center"}}) {
    CaptionsStyle s;
    s.position = c.position;
    s.paragraph_mode = CaptionsParagraphMode::Fill;
    s.casing_mode = CaptionsCasingMode::Original;
    EXPECT_EQ(captions_style_hash(s), std::string(c.word) + "|Fill|null|null|null|null|null|null|null|Original|null|null|null|null|null");
  }

  // An empty font list is written like an absent one.
  CaptionsStyle empty_fonts;
  empty_fonts.font_families = std::vector<std::string>{};
  EXPECT_EQ(captions_style_hash(empty_fonts), captions_style_hash(CaptionsStyle{}));
}

}  // namespace
}  // namespace ostrel::store
