#include "process/main/runtime/actors/asset/asset_actor.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include "ostrel/async/blocking.hpp"
#include "ostrel/folders/folders.hpp"

namespace ostrel::app::actors::asset {

namespace {

namespace fs = std::filesystem;
using ::ostrel::window::ResourceError;
using ::ostrel::window::ResourceRequest;
using ::ostrel::window::ResourceResponse;
using Answer = std::expected<ResourceResponse, ResourceError>;
constexpr std::string_view kTraversal = "Asset path traversal detected";

std::expected<fs::path, std::string> application_assets_dir() {
  auto dir = ::ostrel::folders::assets_dir();
  if (!dir) return std::unexpected(dir.error().text());
  return *dir;
}

// Element by element: a sibling whose name merely begins like the folder is outside.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Links inside the folder may not lead out of it.
bool resolves_inside(const fs::path& path, const fs::path& folder) {
  std::error_code a, b;
  const fs::path real = fs::canonical(path, a), real_folder = fs::canonical(folder, b);
  return !a && !b && inside(real, real_folder);
}

struct Located {
  enum class Kind { File, Missing, NotAFile } kind;
  fs::path path;
};

std::expected<Located, ResourceError> locate(std::string_view name, const fs::path& folder) {
  const fs::path candidate = folder / fs::path(std::string(name));
  if (!inside(candidate, folder)) return std::unexpected(ResourceError::bad_request(std::string(kTraversal)));
  std::error_code ec;
  const auto status = fs::status(candidate, ec);
  if (ec || !fs::exists(status)) return Located{Located::Kind::Missing, candidate};
  if (!fs::is_regular_file(status)) return Located{Located::Kind::NotAFile, candidate};
  if (!resolves_inside(candidate, folder)) return std::unexpected(ResourceError::bad_request(std::string(kTraversal)));
  return Located{Located::Kind::File, candidate};
}

std::expected<std::vector<uint8_t>, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("unable to open the file"));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("unable to read the file"));
  return bytes;
}

class AssetResourceHandler final : public ::ostrel::window::ResourceHandler {
 public:
  explicit AssetResourceHandler(AssetsDir dir) : dir_(std::move(dir)) {}
  bool can_handle(std::string_view tag) const override { return tag == "asset"; }

  asio::awaitable<Answer> handle(ResourceRequest request) override {
    if (request.tag != "asset")
      co_return std::unexpected(ResourceError::bad_request("Unhandled service request: \"" + request.tag + "\""));
    if (request.segments.empty()) co_return std::unexpected(ResourceError::bad_request("Missing asset name parameter"));
    const std::string name = request.segments.front();
    if (auto valid = validate_asset_name(name); !valid)
      co_return std::unexpected(ResourceError::bad_request("Invalid asset name: " + valid.error()));
    auto folder = dir_();
    if (!folder) {
      std::string text = folder.error();
      if (!text.starts_with("Assets directory not found: ")) text = "Assets directory not found: " + text;
      co_return std::unexpected(ResourceError::not_found(std::move(text)));
    }
    auto located = locate(name, *folder);
    if (!located) co_return std::unexpected(std::move(located.error()));
    if (located->kind == Located::Kind::Missing) co_return std::unexpected(ResourceError::not_found("Asset not found: " + name));
    if (located->kind == Located::Kind::NotAFile)
      co_return std::unexpected(ResourceError::bad_request("Asset is not a file: " + name));
    auto job = [path = located->path] { return read_whole(path); };
    auto read = co_await async::spawn_blocking(std::move(job));
    if (!read) co_return std::unexpected(ResourceError::other("Failed to read asset: background task failed"));
    if (!*read) co_return std::unexpected(ResourceError::other("Failed to read asset: " + read->error()));
    co_return ResourceResponse{asset_mime_type(located->path),
                               ::ostrel::window::ResourceBody{::ostrel::window::ResourceBody::Bytes{std::move(**read)}}};
  }

 private:
  AssetsDir dir_;
};

}  // namespace

std::expected<void, std::string> validate_asset_name(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("Asset name cannot be empty"));
  if (name.find("..") != std::string_view::npos)
    return std::unexpected(std::string("Asset name cannot contain '..' for security reasons"));
  if (name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(std::string("Asset name cannot contain path separators"));
  if (name.front() == '.') return std::unexpected(std::string("Asset name cannot start with '.'"));
  return {};
}

std::string asset_mime_type(const fs::path& path) {
  const std::string file = path.filename().string();
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = file.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "application/javascript"}, {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},             {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"webp", "image/webp"},
      {"css", "text/css"},              {"txt", "text/plain"},  {"html", "text/html"},     {"json", "application/json"},
      {"ttf", "font/ttf"},              {"woff", "font/woff"},  {"woff2", "font/woff2"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

std::expected<std::optional<fs::path>, std::string> resolve_asset_path(std::string_view name, const AssetsDir& assets_dir) {
  if (auto valid = validate_asset_name(name); !valid) return std::unexpected(valid.error());
  auto folder = assets_dir ? assets_dir() : application_assets_dir();
  if (!folder) return std::unexpected(folder.error());
  auto located = locate(name, *folder);
  if (!located) return std::unexpected(located.error().message);
  if (located->kind != Located::Kind::File) return std::optional<fs::path>();
  return std::optional<fs::path>(located->path);
}

AssetActor build_asset_actor(AssetActorOptions options) {
  if (!options.assets_dir) options.assets_dir = application_assets_dir;
  return AssetActor{true, std::make_shared<AssetResourceHandler>(std::move(options.assets_dir))};
}

}  // namespace ostrel::app::actors::asset
