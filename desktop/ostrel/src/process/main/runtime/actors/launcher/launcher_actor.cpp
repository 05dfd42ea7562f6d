/*
 * Opens files, folders and addresses through the shell openers, off the runtime's threads. Each
 * public function moves its argument and the launcher into a closure, which run_opener runs on the
 * blocking pool and awaits, turning a failure into a context error.
 */
#include "process/main/runtime/actors/launcher/launcher_actor.hpp"

#include "ostrel/async/blocking.hpp"
#include "ostrel/shell/open.hpp"

namespace ostrel::app::actors::launcher {

namespace {

// Runs one opener on the pool for blocking work; its failure is put under `context`. A job that
// could not finish is returned as it is.
template <class Open>
asio::awaitable<std::expected<void, ContextError>> run_opener(Open open, std::string_view context) {
  auto outcome = co_await async::spawn_blocking(std::move(open));
  // The outer result tells whether the job ran to its end, the inner one whether the opener
  // succeeded.
  if (!outcome) co_return std::unexpected(ContextError::of(outcome.error().text()));
  if (!*outcome) {
    ContextError error = ContextError::of(outcome->error().message);
    // The cause is attached before the context is added, so the context covers the opener's
    // message and its cause together.
    if (outcome->error().cause) error.causes.push_back(*outcome->error().cause);
    co_return std::unexpected(error.context(std::string(context)));
  }
  co_return std::expected<void, ContextError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ContextError>> launcher_open_file_in_folder(LauncherActorHandle handle,
                                                                               std::filesystem::path path) {
  // The closure owns the path and the launcher, since it runs on another thread than this
  // coroutine.
  auto open = [path = std::move(path), launch = std::move(handle.launch)] {
    return shell::open_file_in_folder(path, launch);
  };
  co_return co_await run_opener(std::move(open), kOpenFileInFolderFailed);
}

asio::awaitable<std::expected<void, ContextError>> launcher_open_folder(LauncherActorHandle handle,
                                                                       std::filesystem::path path) {
  auto open = [path = std::move(path), launch = std::move(handle.launch)] { return shell::open_folder(path, launch); };
  co_return co_await run_opener(std::move(open), kOpenFolderFailed);
}

asio::awaitable<std::expected<void, ContextError>> launcher_open_url(LauncherActorHandle handle, std::string url) {
  auto open = [url = std::move(url), launch = std::move(handle.launch)] { return shell::open_url(url, launch); };
  co_return co_await run_opener(std::move(open), kOpenUrlFailed);
}

}  // namespace ostrel::app::actors::launcher
