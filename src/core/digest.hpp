// Message digests of a byte string (SHA-256, SHA-384), raw or as lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core {

// The 32 digest bytes.
std::string sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in pieces so that a file
// of many gigabytes never sits in memory; nothing when the file cannot be opened or read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
// The 48 digest bytes.
std::array<uint8_t, 48> sha384(std::string_view bytes);

}  // namespace kestrune::core
