// Typing and checking an attached file from its bytes: the media type by signature (then by
// extension, then as text), compressed-archive detection, image dimensions read from the header
// fields and the length of WAV audio, all without decoding any media.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::security {

struct ImageDimensions {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The extension of a file name: the text after its last ".", nothing when the name has no "."
// or its only "." is the first character, or when the text is not valid UTF-8.
std::optional<std::string> artifact_file_extension(std::string_view file_name);

// The media type of the content, by signature first, then by the extension (any case).
std::string detect_artifact_mime(std::string_view bytes, std::optional<std::string_view> extension);

// True when the content begins like a ZIP, gzip, 7-Zip or RAR archive.
bool is_compressed_archive(std::string_view bytes);

// Width and height from the header of an image of the given type; nothing when unknown.
std::optional<ImageDimensions> image_dimensions(std::string_view mime_type, std::string_view bytes);

// The raster type of the content by its signature (png, jpeg, gif, webp, bmp, ico, avif), or
// empty. Never SVG: a document could run script where it is shown.
std::string raster_image_type(std::string_view bytes);

// The raster type a file name's extension promises (any case), or empty for anything else.
std::string raster_image_type_of_name(std::string_view file_name);

// Duration in milliseconds of RIFF/WAVE audio from its byte rate and data chunk; nothing when
// unknown.
std::optional<uint64_t> wav_duration_ms(std::string_view bytes);

}  // namespace kestrune::security
