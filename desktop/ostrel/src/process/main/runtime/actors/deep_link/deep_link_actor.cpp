/*
 * Turns link text into application commands: a URL parser feeds a lookup of forms, and a coroutine
 * runs both for each queued request. `parse_url` takes off the scheme, then the fragment and
 * query, then the authority, and gets normalised text back from the host and path helpers.
 * `parse_deep_link` tests the scheme and host and lets the matching form build the command, which
 * the loop sends on. Failures travel as `std::expected` values and end in the log, so they do not
 * stop the loop.
 */
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::deep_link {

namespace {

// These schemes get their own rules in `parse_url`: a backslash counts as a slash and the host is
// decoded and lower-cased. The comparison is exact, so the scheme must already be lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Percent-encodes the C0 controls, the bytes from 0x7F on, and the characters of `extra`.
std::string encode(std::string_view in, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be negative and index outside
    // `kHex`; unsigned, its halves 0xC and 0x3 give `%C3`.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// None of these sets contains `%`, so escapes already in the text are not encoded twice: the
// segment `a%20b c` becomes `a%20b%20c`.
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A `%` without two hex digits after it is copied as it stands. `%4a` gives 4 * 16 + 10 = 74,
    // the letter `J`.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: "." and ".." segments resolved, each segment encoded; always begins
// with "/" (an empty path stays empty only where `keep_empty`).
std::string normalise_path(std::string_view raw, bool backslashes, bool keep_empty) {
  std::string path(raw);
  if (backslashes) std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return keep_empty ? std::string() : std::string("/");
  if (path.front() == '/') path.erase(0, 1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    if (is_double_dot(segment)) {
      // At the root there is nothing to pop, so surplus `..` segments are ignored. A dot segment
      // in last place leaves an empty segment, which keeps the trailing slash: `/a/b/..` becomes
      // `/a/`.
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(encode(segment, kPathSet));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  return joined.empty() ? std::string("/") : joined;
}

std::expected<std::string, std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    std::string host;
    for (char c : raw) {
      if (!(ascii_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.' || c == '[' || c == ']'))
        return std::unexpected(std::string("invalid IPv6 address"));
      host += lower(c);
    }
    return host;
  }
  if (special) {
    // Decoding comes before the check, so an escaped delimiter is caught too: `a%2Fb` becomes
    // `a/b` and is refused.
    std::string host = percent_decode(raw);
    if (host.empty()) return std::unexpected(std::string("empty host"));
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    for (char& c : host) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7F || kForbidden.find(c) != std::string_view::npos)
        return std::unexpected(std::string("invalid domain character"));
      c = lower(c);
    }
    return host;
  }
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|";
  for (char c : raw)
    if (c == '\0' || kForbidden.find(c) != std::string_view::npos)
      return std::unexpected(std::string("invalid host character"));
  return encode(raw, "");
}

}  // namespace

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Splits at each slash, so `/open//x/` gives `open` and `x`. Percent escapes stay in place; a form
// that needs the plain text must decode the segment itself.
std::vector<std::string> ParsedUrl::segments() const {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!segment.empty()) out.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  // Blanks and controls around the text are dropped, tabs and line breaks anywhere removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const std::string relative = "relative URL without a base";
  // The scheme must start with a letter and reach the first colon without a foreign character, so
  // `/x`, `1a:b` and `a b:c` all fail as relative.
  if (input.empty() || !ascii_alpha(input.front())) return std::unexpected(relative);
  size_t colon = 0;
  while (colon < input.size() && (ascii_alpha(input[colon]) || ascii_digit(input[colon]) || input[colon] == '+' ||
                                   input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':') return std::unexpected(relative);

  ParsedUrl url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment and the query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Cutting at `#` first leaves a later `?` inside the fragment: `x#b?c` has the fragment `b?c`
    // and no query.
    url.fragment = encode(rest.substr(hash + 1), kFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), special ? kSpecialQuerySet : kQuerySet);
    rest = rest.substr(0, question);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // `https:example.com` has an authority even without slashes, as does every special scheme but
  // `file`. The rest need two slashes, and of these only `file` accepts backslashes.
  const bool has_authority = url.scheme == "file" ? rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])
                             : special            ? true
                                                  : rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (!has_authority) {
    if (url.scheme == "file") {
      url.host = "";
      url.path = normalise_path(rest, true, false);
    } else {
      // An opaque path ("mailto:someone@example.com").
      url.path = encode(rest, "");
    }
    return url;
  }

  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  std::string_view authority = rest.substr(0, end);
  const std::string_view path = rest.substr(end);

  // The last `@` ends the userinfo; earlier ones belong to it and are encoded, so `a@b@host` gives
  // the user `a%40b`. The first `:` separates name from password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), kUserinfoSet);
    if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), kUserinfoSet);
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // Only a colon after the closing bracket starts a port: `[::1]:8080` splits at its last colon,
  // `[::1]` does not split.
  const size_t bracket = authority.rfind(']');
  if (auto port_colon = authority.rfind(':');
      port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (port_text && !port_text->empty()) {
    uint32_t port = 0;
    for (char c : *port_text) {
      if (!ascii_digit(c)) return std::unexpected(std::string("invalid port number"));
      // Testing the limit after each digit bounds the sum at 65535 * 10 + 9 = 655359, so a long
      // run of digits cannot overflow it.
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (default_port(url.scheme) != std::optional<uint16_t>(static_cast<uint16_t>(port)))
      url.port = static_cast<uint16_t>(port);
  }
  if (url.scheme == "file") {
    auto host = host_text.empty() ? std::expected<std::string, std::string>(std::string()) : parse_host(host_text, true);
    if (!host) return std::unexpected(host.error());
    url.host = *host == "localhost" ? std::string() : *host;
  } else {
    if (host_text.empty() && (special || !url.username.empty() || url.port))
      return std::unexpected(std::string("empty host"));
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  url.path = normalise_path(path, special, !special);
  return url;
}

const std::vector<DeepLinkForm>& deep_link_forms() {
  static const std::vector<DeepLinkForm> forms;
  return forms;
}

// The first form whose host equals the URL's wins, and its result is returned unchanged, errors
// included. Text that does not parse returns the parser's own message.
std::expected<store::GenericCommand, ContextError> parse_deep_link(std::string_view url,
                                                                   const std::vector<DeepLinkForm>& forms) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(ContextError::of(parsed.error()));
  // Dereferences `parsed`, so it may be called only after the failure check above.
  const auto invalid = [&] { return std::unexpected(ContextError::of("Invalid deep link URL: " + parsed->serialize())); };
  if (std::find(std::begin(kDeepLinkSchemes), std::end(kDeepLinkSchemes), parsed->scheme) == std::end(kDeepLinkSchemes))
    return invalid();
  for (const auto& form : forms)
    if (parsed->host && *parsed->host == form.host) return form.build(*parsed);
  return invalid();
}

std::expected<store::GenericCommand, ContextError> parse_deep_link(std::string_view url) {
  return parse_deep_link(url, deep_link_forms());
}

asio::awaitable<void> deep_link_actor_loop(async::Receiver<DeepLinkActorRequest> requests,
                                           runtime::CommandSender command_sender) {
  for (;;) {
    auto next = co_await requests.recv();
    if (!next) co_return;
    const auto& url = std::get<request::Open>(*next).url;
    auto command = parse_deep_link(url);
    if (!command) {
      ::ostrel::log::error(kTarget, "Failed to handle deep link request: {}", command.error().text());
      continue;
    }
    auto sent = co_await command_sender.send(std::move(*command));
    // A closed command channel is only logged; the loop ends when its request channel closes.
    if (!sent) ::ostrel::log::error(kTarget, "Failed to handle deep link request: channel closed");
  }
}

DeepLinkActorHandle spawn_deep_link_actor(asio::any_io_executor executor, runtime::CommandSender command_sender) {
  // The receiver moves into the detached loop and the sender into the handle, so the life of the
  // senders decides how long the loop runs.
  auto [sender, receiver] = async::Channel<DeepLinkActorRequest>(kRequestCapacity);
  async::spawn_detached(executor, deep_link_actor_loop(std::move(receiver), std::move(command_sender)));
  return DeepLinkActorHandle{RequestSender<DeepLinkActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::deep_link
