/*
 * Turns a result into a WebKit response in layers: an error text becomes bytes, bytes become a
 * memory stream, and the stream step alone sets status and headers and finishes the request.
 */
#include "platform/webshell/scheme_responses_gtk.h"

#include <utility>

#include "platform/webshell/gobject_ptr.h"

namespace quistal::webshell {

void finish_with_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                        GInputStream* stream, gint64 length, SoupMessageHeaders* headers) {
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // WebKit takes a C string, and a string_view need not end in a null.
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The headers the page's scripts see come only from this list.
    if (headers == nullptr) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Replacing, not appending, leaves one Content-Type even when the caller's list already has
    // one.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string bytes,
                       SoupMessageHeaders* headers) {
    // On the heap the text keeps its address until the last reference to the GBytes goes, which
    // may be after this function returns.
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    const auto length = static_cast<gint64>(g_bytes_get_size(data));
    // The stream holds its own reference, so the text outlives this one.
    g_bytes_unref(data);
    finish_with_stream(request, status, content_type, stream.get(), length, headers);
}

void finish_with_error(WebKitURISchemeRequest* request, int status, std::string_view message) {
    finish_with_bytes(request, status, "text/plain; charset=utf-8", std::string(message), nullptr);
}

}  // namespace quistal::webshell
