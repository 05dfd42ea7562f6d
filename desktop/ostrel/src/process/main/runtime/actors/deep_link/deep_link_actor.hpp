#pragma once
// The deep link actor: takes the deep-link URLs that reach the application ("request.deep_link.open"
// from a second instance, the window manager or the command line), checks each one and sends
// the command that its form stands for. It serves a bounded request queue of 8 and ends when
// every handle is gone. A bad link is logged and the next one is served.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::deep_link {

inline constexpr std::string_view kActorName = "Deep link";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::deep_link";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor. The link is checked and followed by the actor; nothing answers.
namespace request {
struct Open {
  std::string url;
};
}  // namespace request
using DeepLinkActorRequest = std::variant<request::Open>;

struct DeepLinkActorHandle {
  RequestSender<DeepLinkActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// An absolute URL split into its parts, in the normalised form that `serialize` gives back.
struct ParsedUrl {
  std::string scheme;                 // lower case
  std::optional<std::string> host;    // present when the URL has an authority ("//")
  std::string username, password;
  std::optional<uint16_t> port;       // absent when none was given or it is the scheme's default
  std::string path;
  std::optional<std::string> query, fragment;

  std::string serialize() const;
  // The path's segments after the host, without empty ones.
  std::vector<std::string> segments() const;
};

// Parses `text` as an absolute URL (leading and trailing blanks and control characters are
// dropped, tabs and line breaks removed, the scheme and a special scheme's host lower-cased,
// characters that may not appear percent-encoded). Fails with the parser's message, such as
// "relative URL without a base", "empty host" or "invalid port number".
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// The deep-link schemes the application registers.
inline constexpr std::string_view kDeepLinkSchemes[] = {"ostrel", "ostrel-dev"};

// One deep-link form: a host and the path segments after it, turned into one command; it fails
// with its own message when a segment it needs is missing.
struct DeepLinkForm {
  std::string_view host;
  std::function<std::expected<store::GenericCommand, ContextError>(const ParsedUrl& url)> build;
};

// The forms that the application serves; none for now, so every deep link is refused.
const std::vector<DeepLinkForm>& deep_link_forms();

// The check and translation of one deep link: the URL must parse, have one of the deep-link
// schemes (whatever the execution scope) and name a served form; otherwise "Invalid deep link
// URL: " and the normalised URL.
std::expected<store::GenericCommand, ContextError> parse_deep_link(std::string_view url);
std::expected<store::GenericCommand, ContextError> parse_deep_link(std::string_view url,
                                                                   const std::vector<DeepLinkForm>& forms);

asio::awaitable<void> deep_link_actor_loop(async::Receiver<DeepLinkActorRequest> requests,
                                           runtime::CommandSender command_sender);

DeepLinkActorHandle spawn_deep_link_actor(asio::any_io_executor executor, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::deep_link
