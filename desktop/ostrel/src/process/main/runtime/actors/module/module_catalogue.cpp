/*
 * Builds a catalogue of all modules, with file name, size and address, and a list of the
 * wallpapers alone. Both walk the numeric value of ModuleId: indexes below kModelCount are models
 * described by kModels, and for the later ones wallpaper_id derives the file name from the entry
 * in kNames. The enum, kNames, kModels and kModuleCount therefore have to change together and keep
 * one order.
 */
#include "process/main/runtime/actors/module/module_catalogue.hpp"

#include <array>

namespace ostrel::app::actors::module {

namespace {

// Entry i has to be the name of enumerator i. The names are also data: wallpaper_id cuts digits
// out of them, so renaming a wallpaper changes its file name too. Too many entries do not compile,
// but too few do, and leave empty names at the end.
constexpr std::array<std::string_view, kModuleCount> kNames = {
    "WhisperModelGgmlTinyQ5",
    "WhisperModelGgmlSmallQ5",
    "WhisperModelGgmlLargeV3TurboQ5P1",
    "WhisperModelGgmlLargeV3TurboQ5P2",
    "ParakeetModelV3EncoderP1",
    "ParakeetModelV3EncoderP2",
    "ParakeetModelV3Decoder",
    "ParakeetModelV3Nemo",
    "ParakeetModelV3Vocab",
    "WallpaperOtwlWp00101",
    "WallpaperOtwlWp00102",
    "WallpaperOtwlWp00103",
    "WallpaperOtwlWp00104",
    "WallpaperOtwlWp00105",
    "WallpaperOtwlWp00106",
    "WallpaperOtwlWp00107",
    "WallpaperOtwlWp00108",
    "WallpaperOtwlWp00109",
    "WallpaperOtwlWp00110",
    "WallpaperOtwlWp00111",
    "WallpaperOtwlWp00112",
    "WallpaperOtwlWp00113",
    "WallpaperOtwlWp00114",
    "WallpaperOtwlWp00115",
    "WallpaperOtwlWp00116",
    "WallpaperOtwlWp00117",
    "WallpaperOtwlWp00118",
    "WallpaperOtwlWp00119",
    "WallpaperOtwlWp00120",
    "WallpaperOtwlWp00121",
    "WallpaperOtwlWp00122",
    "WallpaperOtwlWp00123",
    "WallpaperOtwlWp00124",
    "WallpaperOtwlWp00125",
    "WallpaperOtwlWp00126",
    "WallpaperOtwlWp00127",
    "WallpaperOtwlWp00128",
    "WallpaperOtwlWp00129",
    "WallpaperOtwlWp00130",
    "WallpaperOtwlWp00201",
    "WallpaperOtwlWp00202",
    "WallpaperOtwlWp00203",
    "WallpaperOtwlWp00204",
    "WallpaperOtwlWp00205",
    "WallpaperOtwlWp00206",
    "WallpaperOtwlWp00207",
    "WallpaperOtwlWp00208",
    "WallpaperOtwlWp00209",
    "WallpaperOtwlWp00210",
    "WallpaperOtwlWp00211",
    "WallpaperOtwlWp00212",
    "WallpaperOtwlWp00213",
    "WallpaperOtwlWp00214",
    "WallpaperOtwlWp00215",
    "WallpaperOtwlWp00216",
    "WallpaperOtwlWp00217",
    "WallpaperOtwlWp00218",
    "WallpaperOtwlWp00219",
    "WallpaperOtwlWp00220",
    "WallpaperOtwlWp00221",
    "WallpaperOtwlWp00222",
    "WallpaperOtwlWp00223",
    "WallpaperOtwlWp00224",
    "WallpaperOtwlWp00225",
    "WallpaperOtwlWp00226",
    "WallpaperOtwlWp00227",
    "WallpaperOtwlWp00228",
    "WallpaperOtwlWp00229",
    "WallpaperOtwlWp00230",
    "WallpaperOtwlWp00301",
    "WallpaperOtwlWp00302",
    "WallpaperOtwlWp00303",
    "WallpaperOtwlWp00304",
    "WallpaperOtwlWp00305",
    "WallpaperOtwlWp00306",
    "WallpaperOtwlWp00307",
    "WallpaperOtwlWp00308",
    "WallpaperOtwlWp00309",
    "WallpaperOtwlWp00310",
    "WallpaperOtwlWp00311",
    "WallpaperOtwlWp00312",
    "WallpaperOtwlWp00313",
    "WallpaperOtwlWp00314",
    "WallpaperOtwlWp00315",
    "WallpaperOtwlWp00316",
    "WallpaperOtwlWp00317",
    "WallpaperOtwlWp00318",
    "WallpaperOtwlWp00319",
    "WallpaperOtwlWp00320",
    "WallpaperOtwlWp00321",
    "WallpaperOtwlWp00322",
    "WallpaperOtwlWp00323",
    "WallpaperOtwlWp00324",
    "WallpaperOtwlWp00325",
    "WallpaperOtwlWp00326",
    "WallpaperOtwlWp00327",
    "WallpaperOtwlWp00328",
    "WallpaperOtwlWp00329",
    "WallpaperOtwlWp00330",
    "WallpaperOtwlWp00401",
    "WallpaperOtwlWp00402",
    "WallpaperOtwlWp00403",
    "WallpaperOtwlWp00404",
    "WallpaperOtwlWp00405",
    "WallpaperOtwlWp00406",
    "WallpaperOtwlWp00407",
    "WallpaperOtwlWp00408",
    "WallpaperOtwlWp00409",
    "WallpaperOtwlWp00410",
    "WallpaperOtwlWp00411",
    "WallpaperOtwlWp00412",
    "WallpaperOtwlWp00413",
    "WallpaperOtwlWp00414",
    "WallpaperOtwlWp00415",
    "WallpaperOtwlWp00416",
    "WallpaperOtwlWp00417",
    "WallpaperOtwlWp00418",
    "WallpaperOtwlWp00419",
    "WallpaperOtwlWp00420",
    "WallpaperOtwlWp00421",
    "WallpaperOtwlWp00422",
    "WallpaperOtwlWp00423",
    "WallpaperOtwlWp00424",
    "WallpaperOtwlWp00425",
    "WallpaperOtwlWp00426",
    "WallpaperOtwlWp00428",
    "WallpaperOtwlWp00429",
    "WallpaperOtwlWp00430",
    "WallpaperOtwlWp00501",
    "WallpaperOtwlWp00502",
    "WallpaperOtwlWp00503",
    "WallpaperOtwlWp00504",
    "WallpaperOtwlWp00505",
    "WallpaperOtwlWp00506",
    "WallpaperOtwlWp00507",
    "WallpaperOtwlWp00508",
    "WallpaperOtwlWp00509",
    "WallpaperOtwlWp00510",
    "WallpaperOtwlWp00511",
    "WallpaperOtwlWp00512",
    "WallpaperOtwlWp00513",
    "WallpaperOtwlWp00514",
    "WallpaperOtwlWp00515",
    "WallpaperOtwlWp00516",
    "WallpaperOtwlWp00517",
    "WallpaperOtwlWp00518",
    "WallpaperOtwlWp00519",
    "WallpaperOtwlWp00520",
    "WallpaperOtwlWp00521",
    "WallpaperOtwlWp00522",
    "WallpaperOtwlWp00523",
    "WallpaperOtwlWp00524",
    "WallpaperOtwlWp00525",
    "WallpaperOtwlWp00526",
    "WallpaperOtwlWp00527",
    "WallpaperOtwlWp00528",
    "WallpaperOtwlWp00529",
    "WallpaperOtwlWp00530",
    "WallpaperOtwlWp00601",
    "WallpaperOtwlWp00602",
    "WallpaperOtwlWp00603",
    "WallpaperOtwlWp00604",
    "WallpaperOtwlWp00605",
    "WallpaperOtwlWp00606",
    "WallpaperOtwlWp00607",
    "WallpaperOtwlWp00608",
    "WallpaperOtwlWp00609",
    "WallpaperOtwlWp00610",
    "WallpaperOtwlWp00611",
    "WallpaperOtwlWp00612",
    "WallpaperOtwlWp00613",
    "WallpaperOtwlWp00614",
    "WallpaperOtwlWp00615",
    "WallpaperOtwlWp00616",
    "WallpaperOtwlWp00617",
    "WallpaperOtwlWp00618",
    "WallpaperOtwlWp00619",
    "WallpaperOtwlWp00620",
    "WallpaperOtwlWp00621",
    "WallpaperOtwlWp00622",
    "WallpaperOtwlWp00623",
    "WallpaperOtwlWp00624",
    "WallpaperOtwlWp00625",
    "WallpaperOtwlWp00626",
    "WallpaperOtwlWp00627",
    "WallpaperOtwlWp00628",
    "WallpaperOtwlWp00629",
    "WallpaperOtwlWp00630",
};

struct ModelFile {
  std::string_view file_name;
  // In bytes, and exact, because a file already in the modules folder is accepted by this number.
  std::uint64_t size;
};
// Read with the module's own index. The two parts of a split model differ by one byte (287020598
// and 287020597, 326091999 and 326092000), so exchanging two entries would make the size check
// refuse the right files.
constexpr std::array<ModelFile, 9> kModels = {{
    {"whisper-model-ggml-tiny-q5_1.bin", 32152673},
    {"whisper-model-ggml-small-q5_1.bin", 190085487},
    {"whisper-model-ggml-large-v3-turbo-q5_0-p1.bin", 287020598},
    {"whisper-model-ggml-large-v3-turbo-q5_0-p2.bin", 287020597},
    {"parakeet-model-v3-encoder-p1.bin", 326091999},
    {"parakeet-model-v3-encoder-p2.bin", 326092000},
    {"parakeet-model-v3-decoder.bin", 18202004},
    {"parakeet-model-v3-nemo.bin", 139764},
    {"parakeet-model-v3-vocab.bin", 93939},
}};

// The wallpaper sizes that are known; the others come with the host's files.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 3> kKnownWallpaperSizes = {{
    {"wallpaper-otwl-wp001-01.jpg", 891978},
    {"wallpaper-otwl-wp001-22.jpg", 556231},
    {"wallpaper-otwl-wp006-30.jpg", 971457},
}};

