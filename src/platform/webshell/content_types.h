// The content type a file is served with, chosen by its name's extension (letter case
// ignored): the page's own files (HTML, scripts, style sheets, icons, fonts, maps) and the image
// formats the catalogue knows. Anything else is "application/octet-stream", which a web view
// neither runs nor renders. Pure; any thread.
#pragma once

#include <string_view>

namespace quistal::webshell {

[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace quistal::webshell
