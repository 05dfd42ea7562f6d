/*
 * Checks that the frame builders hand over the sample's own pointers with correct strides, formats
 * and counts, and that descriptions and errors translate as expected. Borrowing is proved by
 * comparing addresses, so the samples stay alive as locals while the frames are inspected.
 */
#include "ostrel/sample_ffmpeg/frames.hpp"

#include <gtest/gtest.h>

namespace ostrel::sample_ffmpeg {
namespace {

TEST(Frames, VideoPlanesAreBorrowed) {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(1920 * 1080), 1920});
  // NV12 chroma has half the rows, 540, but the full 1920-byte stride, because U and V bytes
  // alternate within a row.
  planes.push_back({std::vector<uint8_t>(1920 * 540), 1920});
  sample::OwnedVideoSample nv12(1920, 1080, {0, 1}, sample::VideoPixelFormat::NV12, std::move(planes));
  auto f = video_sample_to_av_frame(nv12);
  ASSERT_TRUE(f.has_value());
  // The raw number pins libavutil's value for AV_PIX_FMT_NV12.
  EXPECT_EQ((*f)->format, 23);
  EXPECT_EQ((*f)->linesize[0], 1920);
  EXPECT_EQ((*f)->linesize[1], 1920);
  EXPECT_EQ((*f)->data[0], nv12.lock().planes[0].data.data());
  // Slots past the last plane keep the null that av_frame_alloc gave them.
  EXPECT_EQ((*f)->data[2], nullptr);
  EXPECT_EQ((*f)->buf[0], nullptr);

  std::vector<sample::OwnedVideoSample::Plane> one;
  // 64 pixels of 4 bytes make a 256-byte row, and there are two rows.
  one.push_back({std::vector<uint8_t>(64 * 4 * 2), 256});
  sample::OwnedVideoSample bgra(64, 2, {0, 1}, sample::VideoPixelFormat::BGRA, std::move(one));
  auto g = video_sample_to_av_frame(bgra);
  EXPECT_EQ((*g)->format, 28);
  EXPECT_EQ((*g)->linesize[0], 256);
  EXPECT_EQ(av_pixel_format(sample::VideoPixelFormat::RGBA), 26);
}

TEST(Frames, AudioValuesAreBorrowed) {
  struct Case {
    uint32_t channels;
    size_t values;
    int samples;
  };
  // Samples are values divided by channels: 960 / 2 = 480, 600 / 6 = 100, 480 / 1 = 480.
  for (const auto& c : {Case{2, 960, 480}, Case{6, 600, 100}, Case{1, 480, 480}}) {
    sample::OwnedAudioSample s(std::vector<float>(c.values), {0, 48000}, c.channels, 48000);
    auto f = audio_sample_to_av_frame(s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->nb_samples, c.samples);
    EXPECT_EQ((*f)->format, AV_SAMPLE_FMT_FLT);
    EXPECT_EQ((*f)->linesize[0], int(c.values * 4));
    EXPECT_EQ((*f)->ch_layout.nb_channels, int(c.channels));
    EXPECT_EQ((*f)->data[0], reinterpret_cast<const uint8_t*>(s.data().data()));
  }
}

TEST(Frames, AudioDescriptions) {
  EXPECT_TRUE(audio_sample_format_from_ffmpeg(AV_SAMPLE_FMT_FLT).has_value());
  EXPECT_EQ(audio_sample_format_from_ffmpeg(AV_SAMPLE_FMT_FLTP).error().message, "Unsupported format");
  EXPECT_EQ(*audio_channel_layout_from_ffmpeg(ffmpeg_default_channel_layout(1)), sample::AudioChannelLayout::mono());
  EXPECT_EQ(*audio_channel_layout_from_ffmpeg(ffmpeg_default_channel_layout(2)), sample::AudioChannelLayout::stereo());
  EXPECT_EQ(*audio_channel_layout_from_ffmpeg(ffmpeg_default_channel_layout(3)), sample::AudioChannelLayout::custom(3));
  // A zeroed layout has nb_channels 0, the smallest count that is refused.
  AVChannelLayout none{};
  EXPECT_EQ(audio_channel_layout_from_ffmpeg(none).error().message, "Unsupported channel layout: 0");
  // chain() joins message and cause with a colon, which therefore follows the message's own full
  // stop.
  EXPECT_EQ(ffmpeg_error("Failed to send packet to video decoder.", AVERROR_EOF).chain(),
            "Failed to send packet to video decoder.: End of file");
}

}  // namespace
}  // namespace ostrel::sample_ffmpeg
