// This process's /proc/self/stat: the kernel's one-line account of the process (proc(5)),
// read and split into its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace procfs {

// The line as the kernel makes it now, "" when it cannot be read. Holds no descriptor
// between calls; safe to call from any thread.
std::string ReadSelfStat();

// Field `n` of a stat line, numbered from 1 as proc(5) numbers them, for n from 3 on: the
// fields after the command name (field 2), which may hold blanks and parentheses and ends
// at the line's last ')'. Fields are separated by blanks; the line's newline ends the last.
// Absent for n below 3, a line without ')' or one with fewer fields.
std::optional<std::string_view> StatField(std::string_view stat, int n);

}  // namespace procfs
