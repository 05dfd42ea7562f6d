/*
 * Provides module files on disk, fetching a missing or wrongly sized one once and answering
 * everybody who asked for it. A single actor loop owns the lists of waiting callers and known
 * paths, so they need no lock. For a module not yet known it starts a detached task, which checks
 * the file or downloads it on a blocking thread and reports back through a queue internal to the
 * actor. Only that report answers the waiting callers. A permit per module keeps two tasks from
 * working on the same file, and a download takes its final name only after its size and digest
 * match.
 */
#include "process/main/runtime/actors/module/module_actor.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/http/transfer.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::module {

namespace fs = std::filesystem;
using Permit = async::AsyncMutex<>;

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// The prefix comparison is case-sensitive. With plain http allowed, the character after the
// loopback host must be a colon or a slash: a rest of ":8080/m" passes, while ".example/m" is
// refused because it belongs to a different, longer host name. An empty rest is refused too.
bool address_allowed(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://")) return true;
  if (!allow_loopback_http || !url.starts_with("http://127.0.0.1")) return false;
  const auto rest = url.substr(std::string_view("http://127.0.0.1").size());
  return !rest.empty() && (rest.front() == ':' || rest.front() == '/');
}

// A missing or unreadable file comes back as the system's error text, so callers need no separate
// existence check.
std::expected<void, std::string> check_size(const fs::path& path, uint64_t expected) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size != expected)
    return std::unexpected("invalid module size. expected " + std::to_string(expected) + " bytes, got " +
                           std::to_string(size) + " bytes");
  return {};
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  // The status of the name itself is read, without following a link, so a dangling link still
  // counts as present and is removed. An absent file is silently accepted, and a failed removal is
  // only logged.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  fs::remove(path, ec);
  if (ec) ::ostrel::log::error(kTarget, "unable to remove invalid module: {}", ec.message());
}

// Decimal megabytes, for log lines only: 1500000 bytes gives "1.50".
std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1'000'000.0);
  return text;
}

// Download, then the checks, on a thread for blocking work: the file arrives at `partial`, and
// becomes `path` only once it matches the catalogue.
std::expected<void, std::string> download_and_verify(ModuleId id, const ModuleDescriptor& d, const fs::path& path,
                                                     const ModuleActorOptions& options) {
  // The suffix is added to the whole name, so "m.bin" is fetched as "m.bin.part" in the same
  // directory. The final step is thus a rename within one directory and not a copy.
  const fs::path partial = path.string() + ".part";
  ::ostrel::log::info(kTarget, "downloading module: {} to {}", module_name(id), quoted(path));
  http::DownloadRequest request;
  request.url = d.download_url;
  request.destination = partial;
  request.limits.connect = options.connect_timeout;
  request.limits.stall = options.stall_timeout;
  request.limits.now = [clock = options.clock] { return clock.now(); };
  // The caller must have checked that the size is known, as it is dereferenced here and again
  // below. It also serves as the limit passed to the download.
  request.max_bytes = *d.expected_size;
  // Starting from the current time means the first progress line appears after a second at the
  // earliest, and later ones at least a second apart. Short downloads log none.
  auto last = std::chrono::steady_clock::now();
  request.progress = [&](uint64_t written, uint64_t announced) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    // An unknown total is announced as 0 and must not be divided by. Otherwise the percentage is
    // rounded down: 50 of 200 bytes gives 25, and 100 appears only when all bytes are written.
    const uint64_t percent = announced == 0 ? 0 : written * 100 / announced;
    ::ostrel::log::info(kTarget, "Downloading module {} - progress: {}% ({} MB / {} MB)", module_name(id), percent,
              megabytes(written), megabytes(announced));
  };
  // Used for failures of a file this download wrote, so the partial file goes with the error. The
  // "replaced" result below deliberately removes nothing, because what stands at the partial name
  // then is not the download's file.
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    remove_file(partial);
    return std::unexpected(std::move(error));
  };
  auto answer = http::download(request);
  if (!answer) {
    // A refused destination is not ours to remove.
    if (!http::regular_file_identity(partial)) return std::unexpected(answer.error().message);
    return fail(answer.error().message);
  }
  // Only the file that the download wrote is checked and takes the module's name: should
  // anything else stand at the partial name by now (a link, another file), it is refused.
  const http::FileIdentity written = answer->file;
  auto still_written = [&](const fs::path& at) { return http::regular_file_identity(at) == written; };
  auto replaced = [&] { return std::unexpected(std::string("the downloaded file was replaced before it was verified")); };
  // An answer with an error status can still have left a body in the partial file, so it goes
  // through the removing path.
  if (answer->status < 200 || answer->status > 299)
    return fail("the module host answered with status " + std::to_string(answer->status));
  ::ostrel::log::info(kTarget, "Deep verifying module {} in path: {}", module_name(id), quoted(path));
  if (!still_written(partial)) return replaced();
  if (auto sized = check_size(partial, *d.expected_size); !sized) return fail(sized.error());
  auto digest = file_sha256(partial);
  if (!digest) return fail("unable to hash module: " + digest.error());
  // The comparison is exact text against lower-case hex, so the catalogue's digest must be written
  // in lower case as well.
  if (*digest != d.expected_sha256)
    return fail("invalid module checksum. expected " + d.expected_sha256 + ", got " + *digest);
  // Looked at again because hashing takes time, during which the name could have come to stand for
  // another file.
  if (!still_written(partial)) return replaced();
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) return fail("unable to move the module into place: " + ec.message());
  // Swapped between the last look and the rename: the name is taken back (a link itself is
  // removed, never what it points at).
  if (!still_written(path)) {
    remove_file(path);
    return replaced();
  }
  return {};
}

