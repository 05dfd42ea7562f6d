// The asset route on a real assets folder: names refused before the disk is touched, files
// served with their types, folders, missing files and links that lead out of the folder.
#include <gtest/gtest.h>

#include <fstream>

#include "ostrel/async/runtime.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/asset/asset_actor.hpp"

namespace ostrel::app::actors::asset {
namespace {

namespace fs = std::filesystem;
using ::ostrel::window::ResourceError;

// Builds a real resources tree under a temporary root for every test, then drives the asset lookup
// in two ways. The route tests send a request through a freshly built actor and check the content
// type and bytes, or the exact error. The last test calls the path lookup directly, where a
// missing file is an empty result and not an error.
class AssetRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also creates the parent folders; it has to come first because an ofstream does not create
    // folders and would fail silently here.
    fs::create_directories(assets / "fonts");
    // The explicit length of 6 keeps the NUL and the byte after it; a plain C string would stop
    // after 4 bytes.
    std::ofstream(assets / "logo.png", std::ios::binary) << std::string("\x89PNG\0\x01", 6);
    // Needs a case-sensitive file system: elsewhere this would overwrite logo.png with "x" and
    // break the byte comparison.
    std::ofstream(assets / "logo.PNG") << "x";
    std::ofstream(assets / "a.tar.gz") << "x";
    std::ofstream(assets / "README") << "x";
    std::ofstream(assets / "C:x.woff2") << "w";
    std::ofstream(root.path() / "resources" / "settings.db") << "secret";
    fs::create_directories(root.path() / "assets-other");
    std::ofstream(root.path() / "assets-other" / "x.png") << "x";
    // The link's own name passes every name rule, so only a check on the resolved path can refuse
    // it.
    fs::create_symlink(root.path() / "resources" / "settings.db", assets / "escape.txt");
  }
  std::expected<std::pair<std::string, std::string>, ResourceError> ask(std::vector<std::string> parts,
                                                                         bool with_folder = true) {
    AssetActorOptions options;
    const fs::path folder = assets;
    // Captures copies, so the callback does not depend on this call's locals when the actor runs
    // it.
    options.assets_dir = [folder, with_folder]() -> std::expected<fs::path, std::string> {
      if (!with_folder) return std::unexpected(std::string("Assets directory not found: /nowhere/resources/assets"));
      return folder;
    };
    auto actor = build_asset_actor(options);
    auto answer = runtime->block_on(actor.resource_handler->handle({"asset", std::move(parts)}));
    if (!answer) return std::unexpected(answer.error());
    // Expects an in-memory body; std::get throws for any other kind and the test fails.
    const auto& bytes = std::get<::ostrel::window::ResourceBody::Bytes>(answer->body.value).bytes;
    return std::pair{answer->content_type, std::string(bytes.begin(), bytes.end())};
  }

  // Declared before assets, whose initializer reads root.path(); members are initialized in
  // declaration order.
  test_support::TempDir root{"ostrel-assets"};
  fs::path assets = root.path() / "resources" / "assets";
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
};

TEST_F(AssetRoute, FilesAreServedWhole) {
  struct Row {
    const char* name;
    const char* type;
  };
  // The extension match is case-sensitive, so logo.PNG falls back to the generic type, as do an
  // unlisted extension and a name with none.
  for (const Row& row : {Row{"logo.png", "image/png"}, Row{"logo.PNG", "application/octet-stream"},
                         Row{"a.tar.gz", "application/octet-stream"}, Row{"README", "application/octet-stream"},
                         Row{"C:x.woff2", "font/woff2"}}) {
    // Only the first part names the file; the extra one must not change the answer.
    auto got = ask({row.name, "ignored"});
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message;
    EXPECT_EQ(got->first, row.type) << row.name;
  }
  EXPECT_EQ(ask({"logo.png"})->second, std::string("\x89PNG\0\x01", 6));
}

TEST_F(AssetRoute, RefusalsInTheirOrderWithTheirKinds) {
  struct Row {
    std::vector<std::string> parts;
    ResourceError error;
  };
  // Some names break two rules, and the message shows which is tested first:
  // "../resources/settings.db" has both ".." and separators, and is refused for the "..".
  const Row rows[] = {
      {{}, ResourceError::bad_request("Missing asset name parameter")},
      {{""}, ResourceError::bad_request("Invalid asset name: Asset name cannot be empty")},
      {{".."}, ResourceError::bad_request("Invalid asset name: Asset name cannot contain '..' for security reasons")},
      {{"../resources/settings.db"},
       ResourceError::bad_request("Invalid asset name: Asset name cannot contain '..' for security reasons")},
      {{"a..b"}, ResourceError::bad_request("Invalid asset name: Asset name cannot contain '..' for security reasons")},
      {{"fonts/a.ttf"}, ResourceError::bad_request("Invalid asset name: Asset name cannot contain path separators")},
      {{"fonts\\a.ttf"}, ResourceError::bad_request("Invalid asset name: Asset name cannot contain path separators")},
      {{".hidden"}, ResourceError::bad_request("Invalid asset name: Asset name cannot start with '.'")},
      {{"fonts"}, ResourceError::bad_request("Asset is not a file: fonts")},
      {{"missing.png"}, ResourceError::not_found("Asset not found: missing.png")},
      // A link inside the folder that leads out of it.
      {{"escape.txt"}, ResourceError::bad_request("Asset path traversal detected")},
  };
  for (const auto& row : rows) {
    auto got = ask(row.parts);
    ASSERT_FALSE(got.has_value()) << (row.parts.empty() ? "(none)" : row.parts[0]);
    EXPECT_EQ(got.error(), row.error) << (row.parts.empty() ? "(none)" : row.parts[0]);
  }
  // The name is valid, so the request gets as far as the folder callback, whose text comes back
  // unchanged as a not-found error.
  auto no_folder = ask({"logo.png"}, false);
  EXPECT_EQ(no_folder.error(), ResourceError::not_found("Assets directory not found: /nowhere/resources/assets"));
  auto other = runtime->block_on(build_asset_actor().resource_handler->handle({"fonts", {"x"}}));
  EXPECT_EQ(other.error(), ResourceError::bad_request("Unhandled service request: \"fonts\""));
  // Service names match by exact case: "asset" is served, "Asset" is not.
  EXPECT_FALSE(build_asset_actor().resource_handler->can_handle("Asset"));
}

TEST_F(AssetRoute, TheLookupByNameGivesAPathNothingOrAnError) {
  const AssetsDir dir = [this]() -> std::expected<fs::path, std::string> { return assets; };
  EXPECT_EQ(resolve_asset_path("logo.png", dir).value(), assets / "logo.png");
  EXPECT_EQ(resolve_asset_path("missing.jpg", dir).value(), std::nullopt);
  // A folder counts as nothing found here, while the route answers the same name with a bad
  // request.
  EXPECT_EQ(resolve_asset_path("fonts", dir).value(), std::nullopt);
  EXPECT_EQ(resolve_asset_path("a/b", dir).error(), "Asset name cannot contain path separators");
  EXPECT_EQ(resolve_asset_path("escape.txt", dir).error(), "Asset path traversal detected");
  // A folder given with a trailing separator still contains its files.
  const AssetsDir slashed = [this]() -> std::expected<fs::path, std::string> { return fs::path(assets.string() + "/"); };
  // A path ending in a separator has an extra empty last element, so a plain element-by-element
  // prefix comparison would wrongly place logo.png outside the folder.
  EXPECT_TRUE(resolve_asset_path("logo.png", slashed).value().has_value());
}

}  // namespace
}  // namespace ostrel::app::actors::asset
