/// @brief write_file_replacing: saves bytes to a path so that a failure never leaves a
/// truncated file where a good one was.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace zelvic {

/// Writes `bytes` to `path`, replacing its content.
///
/// A regular file (or a path that does not exist yet) is replaced atomically: the bytes go to a
/// temporary sibling that is flushed to disk and renamed over the target, which keeps the
/// target's permission bits. Anything else (a FIFO, a character device such as /dev/stdout) is
/// opened and written directly.
///
/// `what` names the file in messages ("profile file", "binary profile file"). Throws
/// std::runtime_error "Failed to open {what} for writing: {path}" when the file cannot be
/// created, and "Failed to write {what} ({reason}): {path}" when writing, flushing, closing
/// or renaming fails; the temporary file is removed in every failure.
void write_file_replacing(const std::string& path, std::string_view bytes, std::string_view what);

/// Reads the whole file. Throws std::runtime_error "Failed to open {what}: {path}" when it
/// cannot be opened and "Failed to read {what} ({reason}): {path}" when reading fails.
std::string read_whole_file(const std::string& path, std::string_view what);

}  // namespace zelvic