// Checks or fetches one module while holding its permit; reports the outcome to the actor.
asio::awaitable<void> initialize_module(std::shared_ptr<Permit> permit, ModuleId id, fs::path path,
                                        async::Sender<ModuleActorRequest> actor, ModuleActorOptions options) {
  // The permit is held until this coroutine ends, which includes sending the outcome. A task that
  // finds it taken leaves without reporting: its caller is already on the waiting list and is
  // answered by the holder's report.
  auto held = permit->try_lock();
  if (!held) {
    ::ostrel::log::info(kTarget, "module initialization already in progress: {}, skipping", module_name(id));
    co_return;
  }
  // Refers into this coroutine's own copy of the options, so it stays valid across the awaits
  // below.
  const ModuleDescriptor& d = options.catalogue[id];
  std::optional<std::string> failure;
  std::error_code ec;
  bool ready = false;
  if (fs::exists(path, ec)) {
    ::ostrel::log::info(kTarget, "Quick verifying module {} in path: {}", module_name(id), quoted(path));
    // A file already in place is judged by size alone; the digest is computed only after a
    // download. An unknown size counts as a mismatch, so the existing file is removed in that case
    // too.
    auto sized = d.expected_size ? check_size(path, *d.expected_size)
                                 : std::expected<void, std::string>(std::unexpected(std::string("its size is not known")));
    if (sized) {
      ready = true;
    } else {
      ::ostrel::log::error(kTarget, "quick verification failed for existing module: {}, removing it", sized.error());
      remove_file(path);
    }
  }
  if (!ready) {
    // The order of these checks picks the most basic reason for the error text. Together they
    // guarantee what the download relies on: an acceptable address, a known size and a digest to
    // compare with.
    if (d.download_url.empty()) {
      failure = "module " + std::string(module_name(id)) + " is not available: no module host is configured";
    } else if (!address_allowed(d.download_url, options.allow_loopback_http)) {
      failure = "module " + std::string(module_name(id)) + " is not available: its address is not an https address";
    } else if (!d.expected_size || d.expected_sha256.empty()) {
      failure = "module " + std::string(module_name(id)) + " is not available: its size and digest are not known";
    } else {
      // Everything is captured by value, so the job on the other thread uses nothing from this
      // coroutine's frame.
      auto job = [id, d, path, options] { return download_and_verify(id, d, path, options); };
      auto done = co_await async::spawn_blocking(std::move(job));
      // Two layers can fail: the outer result when the job itself did not complete, the inner one
      // when it ran and the download or a check failed. The inner one may be read only if the
      // outer one succeeded.
      if (!done) failure = done.error().text();
      else if (!*done) failure = done->error();
      if (failure) ::ostrel::log::error(kTarget, "unable to download module: {}", *failure);
    }
  }
  // Each task that got the permit comes through here and sends one outcome, success or failure. An
  // early return added above would leave the waiting callers without an answer.
  ModuleActorRequest outcome = failure ? ModuleActorRequest(ModuleFailed{id, ActorError{*failure}})
                                       : ModuleActorRequest(ModuleReady{id, path});
  auto sent = co_await actor.send(std::move(outcome));
  if (!sent) ::ostrel::log::error(kTarget, "unable to send module ready request: channel closed");
}

