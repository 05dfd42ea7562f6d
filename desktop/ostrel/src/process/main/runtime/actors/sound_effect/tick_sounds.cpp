/*
 * Synthesizes the two countdown clips as sample vectors, wraps each in a WAVE file in memory, and
 * reads such files back into float samples. A session asks countdown_clip for the bytes and passes
 * them to decode_float_wave, so the clips go through the same checks as any other WAVE data. The
 * put_ helpers append little-endian fields and the get_ helpers read them back. The two finished
 * files are the only state kept between calls.
 */
#include "process/main/runtime/actors/sound_effect/tick_sounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ostrel::app::actors::sound_effect {

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Stores the float's bit pattern, not its value converted to an integer; memcpy is the defined way
// to reinterpret it.
void put_f32(std::vector<uint8_t>& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_u32(out, bits);
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Does no bounds check: the caller makes sure that four bytes from `at` exist.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get_u16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

std::vector<float> beep_samples() {
  std::vector<float> out(kBeepSamples);
  const double n = double(kBeepSamples);
  for (size_t i = 0; i < kBeepSamples; ++i) {
    // The attack ends near sample 176 (0.004 * 44100); the whole clip lasts about 0.11 s.
    const double t = double(i) / kClipSampleRate;
    // 4 ms attack, then a fade to silence at the last sample.
    const double envelope = std::min(1.0, t / 0.004) * (1.0 - double(i) / n);
    out[i] = float(0.5 * envelope * std::sin(2 * std::numbers::pi * 1200.0 * t));
  }
  return out;
}

std::vector<float> sticks_samples() {
  std::vector<float> out(kSticksSamples, 0.0f);
  // Two clicks 60 ms apart: a few cycles of a high tone with a fast decay each.
  for (size_t start : {size_t(0), size_t(0.060 * kClipSampleRate)}) {
    // The second click starts at sample 2646 and is added onto the tail of the first, which has
    // decayed to exp(-5), under 1 % of its start. The sum therefore stays well below full scale.
    for (size_t i = 0; start + i < kSticksSamples; ++i) {
      const double t = double(i) / kClipSampleRate;
      const double decay = std::exp(-t / 0.012);
      out[start + i] += float(0.6 * decay *
                              (0.7 * std::sin(2 * std::numbers::pi * 2300.0 * t) +
                               0.3 * std::sin(2 * std::numbers::pi * 3900.0 * t)));
    }
  }
  // Silence at the very end, whatever the decay left.
  out.back() = 0.0f;
  return out;
}

// Expects at least one sample, as the peak search reads the first. Each chunk size counts only the
// bytes after its 8-byte header and must be changed together with the fields written below it.
std::vector<uint8_t> wave_file(const std::vector<float>& samples) {
  std::vector<uint8_t> out;
  put_tag(out, "RIFF");
  put_u32(out, 0);  // filled in below
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 18);
  put_u16(out, 3);  // IEEE float
  put_u16(out, 1);
  put_u32(out, kClipSampleRate);
  put_u32(out, kClipSampleRate * 4);
  put_u16(out, 4);
  put_u16(out, 32);
  put_u16(out, 0);
  put_tag(out, "fact");
  put_u32(out, 4);
  put_u32(out, uint32_t(samples.size()));
  // The strict comparison keeps the first of several equal peaks.
  size_t peak_at = 0;
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > std::fabs(samples[peak_at])) peak_at = i;
  put_tag(out, "PEAK");
  put_u32(out, 16);
  put_u32(out, 1);  // version
  put_u32(out, 0);  // time stamp
  put_f32(out, std::fabs(samples[peak_at]));
  put_u32(out, uint32_t(peak_at));
  put_tag(out, "data");
  put_u32(out, uint32_t(samples.size() * 4));
  for (float s : samples) put_f32(out, s);
  put_tag(out, "LIST");
  // 4 bytes of "INFO", 8 of the "ISFT" header and 8 of text padded with zeros.
  put_u32(out, 20);
  put_tag(out, "INFO");
  put_tag(out, "ISFT");
  put_u32(out, 8);
  out.insert(out.end(), {'O', 's', 't', 'r', 'e', 'l', 0, 0});
  // An empty ID3v2.3 tag: its header and padding.
  put_tag(out, "id3 ");
  put_u32(out, 206);
  out.insert(out.end(), {'I', 'D', '3', 3, 0, 0, 0, 0, 1, 68});  // syncsafe 196
  out.insert(out.end(), 196, 0);
  // The RIFF size leaves out its own 8-byte header, so it is known only once everything is
  // appended: the beep's file of 19,812 bytes gets 19,804.
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(riff >> (8 * i));
  return out;
}

}  // namespace

std::span<const uint8_t> countdown_clip(store::CountdownSound sound) {
  // Both clips are built on the first call, whichever is asked for. Initialization of local
  // statics is thread-safe, so sessions on several threads may call this at once, and the spans
  // stay valid afterwards.
  static const std::vector<uint8_t> beep = wave_file(beep_samples());
  static const std::vector<uint8_t> sticks = wave_file(sticks_samples());
  return sound == store::CountdownSound::Beep ? std::span<const uint8_t>(beep) : std::span<const uint8_t>(sticks);
}

std::expected<DecodedClip, std::string> decode_float_wave(std::span<const uint8_t> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a RIFF WAVE file"));
  // Bytes after the declared RIFF size are ignored, and a declared size larger than the buffer is
  // cut to it.
  const size_t end = std::min(file.size(), size_t(get_u32(file, 4)) + 8);
  DecodedClip clip;
  bool have_format = false;
  for (size_t at = 12; at + 8 <= end;) {
    const uint32_t size = get_u32(file, at + 4);
    const size_t body = at + 8;
    // Compared by subtraction: the loop condition keeps `body` at or below `end`, so this cannot
    // wrap. Every read of the chunk's body below relies on it.
    if (size > end - body) return std::unexpected(std::string("chunk runs past the end of the file"));
    if (std::memcmp(file.data() + at, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(std::string("format chunk too short"));
      const uint16_t code = get_u16(file, body);
      clip.channels = get_u16(file, body + 2);
      clip.sample_rate = get_u32(file, body + 4);
      const uint16_t bits = get_u16(file, body + 14);
      if (code != 3 || bits != 32) return std::unexpected(std::string("not 32-bit IEEE float samples"));
      if (clip.channels == 0 || clip.sample_rate == 0) return std::unexpected(std::string("bad format chunk"));
      have_format = true;
    } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
      if (!have_format) return std::unexpected(std::string("data chunk before the format chunk"));
      // A stereo file needs a multiple of 8 bytes here, a mono one a multiple of 4. The format
      // check has already ruled out zero channels, which would divide by zero.
      if (size % (4u * clip.channels) != 0) return std::unexpected(std::string("partial sample frame"));
      clip.values.resize(size / 4);
      std::memcpy(clip.values.data(), file.data() + body, size);
      // The first data chunk ends the reading, so chunks after it are not looked at.
      return clip;
    }
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return std::unexpected(std::string(have_format ? "missing data chunk" : "missing format chunk"));
}

}  // namespace ostrel::app::actors::sound_effect
