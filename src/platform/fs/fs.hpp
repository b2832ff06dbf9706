#pragma once
// Small-file helpers: private directory trees and files, and replacement that a crash
// cannot tear.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::fs {

// Creates path and every missing parent with mode (an existing directory is fine).
base::Status mkdirAll(const std::string& path, unsigned mode = 0700);
bool exists(const std::string& path);
// Whole small file.
base::Result<std::string> readFile(const std::string& path);
// Writes a temporary file in the same directory, fsyncs it, renames it over path and fsyncs
// the directory: readers see the old or the new content, never a mix.
base::Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// Removes what writeFileAtomic leaves behind when the process dies between creating its
// temporary file and the rename: regular files of dir named "<name>.tmp-XXXXXX". Only for
// start-up, while no write of this process is under way. Returns how many went.
base::Result<int> removeStaleTemps(const std::string& dir);
// Opens for appending, creating with mode when absent; returns the descriptor (O_CLOEXEC).
base::Result<int> openAppend(const std::string& path, unsigned mode = 0600);
std::string join(std::string_view dir, std::string_view name);

}  // namespace platform::fs
