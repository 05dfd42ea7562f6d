#pragma once
// The catalogue of downloadable modules: the speech-model files and the high-resolution
// wallpaper images that are fetched on demand instead of being installed. For each module: its
// file name (in the modules folder and on the module host), its exact size and the SHA-256 digest
// of its file, by which a downloaded copy is accepted or removed.
//
// The module host's base address is configuration, and so are the digests and the wallpaper
// sizes: they are those of the files that the host serves. A module whose size or digest is not
// known is never downloaded (it cannot be checked); a catalogue with the values is given to the
// module actor where they are known.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::actors::module {

// 9 model files, then the 179 wallpapers pack by pack (pack 004 has no image 27).
enum class ModuleId : std::uint32_t {
  WhisperModelGgmlTinyQ5,
  WhisperModelGgmlSmallQ5,
  WhisperModelGgmlLargeV3TurboQ5P1,
  WhisperModelGgmlLargeV3TurboQ5P2,
  ParakeetModelV3EncoderP1,
  ParakeetModelV3EncoderP2,
  ParakeetModelV3Decoder,
  ParakeetModelV3Nemo,
  ParakeetModelV3Vocab,
  WallpaperOtwlWp00101,
  WallpaperOtwlWp00102,
  WallpaperOtwlWp00103,
  WallpaperOtwlWp00104,
  WallpaperOtwlWp00105,
  WallpaperOtwlWp00106,
  WallpaperOtwlWp00107,
  WallpaperOtwlWp00108,
  WallpaperOtwlWp00109,
  WallpaperOtwlWp00110,
  WallpaperOtwlWp00111,
  WallpaperOtwlWp00112,
  WallpaperOtwlWp00113,
  WallpaperOtwlWp00114,
  WallpaperOtwlWp00115,
  WallpaperOtwlWp00116,
  WallpaperOtwlWp00117,
  WallpaperOtwlWp00118,
  WallpaperOtwlWp00119,
  WallpaperOtwlWp00120,
  WallpaperOtwlWp00121,
  WallpaperOtwlWp00122,
  WallpaperOtwlWp00123,
  WallpaperOtwlWp00124,
  WallpaperOtwlWp00125,
  WallpaperOtwlWp00126,
  WallpaperOtwlWp00127,
  WallpaperOtwlWp00128,
  WallpaperOtwlWp00129,
  WallpaperOtwlWp00130,
  WallpaperOtwlWp00201,
  WallpaperOtwlWp00202,
  WallpaperOtwlWp00203,
  WallpaperOtwlWp00204,
  WallpaperOtwlWp00205,
  WallpaperOtwlWp00206,
  WallpaperOtwlWp00207,
  WallpaperOtwlWp00208,
  WallpaperOtwlWp00209,
  WallpaperOtwlWp00210,
  WallpaperOtwlWp00211,
  WallpaperOtwlWp00212,
  WallpaperOtwlWp00213,
  WallpaperOtwlWp00214,
  WallpaperOtwlWp00215,
  WallpaperOtwlWp00216,
  WallpaperOtwlWp00217,
  WallpaperOtwlWp00218,
  WallpaperOtwlWp00219,
  WallpaperOtwlWp00220,
  WallpaperOtwlWp00221,
  WallpaperOtwlWp00222,
  WallpaperOtwlWp00223,
  WallpaperOtwlWp00224,
  WallpaperOtwlWp00225,
  WallpaperOtwlWp00226,
  WallpaperOtwlWp00227,
  WallpaperOtwlWp00228,
  WallpaperOtwlWp00229,
  WallpaperOtwlWp00230,
  WallpaperOtwlWp00301,
  WallpaperOtwlWp00302,
  WallpaperOtwlWp00303,
  WallpaperOtwlWp00304,
  WallpaperOtwlWp00305,
  WallpaperOtwlWp00306,
  WallpaperOtwlWp00307,
  WallpaperOtwlWp00308,
  WallpaperOtwlWp00309,
  WallpaperOtwlWp00310,
  WallpaperOtwlWp00311,
  WallpaperOtwlWp00312,
  WallpaperOtwlWp00313,
  WallpaperOtwlWp00314,
  WallpaperOtwlWp00315,
  WallpaperOtwlWp00316,
  WallpaperOtwlWp00317,
  WallpaperOtwlWp00318,
  WallpaperOtwlWp00319,
  WallpaperOtwlWp00320,
  WallpaperOtwlWp00321,
  WallpaperOtwlWp00322,
  WallpaperOtwlWp00323,
  WallpaperOtwlWp00324,
  WallpaperOtwlWp00325,
  WallpaperOtwlWp00326,
  WallpaperOtwlWp00327,
  WallpaperOtwlWp00328,
  WallpaperOtwlWp00329,
  WallpaperOtwlWp00330,
  WallpaperOtwlWp00401,
  WallpaperOtwlWp00402,
  WallpaperOtwlWp00403,
  WallpaperOtwlWp00404,
  WallpaperOtwlWp00405,
  WallpaperOtwlWp00406,
  WallpaperOtwlWp00407,
  WallpaperOtwlWp00408,
  WallpaperOtwlWp00409,
  WallpaperOtwlWp00410,
  WallpaperOtwlWp00411,
  WallpaperOtwlWp00412,
  WallpaperOtwlWp00413,
  WallpaperOtwlWp00414,
  WallpaperOtwlWp00415,
  WallpaperOtwlWp00416,
  WallpaperOtwlWp00417,
  WallpaperOtwlWp00418,
  WallpaperOtwlWp00419,
  WallpaperOtwlWp00420,
  WallpaperOtwlWp00421,
  WallpaperOtwlWp00422,
  WallpaperOtwlWp00423,
  WallpaperOtwlWp00424,
  WallpaperOtwlWp00425,
  WallpaperOtwlWp00426,
  WallpaperOtwlWp00428,
  WallpaperOtwlWp00429,
  WallpaperOtwlWp00430,
  WallpaperOtwlWp00501,
  WallpaperOtwlWp00502,
  WallpaperOtwlWp00503,
  WallpaperOtwlWp00504,
  WallpaperOtwlWp00505,
  WallpaperOtwlWp00506,
  WallpaperOtwlWp00507,
  WallpaperOtwlWp00508,
  WallpaperOtwlWp00509,
  WallpaperOtwlWp00510,
  WallpaperOtwlWp00511,
  WallpaperOtwlWp00512,
  WallpaperOtwlWp00513,
  WallpaperOtwlWp00514,
  WallpaperOtwlWp00515,
  WallpaperOtwlWp00516,
  WallpaperOtwlWp00517,
  WallpaperOtwlWp00518,
  WallpaperOtwlWp00519,
  WallpaperOtwlWp00520,
  WallpaperOtwlWp00521,
  WallpaperOtwlWp00522,
  WallpaperOtwlWp00523,
  WallpaperOtwlWp00524,
  WallpaperOtwlWp00525,
  WallpaperOtwlWp00526,
  WallpaperOtwlWp00527,
  WallpaperOtwlWp00528,
  WallpaperOtwlWp00529,
  WallpaperOtwlWp00530,
  WallpaperOtwlWp00601,
  WallpaperOtwlWp00602,
  WallpaperOtwlWp00603,
  WallpaperOtwlWp00604,
  WallpaperOtwlWp00605,
  WallpaperOtwlWp00606,
  WallpaperOtwlWp00607,
  WallpaperOtwlWp00608,
  WallpaperOtwlWp00609,
  WallpaperOtwlWp00610,
  WallpaperOtwlWp00611,
  WallpaperOtwlWp00612,
  WallpaperOtwlWp00613,
  WallpaperOtwlWp00614,
  WallpaperOtwlWp00615,
  WallpaperOtwlWp00616,
  WallpaperOtwlWp00617,
  WallpaperOtwlWp00618,
  WallpaperOtwlWp00619,
  WallpaperOtwlWp00620,
  WallpaperOtwlWp00621,
  WallpaperOtwlWp00622,
  WallpaperOtwlWp00623,
  WallpaperOtwlWp00624,
  WallpaperOtwlWp00625,
  WallpaperOtwlWp00626,
  WallpaperOtwlWp00627,
  WallpaperOtwlWp00628,
  WallpaperOtwlWp00629,
  WallpaperOtwlWp00630,
};

