/*
 * Turns arbitrary text into usable file names and finds a free path in a folder. Each sanitising
 * function starts from the same core, which removes forbidden characters, strips the ends and
 * limits the length; they differ in the fallback name and in the treatment of spaces. The search
 * for a free path cleans the name and extension once, then tries the plain name, a time stamp and
 * random numbers in turn.
 */
#include <sys/stat.h>

#include <ctime>
#include <random>

#include "ostrel/folders/folders.hpp"
#include "path_exists.hpp"
#include "ostrel/json/text_reader.hpp"

namespace ostrel::folders {

namespace {

bool removed(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

std::string strip_dots_and_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  return std::string(s.substr(b, e - b));
}

// The longest prefix of `s` of at most `limit` bytes that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // With 200 two-byte characters and a limit of 255, byte 255 is the second half of a character,
  // so the cut moves back to 254.
  size_t end = limit;
  // Continuation bytes are 10xxxxxx: step back to the start of the character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

using detail::path_exists;

// sanitize_file_name without the fallback for an empty result.
std::string sanitize_core(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (!removed(static_cast<unsigned char>(c))) kept.push_back(c);
  }
  // Stripping follows the removal because a removed character can expose more dots or spaces: "
  // ?:. " becomes "  . " and then nothing.
  std::string out = strip_dots_and_spaces(kept);
  // The cut can leave a space or full stop at the new end, hence the second strip.
  if (out.size() > kMaxFileNameBytes) out = strip_dots_and_spaces(cut_at_boundary(out, kMaxFileNameBytes));
  return out;
}

void spaces_to_underscores(std::string& s) {
  for (char& c : s) {
    if (c == ' ') c = '_';
  }
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out = sanitize_core(text);
  if (out.empty()) out = kFallbackFileName;
  return out;
}

std::string sanitize_file_name_underscore(std::string_view text) {
  std::string out = sanitize_file_name(text);
  spaces_to_underscores(out);
  return out;
}

std::string sanitize_file_name_underscore_or_empty(std::string_view text) {
  std::string out = sanitize_core(text);
  spaces_to_underscores(out);
  return out;
}

Path candidate_file_path(const Path& folder, std::string_view name, std::string_view extension,
                         std::optional<std::string_view> suffix) {
  std::string tail;
  // The suffix goes through the fallback too, so a present but empty one gives "_Untitled".
  if (suffix) tail = "_" + sanitize_file_name_underscore(*suffix);
  if (!extension.empty()) tail += "." + std::string(extension);
  std::string_view stem = name;
  if (stem.size() + tail.size() > kMaxFileNameBytes && tail.size() < kMaxFileNameBytes) {
    // For a 300-byte name, suffix "12" and extension "mp4", the tail "_12.mp4" takes 7 bytes and
    // the stem is cut to 248. Name and extension are used as given; unique_file_path cleans them
    // beforehand.
    stem = cut_at_boundary(stem, kMaxFileNameBytes - tail.size());
  }
  return folder / (std::string(stem) + tail);
}

Result<Path> unique_file_path(const Path& folder, std::string_view name, std::string_view extension) {
  const std::string n = sanitize_file_name_underscore(name);
  // The extension gets no fallback: one made only of full stops becomes empty.
  std::string e = sanitize_core(extension);
  spaces_to_underscores(e);
  Path candidate = candidate_file_path(folder, n, e, std::nullopt);
  if (!path_exists(candidate)) return candidate;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  // Hyphens stand between the time fields because a colon would be removed when the suffix is
  // sanitised.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  candidate = candidate_file_path(folder, n, e, std::string_view(stamp));
  if (!path_exists(candidate)) return candidate;

  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> draw(1, 9999);
  // Draws may repeat, so the 100 attempts can cover fewer than 100 different numbers.
  for (int i = 0; i < 100; ++i) {
    std::string number = std::to_string(draw(rng));
    candidate = candidate_file_path(folder, n, e, std::string_view(number));
    if (!path_exists(candidate)) return candidate;
  }
  return std::unexpected(FolderError{"failed to find unique filename", std::nullopt});
}

}  // namespace ostrel::folders
