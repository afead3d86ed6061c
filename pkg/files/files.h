// Small files read whole: the secrets, certificates and token lists the service is given
// by path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files {

// The whole content of the file at `path`, or why it cannot be read, as the system says it
// ("No such file or directory", "Is a directory"). Files larger than `max_bytes` are refused
// ("larger than 1048576 bytes"), so that a path that names a device or a log cannot make
// the service read without end.
std::expected<std::string, std::string> Read(const std::string& path,
                                             std::size_t max_bytes = std::size_t{1} << 20);

// `text` without one final line feed, if it ends in one: a secret written with an editor or
// `echo` ends in a line feed that is not part of it.
std::string_view WithoutFinalNewline(std::string_view text);

}  // namespace files
