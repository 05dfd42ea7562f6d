#pragma once
// Page requests answered by running tasks. Each handler checks the request's parameters,
// copies what it needs out of the store under a short read lock, builds one request of a fixed
// kind and priority, runs it through the task manager and turns the typed result into the
// answer: JSON text or image bytes with their content type. Every failure is a ResourceError,
// which the resource protocol answers with 400, 404 or 500 and the message as body.
//
// Numbers must be finite, `pps` positive and `time` not negative; other values are refused as
// invalid (a screenshot's time falls back to 0 like a time that does not parse).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/store/manager.hpp"
#include "ostrel/task/manager.hpp"

namespace ostrel::pages {

struct ResourceRequest {
  std::string name;                 // the first segment of the resource path
  std::vector<std::string> params;  // the segments after it, in order
};

struct ResourceResponse {
  std::string content_type;
  std::vector<uint8_t> body;
};

struct ResourceError {
  enum class Kind : uint8_t { BadRequest, NotFound, Other };
  Kind kind = Kind::Other;
  std::string message;

  static ResourceError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static ResourceError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ResourceError other(std::string m) { return {Kind::Other, std::move(m)}; }
  // 400, 404, 500.
  int status() const;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

using ResourceOutcome = std::expected<ResourceResponse, ResourceError>;

class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  virtual bool matches(std::string_view name) const = 0;
  virtual asio::awaitable<ResourceOutcome> handle(ResourceRequest request) = 0;
};

// What the handlers run tasks with.
struct PageTasks {
  task::TaskManager manager;
  // Told of each request just before it runs; what it returns is held until the run has ended
  // (a record of the running task kept elsewhere). None: nothing is told.
  std::function<std::shared_ptr<void>(const task::SharedTaskRequest&)> on_run;
};

asio::awaitable<ResourceOutcome> handle_waveform_request(store::StoreView store, PageTasks tasks,
                                                         ResourceRequest request);
asio::awaitable<ResourceOutcome> handle_media_metadata_request(store::StoreView store, PageTasks tasks,
                                                               ResourceRequest request);
// Serves "thumbnail", "take_thumbnail" and "media_screenshot".
asio::awaitable<ResourceOutcome> handle_thumbnail_request(store::StoreView store, PageTasks tasks,
                                                          ResourceRequest request);
asio::awaitable<ResourceOutcome> handle_fonts_request(PageTasks tasks, ResourceRequest request);
asio::awaitable<ResourceOutcome> handle_source_thumbnail_request(PageTasks tasks, ResourceRequest request);

// The task-backed names of the media actor: "waveform", "thumbnail", "take_thumbnail",
// "media_metadata", "media_screenshot" ("media" itself is served from the stored file by the
// media actor).
class MediaTaskHandler final : public ResourceHandler {
 public:
  MediaTaskHandler(store::StoreView store, PageTasks tasks) : store_(std::move(store)), tasks_(std::move(tasks)) {}
  bool matches(std::string_view name) const override;
  asio::awaitable<ResourceOutcome> handle(ResourceRequest request) override;

 private:
  store::StoreView store_;
  PageTasks tasks_;
};

class FontsHandler final : public ResourceHandler {
 public:
  explicit FontsHandler(PageTasks tasks) : tasks_(std::move(tasks)) {}
  bool matches(std::string_view name) const override { return name == "fonts"; }
  asio::awaitable<ResourceOutcome> handle(ResourceRequest request) override;

 private:
  PageTasks tasks_;
};

class SourceThumbnailHandler final : public ResourceHandler {
 public:
  explicit SourceThumbnailHandler(PageTasks tasks) : tasks_(std::move(tasks)) {}
  bool matches(std::string_view name) const override { return name == "source_thumbnail"; }
  asio::awaitable<ResourceOutcome> handle(ResourceRequest request) override;

 private:
  PageTasks tasks_;
};

// The number syntax of page parameters: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case. Nothing else, nothing around it.
std::optional<double> parse_f64_param(std::string_view text);
std::optional<float> parse_f32_param(std::string_view text);

}  // namespace ostrel::pages