// Also the index of the first wallpaper, 9; a new model has to go ahead of the wallpapers in the
// enum and in kNames as well.
constexpr std::size_t kModelCount = kModels.size();

// "wallpaper-otwl-wp001-01" for the wallpaper module "WallpaperOtwlWp00101".
std::string wallpaper_id(ModuleId id) {
  // Works from the name because pack 004 skips image 27: index 124 is 004-26 but index 125 is
  // 004-28, so arithmetic on the index would be off by one from there on.
  const auto name = module_name(id);
  // The prefix is cut by its length, 15, without being compared, so id has to be a wallpaper.
  // "WallpaperOtwlWp00428" leaves "00428", which becomes "wallpaper-otwl-wp004-28".
  const auto digits = name.substr(std::string_view("WallpaperOtwlWp").size());
  return "wallpaper-otwl-wp" + std::string(digits.substr(0, 3)) + "-" + std::string(digits.substr(3, 2));
}

}  // namespace

// The index is not checked, so a raw number has to pass module_id_from_index first. The view
// points at a string literal and stays valid for the whole run.
std::string_view module_name(ModuleId id) { return kNames[static_cast<std::size_t>(id)]; }

std::optional<ModuleId> module_id_from_index(std::uint32_t index) {
  // The enumerators run from 0 without gaps, so one comparison is enough: 187 is the last
  // wallpaper, 188 gives nullopt.
  if (index >= kModuleCount) return std::nullopt;
  return static_cast<ModuleId>(index);
}