// The waiting list can hold several callers for one module. A path, once entered as ready, stays
// until the actor ends, so later requests are answered without looking at the disk again. The
// permits are shared with the running tasks.
struct State {
  std::vector<std::pair<ModuleId, ModulePathReply>> waiting;
  std::map<ModuleId, fs::path> ready;
  std::map<ModuleId, std::shared_ptr<Permit>> locks;
};

void answer(ModulePathReply& reply, std::expected<fs::path, ActorError> value) {
  // The text is taken before the value is moved into the reply, so it can still be logged if
  // nobody receives it.
  const std::string shown = value ? value->string() : value.error().message;
  if (!reply.send(std::move(value))) ::ostrel::log::error(kTarget, "unable to send module path reply: {}", shown);
}

}  // namespace

ModuleActorOptions default_module_actor_options() {
  ModuleActorOptions options;
  const char* base = std::getenv("OSTREL_MODULE_BASE_URL");
  // An unset variable is a null pointer, which must not be used to build a string view; an empty
  // view is passed instead.
  options.catalogue = ModuleCatalogue::builtin(base != nullptr ? std::string_view(base) : std::string_view());
  return options;
}

// Reads the file in pieces of 1 MiB, so memory use does not grow with the module's size. The
// result is 64 lower-case hex digits, and errors name at most the file, not its directory.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::string("cannot open ") + path.filename().string());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("the digest cannot be computed"));
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    // A short read means either the end or an error, and only the stream's error flag tells them
    // apart. A file of exactly 1 MiB fills the first read, so a second read of 0 bytes ends the
    // loop.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return std::unexpected(std::string("read error"));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0xA3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Success means only that the request was queued. It has no reply slot, so a later failure to load
// shows up in the log and not here.
asio::awaitable<std::expected<void, ActorError>> module_actor_preload(const ModuleActorHandle& handle,
                                                                   uint32_t module) {
  auto id = module_id_from_index(module);
  if (!id) co_return std::unexpected(ActorError{"unknown module " + std::to_string(module)});
  ModuleActorRequest request{RequestModule{*id, std::nullopt}};
  co_return co_await handle.requests.send(std::move(request));
}