inline constexpr std::size_t kModuleCount = 188;

struct ModuleDescriptor {
  std::string file_name;
  // The module host's base address, "/" and the file name; empty while no host is configured.
  std::string download_url;
  std::optional<std::uint64_t> expected_size;
  // 64 lower-case hexadecimal digits; empty when not known.
  std::string expected_sha256;
};

// One wallpaper: its id, its thumbnail shipped in the assets folder, the full-resolution image
// shipped with the application (for one wallpaper only), and its module.
struct WallpaperDescriptor {
  std::string wallpaper_id;
  std::string thumbnail_asset;
  std::optional<std::string> shipped_high_res_asset;
  ModuleId module_id;
};

// The variant name, as log lines show it ("WhisperModelGgmlTinyQ5").
std::string_view module_name(ModuleId id);
std::optional<ModuleId> module_id_from_index(std::uint32_t index);

class ModuleCatalogue {
 public:
  // The built-in table (file names, the sizes that are known, no digests) under `base_url`.
  static ModuleCatalogue builtin(std::string_view base_url);
  explicit ModuleCatalogue(std::vector<ModuleDescriptor> entries) : entries_(std::move(entries)) {}

  const ModuleDescriptor& operator[](ModuleId id) const { return entries_[static_cast<std::size_t>(id)]; }
  ModuleDescriptor& operator[](ModuleId id) { return entries_[static_cast<std::size_t>(id)]; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<ModuleDescriptor> entries_;
};

// The 179 wallpapers in module order.
const std::vector<WallpaperDescriptor>& wallpaper_catalogue();

}  // namespace ostrel::app::actors::module