// Makes a descriptor for each module, however little is known about it, because operator[] indexes
// the entries by ModuleId without a check.
ModuleCatalogue ModuleCatalogue::builtin(std::string_view base_url) {
  std::vector<ModuleDescriptor> entries;
  entries.reserve(kModuleCount);
  for (std::size_t i = 0; i < kModuleCount; ++i) {
    ModuleDescriptor d;
    const auto id = static_cast<ModuleId>(i);
    if (i < kModelCount) {
      d.file_name = std::string(kModels[i].file_name);
      d.expected_size = kModels[i].size;
    } else {
      d.file_name = wallpaper_id(id) + ".jpg";
      // Compares whole file names, extension included. Without a match the size stays nullopt,
      // which means unknown and not zero: 001-22 gets 556231, 001-23 gets none.
      for (const auto& [file, size] : kKnownWallpaperSizes)
        if (file == d.file_name) d.expected_size = size;
    }
    // base_url has to come without a closing slash, as one is added here. If it is empty, the
    // address stays empty instead of becoming "/" and the file name.
    if (!base_url.empty()) d.download_url = std::string(base_url) + "/" + d.file_name;
    entries.push_back(std::move(d));
  }
  return ModuleCatalogue(std::move(entries));
}

const std::vector<WallpaperDescriptor>& wallpaper_catalogue() {
  // Built on the first call and shared by the later ones; the language runs this initialisation
  // once even if several threads arrive together.
  static const std::vector<WallpaperDescriptor> table = [] {
    std::vector<WallpaperDescriptor> out;
    // Position p of the table is module 9 + p, up to position 178 for module 187.
    for (std::size_t i = kModelCount; i < kModuleCount; ++i) {
      const auto id = static_cast<ModuleId>(i);
      // The thumbnail has the same file name as the module's downloaded image; only the folder
      // tells them apart.
      WallpaperDescriptor w{wallpaper_id(id), wallpaper_id(id) + ".jpg", std::nullopt, id};
      if (w.wallpaper_id == "wallpaper-otwl-wp001-22") w.shipped_high_res_asset = "wallpaper-otwl-wp001-22-high-res.jpg";
      out.push_back(std::move(w));
    }
    return out;
  }();
  return table;
}

}  // namespace ostrel::app::actors::module