// Waits until the actor answers, which can take a whole download. "channel closed" is reported
// when the reply slot yields no answer, as opposed to an error the actor sent.
asio::awaitable<std::expected<fs::path, ActorError>> module_actor_get_path(const ModuleActorHandle& handle,
                                                                          ModuleId module) {
  async::Oneshot<std::expected<fs::path, ActorError>> reply;
  ModuleActorRequest request{RequestModule{module, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto outcome = co_await reply.receiver.recv();
  if (!outcome) co_return std::unexpected(ActorError{"channel closed"});
  co_return std::move(*outcome);
}

asio::awaitable<void> module_actor_loop(async::Receiver<ModuleActorRequest> requests, ModuleActorOptions options) {
  // The module tasks report on a queue of the actor's own, so that the actor still ends with its
  // last handle.
  auto [self, internal] = async::Channel<ModuleActorRequest>(kRequestCapacity);
  State state;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await async::select(requests, internal);
    std::optional<ModuleActorRequest> message;
    if (next.index() == 0) {
      message = std::move(std::get<0>(next));
      if (!message) co_return;
    } else {
      message = std::move(std::get<1>(next));
      // The actor keeps a sender of this queue itself, so an empty result here is not a signal to
      // stop; only the outer queue's end is.
      if (!message) continue;
    }
    if (auto* ready = std::get_if<ModuleReady>(&*message)) {
      ::ostrel::log::info(kTarget, "module ready: {} -> {}", module_name(ready->module_id), quoted(ready->path));
      // The path is recorded before the callers are answered, so a request that follows finds it
      // at once.
      state.ready[ready->module_id] = ready->path;
      // Answers and removes in one pass, so each caller gets one answer. With three waiting, two
      // of them for this module, two are answered and the third stays.
      std::erase_if(state.waiting, [&](auto& entry) {
        if (entry.first != ready->module_id) return false;
        answer(entry.second, ready->path);
        return true;
      });
      continue;
    }
    if (auto* failed = std::get_if<ModuleFailed>(&*message)) {
      // The failure is not remembered: the current callers get the error, and the next request for
      // this module starts a new attempt.
      std::erase_if(state.waiting, [&](auto& entry) {
        if (entry.first != failed->module_id) return false;
        answer(entry.second, std::unexpected(failed->error));
        return true;
      });
      continue;
    }
    RequestModule request;
    if (auto* preload = std::get_if<Preload>(&*message)) {
      auto id = module_id_from_index(preload->module);
      // A preload is answered as soon as its number is known to be valid, before anything is
      // checked or fetched. It then goes on as a request without a reply slot.
      std::ignore = preload->reply.send(id ? std::expected<void, ActorError>{}
                                           : std::unexpected(ActorError{"unknown module " + std::to_string(preload->module)}));
      if (!id) continue;
      request.module_id = *id;
    } else {
      request = std::move(std::get<RequestModule>(*message));
    }
    const ModuleId id = request.module_id;
    if (auto found = state.ready.find(id); found != state.ready.end()) {
      if (request.reply) answer(*request.reply, found->second);
      continue;
    }
    // The caller is listed before the task starts, so the task's report is sure to find it.
    // Repeated requests each start a task, but those that find the permit taken end at once.
    if (request.reply) state.waiting.emplace_back(id, std::move(*request.reply));
    ::ostrel::log::info(kTarget, "initializing module: {}", module_name(id));
    auto& permit = state.locks[id];
    if (!permit) permit = std::make_shared<Permit>();
    // Without a modules directory no request can be served, so the actor closes its queue and
    // ends, and the callers still on the waiting list get no path from it.
    auto dir = options.modules_dir();
    if (!dir) {
      requests.close();
      ::ostrel::log::error(kTarget, "unable to initialize module actor: {}", dir.error().text());
      co_return;
    }
    fs::path path = *dir / options.catalogue[id].file_name;
    // Detached, so the loop goes on serving other modules during a long download. The task gets
    // its own copy of the options and a sender for the internal queue.
    async::spawn_detached(executor, initialize_module(permit, id, std::move(path), self, options));
  }
}

// The returned handle owns the sending side of the outer queue. The loop ends when that queue
// closes, so the handle or a copy must be kept for as long as modules are needed.
ModuleActorHandle spawn_module_actor(asio::any_io_executor executor, ModuleActorOptions options) {
  auto [sender, receiver] = async::Channel<ModuleActorRequest>(kRequestCapacity);
  async::spawn_detached(executor, module_actor_loop(std::move(receiver), std::move(options)));
  return ModuleActorHandle{RequestSender<ModuleActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::module
