#include "platform/webshell/asset_requests_gtk.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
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
    std::uint64_t sequence = 0;  // the order requests came in
};

AssetReply text_reply(int status, std::string message) {
    AssetReply reply;
    reply.status = status;
    reply.bytes = std::move(message);
    return reply;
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

AssetReply rendering_reply(const AssetAnswer& answer) {
    auto rendering = render_reduced(answer);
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
    if (answer.rendering_side) return rendering_reply(answer);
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

// Renderings decode whole images, so they get threads of their own, a few: they neither fill
// GIO's shared pool, which also streams the files the page loads, nor hold many decoded images
// at once. The newest request goes first: the page asks for the cards in view last, and those
// it asked for before may have scrolled away. Normal priority, as they serve the window.
class RenderingPool {
public:
    // Lives as long as the process: a rendering may still run while the process exits.
    static RenderingPool& instance() {
        static RenderingPool* const pool = new RenderingPool();
        return *pool;
    }

    // Takes over `task`.
    void push(GTask* task) {
        if (pool_ == nullptr || !g_thread_pool_push(pool_, task, nullptr)) {
            // Without the pool the request is still answered, on GIO's.
            g_task_run_in_thread(task, &work);
            g_object_unref(task);
        }
    }

private:
    RenderingPool() {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U);
        pool_ = g_thread_pool_new(&RenderingPool::run, nullptr, static_cast<gint>(threads), FALSE, nullptr);
        if (pool_ != nullptr) g_thread_pool_set_sort_function(pool_, &RenderingPool::newest_first, nullptr);
    }

    static void run(gpointer data, gpointer) {
        auto* task = G_TASK(data);
        work(task, nullptr, g_task_get_task_data(task), nullptr);
        // The pool's reference goes back on the main loop: were it the last, the task would take
        // WebKit's request down with it on this thread.
        g_main_context_invoke(
            nullptr,
            [](gpointer done) {
                g_object_unref(done);
                return G_SOURCE_REMOVE;
            },
            task);
    }

    static gint newest_first(gconstpointer a, gconstpointer b, gpointer) {
        const auto sequence = [](gconstpointer task) {
            return static_cast<const AssetRequest*>(g_task_get_task_data(G_TASK(const_cast<gpointer>(task))))->sequence;
        };
        const std::uint64_t first = sequence(a);
        const std::uint64_t second = sequence(b);
        return first > second ? -1 : (first < second ? 1 : 0);
    }

    GThreadPool* pool_ = nullptr;
};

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

void serve_asset_request(WebKitURISchemeRequest* request, std::shared_ptr<const AssetScope> scope) {
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers == nullptr ? nullptr : soup_message_headers_get_one(request_headers, "Range");
    static std::atomic<std::uint64_t> next_sequence{0};
    auto* data = new AssetRequest{std::move(scope), webkit_uri_scheme_request_get_uri(request),
                                  range == nullptr ? std::nullopt : std::optional<std::string>(range),
                                  next_sequence++};
    // Only a well-formed ask for a rendering needs the rendering threads; a malformed one is
    // refused by the decision as any bad URL is.
    const auto rendering_side = rendering_side_from_asset_url(data->url);
    GTask* task = g_task_new(request, nullptr, &finish, nullptr);
    g_task_set_task_data(task, data, [](gpointer done) { delete static_cast<AssetRequest*>(done); });
    if (rendering_side && *rendering_side) {
        RenderingPool::instance().push(task);
        return;
    }
    g_task_run_in_thread(task, &work);
    g_object_unref(task);
}

}  // namespace quistal::webshell
