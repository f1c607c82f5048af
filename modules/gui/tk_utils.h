#pragma once

#include <string>

class QWidget;

namespace modules::tk_utils {

// The folder below which the packaged files "resources/..." are found. A program that carries
// its resources inside itself (Qt resources under ":/resources") materialises them on the first
// call into a private folder (mode 0700) of the user and the content, below $XDG_RUNTIME_DIR
// (else below the temp directory), which later runs with the same content reuse; for any other
// program it is the absolute working directory, taken on the first call.
// Throws std::runtime_error when the private folder cannot be made.
[[nodiscard]] const std::string& resource_base_directory();

// Makes `directory` the resource base directory instead; for programs run from a source tree.
void set_resource_base_directory(const std::string& directory);

// The resource base directory joined with `relative_path` by one path separator.
[[nodiscard]] std::string resource_path(const std::string& relative_path);

// Sets the image at `image_path` as the icon of `window` only. When the path names no regular
// file, logs the warning "no icon found" and changes nothing. A file that exists but holds no
// readable image throws std::runtime_error.
void add_tk_icon(QWidget* window, const std::string& image_path);

}  // namespace modules::tk_utils
