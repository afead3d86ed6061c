/*
 * Turns a file of bearer tokens into a set of SHA-256 digests and puts a check against that set in
 * front of an HTTP handler. Load and Reload build the set through ParseTokens; Reload swaps in a
 * whole new one under the mutex, then moves the generation on. For a request, RequireBearer takes
 * the token out of the header and Accepts compares its digest with the set from Current, which
 * locks only when the file or the generation differs from the thread's last look.
 */
#include "pkg/auth/bearer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>

#include <utility>

#include "pkg/files/files.h"

namespace auth {

namespace {

Digest DigestOf(std::string_view token) {
  Digest d;
  ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

bool Token68(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (absl::ascii_isalnum(static_cast<unsigned char>(s[i])) ||
                          std::string_view("-._~+/").find(s[i]) != std::string_view::npos)) {
    ++i;
  }
  // Refuses an empty string and one of = signs alone. "ab==" passes; "ab=c" stops at index 3,
  // short of the end, and is refused.
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A \r is cut at the end too, so a file with CRLF line ends parses.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Every set of tokens of the process gets a generation of its own, so that a thread's copy is
// never taken for another file's.
std::atomic<uint64_t> next_generation{1};

// Lets RequireBearer's lambda, which is not a coroutine itself, return a task once the refusal is
// written.
coro::Task<void> Answered() { co_return; }

}  // namespace

std::expected<std::vector<Digest>, errors::Error> ParseTokens(std::string_view text) {
  std::vector<Digest> digests;
  int line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (!Token68(line)) {
      return std::unexpected(errors::New(
          "line " + std::to_string(line_number) +
          " is not a bearer token (letters, digits and -._~+/ only, then any = signs)"));
    }
    digests.push_back(DigestOf(line));
  }
  if (digests.empty()) return std::unexpected(errors::New("it holds no token"));
  return digests;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // At least one character must follow the scheme, which makes rest.front() below valid.
  if (authorization.size() <= kScheme.size() ||
      !absl::EqualsIgnoreCase(absl::string_view(authorization.data(), kScheme.size()), "bearer")) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Blanks after the token fail here, as does an empty rest. The view returned points into the
  // caller's `authorization`.
  if (!Token68(rest)) return std::nullopt;
  return rest;
}

std::expected<std::shared_ptr<TokenFile>, errors::Error> TokenFile::Load(std::string path) {
  std::shared_ptr<TokenFile> file(new TokenFile(std::move(path)));
  auto text = files::Read(file->path_);
  if (!text) return std::unexpected(errors::New(file->path_ + ": cannot be read: " + text.error()));
  auto digests = ParseTokens(*text);
  if (!digests) return std::unexpected(errors::Wrap(digests.error(), file->path_));
  // No lock is needed: no other thread has the file yet.
  file->set_ = std::make_shared<const Set>(Set{std::move(*digests)});
  file->seen_ = std::move(*text);
  file->generation_.store(next_generation.fetch_add(1));
  return file;
}

std::shared_ptr<const TokenFile::Set> TokenFile::Current() const {
  // One copy a thread, for the last file it looked at: a request pays one relaxed load, and
  // the shared count of the set is touched only when the set has changed.
  struct Cached {
    const TokenFile* file = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<const Set> set;
  };
  thread_local Cached cached;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (cached.file != this || cached.generation != generation) {
    std::lock_guard lock(mu_);
    // Reads the generation again under the lock: Reload changes it and the set together there, so
    // the pair matches even if a reload came after the load above.
    cached = {this, generation_.load(std::memory_order_relaxed), set_};
  }
  return cached.set;
}

bool TokenFile::Accepts(std::string_view token) const {
  const Digest presented = DigestOf(token);
  const std::shared_ptr<const Set> set = Current();
  int matched = 0;
  for (const Digest& d : set->digests) {
    // Goes on after a match, so the time does not tell which digest matched.
    matched |= ::CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0;
  }
  return matched != 0;
}

std::size_t TokenFile::Count() const { return Current()->digests.size(); }

TokenFile::Refresh TokenFile::Reload() {
  std::expected<std::string, std::string> text = files::Read(path_);
  std::lock_guard lock(mu_);
  if (text == seen_) return {};
  // Kept before parsing, so that a bad text is not reported again. Going back from it to the
  // earlier good text counts as a change and is parsed anew.
  seen_ = text;
  if (!text) return {.error = errors::New(path_ + ": cannot be read: " + text.error())};
  auto digests = ParseTokens(*text);
  if (!digests) return {.error = errors::Wrap(digests.error(), path_)};
  set_ = std::make_shared<const Set>(Set{std::move(*digests)});
  generation_.store(next_generation.fetch_add(1), std::memory_order_release);
  return {.reloaded = true};
}

httpserver::Handler RequireBearer(std::shared_ptr<const TokenFile> tokens, std::string realm,
                                  httpserver::Handler handler) {
  const std::string challenge = "Bearer realm=\"" + realm + "\"";
  return [tokens = std::move(tokens), challenge, handler = std::move(handler)](
             httpserver::Response& res, httpserver::Request& req) -> coro::Task<void> {
    const std::optional<std::string_view> token =
        req.authorization ? BearerToken(*req.authorization) : std::nullopt;
    // Accepts looks up the set in force for each token, so a reload takes effect without building
    // the handler again.
    if (!token || !tokens->Accepts(*token)) {
      res.SetHeader("WWW-Authenticate", challenge);
      httpserver::Error(res, "Unauthorized", 401);
      return Answered();
    }
    return handler(res, req);
  };
}

}  // namespace auth
