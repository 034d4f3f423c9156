#include "platform/webshell/asset_requests_gtk.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/webshell/asset_rendering.h"
#include "platform/webshell/gobject_ptr.h"
#include "platform/webshell/scheme_responses_gtk.h"
#include "platform/webshell/webshell.h"

namespace quistal::webshell {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// What the worker found; turned into WebKit's answer on the main thread.
struct AssetReply {
    int status = 500;
    std::string content_type{kTextType};
    std::optional<std::string> content_range{};
    GObjectPtr<GInputStream> stream{};  // a whole file, streamed from disk
    std::int64_t stream_length = 0;
    std::string bytes{};  // anything else: a byte range, or the reason for a refusal
};

struct AssetRequest {
    std::shared_ptr<const AssetScope> scope;
    std::string url;
    std::optional<std::string> range;
    // While a rendering thread answers it: the renderings its group shares.
    SharedRendering* shared_rendering = nullptr;
};

AssetReply text_reply(int status, std::string message) {
    AssetReply reply;
    reply.status = status;
    reply.bytes = std::move(message);
    return reply;
}

// Through the queue's group, so that asks of one rendering share its decode and the cache.
RenderingResult rendering_for(const AssetRequest& request, const AssetAnswer& answer) {
    return request.shared_rendering != nullptr ? request.shared_rendering->render(answer) : render_reduced(answer);
}

// The whole file, streamed from disk through the checked descriptor's own file, whatever
// happened to its name since.
AssetReply whole_file_reply(const AssetAnswer& answer) {
    GObjectPtr<GFile> file(g_file_new_for_path(answer.opened.reopen_path().c_str()));
    GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), nullptr, nullptr));
    if (stream == nullptr) return text_reply(404, "unreadable file");
    AssetReply reply;
    reply.status = 200;
    reply.content_type = answer.content_type;
    reply.stream.reset(G_INPUT_STREAM(stream.release()));
    reply.stream_length = static_cast<std::int64_t>(answer.file_size);
    return reply;
}

AssetReply rendering_reply(const AssetRequest& request, const AssetAnswer& answer) {
    auto rendering = rendering_for(request, answer);
    if (rendering) {
        AssetReply reply;
        reply.status = 200;
        reply.content_type = kRenderingContentType;
        reply.bytes.assign(rendering->begin(), rendering->end());
        return reply;
    }
    switch (rendering.error().refusal) {
        case RenderingRefusal::undecodable:
            // A format or content this layer does not decode (an AVIF, a JPEG cut short) may
            // still show in the web view, as it did before renderings: the card gets the file.
            return whole_file_reply(answer);
        case RenderingRefusal::over_budget:
            // The web view must not decode it whole either: the page shows its placeholder.
            return text_reply(415, rendering.error().message);
        case RenderingRefusal::failed:
            break;
    }
    return text_reply(500, rendering.error().message);
}

AssetReply make_reply(const AssetRequest& request) {
    const AssetAnswer answer = answer_asset_request(*request.scope, request.url, request.range);
    if (!answer.ok()) {
        AssetReply reply = text_reply(answer.status, answer.message);
        if (answer.status == 416) reply.content_range = "bytes */" + std::to_string(answer.file_size);
        return reply;
    }
    if (answer.rendering_side) return rendering_reply(request, answer);
    if (answer.status == 200) return whole_file_reply(answer);
    auto bytes = read_answer_bytes(answer);
    if (!bytes) return text_reply(404, bytes.error());
    AssetReply reply;
    reply.status = answer.status;
    reply.content_type = answer.content_type;
    reply.bytes = std::move(*bytes);
    reply.content_range = "bytes " + std::to_string(answer.bytes.first) + "-" + std::to_string(answer.bytes.last) +
                          "/" + std::to_string(answer.file_size);
    return reply;
}

void work(GTask* task, gpointer, gpointer task_data, GCancellable*) {
    AssetReply* reply = nullptr;
    try {
        reply = new AssetReply(make_reply(*static_cast<const AssetRequest*>(task_data)));
    } catch (const std::exception& error) {
        reply = new AssetReply(text_reply(500, error.what()));
    }
    g_task_return_pointer(task, reply, [](gpointer done) { delete static_cast<AssetReply*>(done); });
}

// The rendering threads' side of a task: answered by `work` (or dropped unmade), then let go of.
// The queue's reference goes back on the main loop: were it the last, the task would take
// WebKit's request down with it on this thread. Always queued, never run here, as
// g_main_context_invoke would whenever the main loop is not running.
void release_on_main_loop(GTask* task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer done) {
            g_object_unref(done);
            return G_SOURCE_REMOVE;
        },
        task, nullptr);
}

// Takes over `task`. Renderings decode whole images, so they get threads of their own, a few
// (rendering_queue.h): they neither fill GIO's shared pool, which also streams the files the
// page loads, nor hold many decoded images at once.
void queue_rendering(GTask* task, RenderingQueue& renderings, PageTicket page) {
    auto* request = static_cast<AssetRequest*>(g_task_get_task_data(task));
    renderings.submit({
        request->url,
        std::move(page),
        [task, request](SharedRendering& shared) {
            request->shared_rendering = &shared;
            work(task, nullptr, request, nullptr);
            request->shared_rendering = nullptr;
            release_on_main_loop(task);
        },
        [task] {
            // The page that asked has reloaded or closed, and WebKit stopped the request with
            // it; were it still waiting, "gone" is the answer, and a card shows no image for it.
            g_task_return_pointer(task, new AssetReply(text_reply(410, "the page that asked has gone")),
                                  [](gpointer done) { delete static_cast<AssetReply*>(done); });
            release_on_main_loop(task);
        },
    });
}

// On the main loop, where the request was made.
void finish(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    std::unique_ptr<AssetReply> reply(static_cast<AssetReply*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    if (!reply) {
        finish_with_error(request, 500, "the file could not be served");
        return;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    // The page may read what it is allowed to load (status codes, byte ranges); no other
    // origin may.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    if (reply->content_range) soup_message_headers_append(headers, "Content-Range", reply->content_range->c_str());
    if (reply->stream) {
        finish_with_stream(request, reply->status, reply->content_type, reply->stream.get(), reply->stream_length,
                           headers);
    } else {
        finish_with_bytes(request, reply->status, reply->content_type, std::move(reply->bytes), headers);
    }
}

}  // namespace

void serve_asset_request(WebKitURISchemeRequest* request, std::shared_ptr<const AssetScope> scope,
                         RenderingQueue& renderings, PageTicket page) {
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers == nullptr ? nullptr : soup_message_headers_get_one(request_headers, "Range");
    auto* data = new AssetRequest{std::move(scope), webkit_uri_scheme_request_get_uri(request),
                                  range == nullptr ? std::nullopt : std::optional<std::string>(range)};
    // Only a well-formed ask for a rendering needs the rendering threads; a malformed one is
    // refused by the decision as any bad URL is.
    const auto rendering_side = rendering_side_from_asset_url(data->url);
    GTask* task = g_task_new(request, nullptr, &finish, nullptr);
    g_task_set_task_data(task, data, [](gpointer done) { delete static_cast<AssetRequest*>(done); });
    if (rendering_side && *rendering_side) {
        queue_rendering(task, renderings, std::move(page));
        return;
    }
    g_task_run_in_thread(task, &work);
    g_object_unref(task);
}

}  // namespace quistal::webshell
