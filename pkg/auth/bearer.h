// Bearer tokens (RFC 6750) from a file, and a handler that answers only requests that carry
// one of them.
//
// The file holds one token a line; blank lines and lines that start with "#" are left out,
// and blanks around a token do not count. A token is token68 (RFC 7235): letters, digits and
// "-._~+/", then any number of "=". The tokens are kept only as SHA-256 digests, and a token
// a request presents is compared with every one of them in constant time, so neither the
// comparison's time nor its outcome for one token tells anything of another.
//
//   auto tokens = auth::TokenFile::Load("/run/secrets/cost/tokens");
//   router.Handle("/cost/fleet", auth::RequireBearer(*tokens, "cost", handler));
//   ... every few seconds and on SIGHUP: (*tokens)->Reload() ...
//
// No text of this module, error or answer, holds a token or a line of the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"

namespace auth {

using Digest = std::array<unsigned char, 32>;

// The tokens of a file's text, as digests; fails (naming the line, never its text) on a line
// that is not a token, and on a text without any.
std::expected<std::vector<Digest>, errors::Error> ParseTokens(std::string_view text);

// The token of an Authorization header's value "Bearer <token>" (the scheme in any case, one
// or more blanks after it); absent for any other value.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// A file of tokens, read again when asked. Safe to use from every thread.
class TokenFile {
 public:
  // Reads the file; fails when it cannot be read or ParseTokens refuses it.
  static std::expected<std::shared_ptr<TokenFile>, errors::Error> Load(std::string path);

  // Whether `token` is one of the tokens in force.
  bool Accepts(std::string_view token) const;
  // How many tokens are in force.
  std::size_t Count() const;

  // What a look at the file found.
  struct Refresh {
    bool reloaded = false;  // its new tokens are in force from now on
    errors::Error error;    // it changed and cannot be used; the tokens in force stay
  };
  // Reads the file again. Content that is what was read the last time changes nothing (a
  // file that stays unreadable or bad is reported once); other content that parses replaces
  // the tokens in force at once.
  Refresh Reload();

 private:
  struct Set {
    std::vector<Digest> digests;
  };
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  std::shared_ptr<const Set> Current() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<const Set> set_;                // under mu_
  std::expected<std::string, std::string> seen_;  // what the last read found, under mu_
  // The set's generation, new with every set: a thread keeps its own copy of the set and
  // takes the lock only when this has moved on.
  std::atomic<uint64_t> generation_{0};
};

// `handler` behind a bearer check: a request without an Authorization header "Bearer
// <token>" naming a token in force (or with more than one Authorization header) is answered
// 401 with `WWW-Authenticate: Bearer realm="<realm>"` and the plain-text error reply
// "Unauthorized", and never reaches the handler.
httpserver::Handler RequireBearer(std::shared_ptr<const TokenFile> tokens, std::string realm,
                                  httpserver::Handler handler);

}  // namespace auth
