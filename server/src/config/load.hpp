// Loading the configuration file, with the file:// references of the two
// server key values resolved.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "velmora/error.hpp"

namespace velmora {

// The whole file at `path` as UTF-8 text, read now. Errors are the message
// alone, naming no file: the system's error text ("No such file or directory
// (os error 2)") or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// Reads, parses and resolves the configuration file at `path`. Blocks the
// calling thread for the file reads. Never returns a partial Config.
Result<Config> load_config_file(const std::string& path);

// `value` itself, or, for a "file://" reference, the trimmed text of the key
// file it names ("./" paths are relative to the configuration file's directory).
Result<std::string> resolve_key_value(std::string_view value, const std::string& config_path);

// "Failed to read key file {}: {}".
Error key_file_error(std::string_view key_path, std::string_view error_text);

}  // namespace velmora
