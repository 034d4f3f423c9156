// The operating system's error text as the embedding engine reports it: the message of the
// error and its number, e.g. "No such file or directory (os error 2)".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <system_error>

namespace quistal::model_assets {

[[nodiscard]] inline std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

[[nodiscard]] inline std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace quistal::model_assets
