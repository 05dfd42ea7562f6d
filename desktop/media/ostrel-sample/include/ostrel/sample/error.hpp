#pragma once
// The error value of the media library: the outermost message, the messages of the lower layers
// that failed beneath it (outermost first) and, when the innermost failure came from FFmpeg, its
// error code. Log lines show the outermost message; `chain` shows all of them.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::sample {

struct MediaError {
  std::string message;
  std::vector<std::string> causes;
  int ffmpeg_code = 0;

  // The same error below a new outer message.
  MediaError wrap(std::string outer) const {
    MediaError e{std::move(outer), {message}, ffmpeg_code};
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }
  // "outer: cause: inner".
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

template <class T>
using MediaResult = std::expected<T, MediaError>;

inline std::unexpected<MediaError> media_fail(std::string message) {
  return std::unexpected(MediaError{std::move(message), {}, 0});
}

}  // namespace ostrel::sample
