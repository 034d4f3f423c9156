// Answers to WebKit's custom-scheme requests: a stream, a block of bytes, or an error text, with
// the status, content type and response headers the page sees.
//
// Threads: main thread only (WebKit's request objects belong to it).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace quistal::webshell {

// Answers with `length` bytes of `stream`; takes over `headers` (may be null).
void finish_with_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                        GInputStream* stream, gint64 length, SoupMessageHeaders* headers);

// Takes over `headers` (may be null).
void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string bytes,
                       SoupMessageHeaders* headers);

// A plain-text error answer.
void finish_with_error(WebKitURISchemeRequest* request, int status, std::string_view message);

}  // namespace quistal::webshell
