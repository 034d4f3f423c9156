// The shell over GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/webshell/asset_requests_gtk.h"
#include "platform/webshell/bridge_script.h"
#include "platform/webshell/command_lane.h"
#include "platform/webshell/content_types.h"
#include "platform/webshell/dialogs_gtk.h"
#include "platform/webshell/drag_drop_gtk.h"
#include "platform/webshell/gobject_ptr.h"
#include "platform/webshell/scheme_responses_gtk.h"
#include "platform/webshell/webshell.h"

namespace quistal::webshell {

namespace {

constexpr std::string_view kAssetScheme = "asset";

// Whether `uri` belongs to the page's own origin ("quistal://localhost/...").
bool is_own_origin(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view text(uri);
    return text.starts_with(kAppOrigin) &&
           (text.size() == kAppOrigin.size() || text[kAppOrigin.size()] == '/' || text[kAppOrigin.size()] == '?' ||
            text[kAppOrigin.size()] == '#');
}

std::string ok_reply(std::string_view value_json) {
    std::string out = R"({"ok":true,"value":)";
    out += value_json;
    out += '}';
    return out;
}

std::string error_reply(std::string_view error) {
    std::string out = R"({"ok":false,"error":)";
    json::append_string(out, error);
    out += '}';
    return out;
}

std::string text_member(const json::Value& object, std::string_view key) {
    const auto value = object.find(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool bool_member(const json::Value& object, std::string_view key) {
    const auto value = object.find(key);
    return value && value->is_bool() && value->as_bool();
}

OpenDialogSpec open_spec_from(const json::Value& message) {
    OpenDialogSpec spec{text_member(message, "title"), bool_member(message, "directory"),
                        bool_member(message, "multiple"), {}};
    if (const auto filters = message.find("filters"); filters && filters->is_array()) {
        for (const json::Value& filter : filters->elements()) {
            if (!filter.is_object()) continue;
            FileFilterSpec filter_spec{text_member(filter, "name"), {}};
            if (const auto extensions = filter.find("extensions"); extensions && extensions->is_array()) {
                for (const json::Value& extension : extensions->elements()) {
                    if (extension.is_string()) filter_spec.extensions.emplace_back(extension.as_string());
                }
            }
            spec.filters.push_back(std::move(filter_spec));
        }
    }
    return spec;
}

MessageSpec message_spec_from(const json::Value& message) {
    return {text_member(message, "title"), text_member(message, "message"),
            message_kind_from(text_member(message, "kind"))};
}

// One event for the page: where it goes and what it carries.
struct PageEvent {
    std::string channel;
    std::string payload_json;
};

// The events a command's body emits on the command thread, held back until its answer has gone
// to the page: the page hears the answer first and then what the body reported, as it did when
// bodies ran on the main thread. Set only on the command thread, for the length of one call.
thread_local std::vector<PageEvent>* t_command_events = nullptr;

// One reply to the page, kept until a dialog or a command has answered.
class PendingReply {
public:
    explicit PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const std::string& reply_json) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_, reply_json.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellSettings settings)
        : settings_(std::move(settings)), asset_scope_(std::make_shared<const AssetScope>(settings_.asset_scope)) {}

    ~GtkShell() override {
        // No body may be left using the handler or the shell; the replies it would have
        // answered go with the shell, on this (the main) thread.
        commands_.stop(std::nullopt);
        // Renderings still queued are for nobody now; the queue drops them as it ends.
        page_->close();
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    std::expected<void, std::string> prepare() {
        GObjectPtr<WebKitWebsiteDataManager> data_manager(
            settings_.website_data_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", (settings_.website_data_dir / "data").c_str(),
                                                  "base-cache-directory",
                                                  (settings_.website_data_dir / "cache").c_str(), nullptr));
        context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
        // The window shows only its own page: no back-forward pages kept, and no images or
        // resources of cards the user has passed held in memory once nothing shows them (the
        // browser model, the default, keeps those for pages a user may go back to).
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        for (const std::string_view scheme : {kAppScheme, kAssetScheme}) {
            const std::string name(scheme);
            webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
        }
        webkit_web_context_register_uri_scheme(context_.get(), std::string(kAppScheme).c_str(), &GtkShell::serve_app,
                                               this, nullptr);
        webkit_web_context_register_uri_scheme(context_.get(), std::string(kAssetScheme).c_str(),
                                               &GtkShell::serve_asset, this, nullptr);
        if (settings_.automation) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
        }

        content_manager_.reset(webkit_user_content_manager_new());
        WebKitUserScript* script = webkit_user_script_new(std::string(bridge_script()).c_str(),
                                                          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager_.get(), script);
        webkit_user_script_unref(script);
        const std::string handler(kBridgeHandlerName);
        webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                                 handler.c_str(), nullptr);
        g_signal_connect(content_manager_.get(), ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(&GtkShell::on_script_message), this);
        return {};
    }

    void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
    void set_setup_hook(SetupHook hook) override { setup_ = std::move(hook); }

    std::expected<void, std::string> run() override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::on_first_turn, this, nullptr);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    void close() override {
        if (window_ != nullptr) {
            gtk_widget_destroy(window_);
        } else if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
    }

    void present() override {
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    }

    bool finish_commands(std::chrono::milliseconds timeout) override { return commands_.stop(timeout); }

    void emit(std::string_view channel, std::string payload_json) noexcept override {
        try {
            if (t_command_events != nullptr) {
                t_command_events->push_back({std::string(channel), std::move(payload_json)});
                return;
            }
            auto* event = new QueuedEvent{alive_, {std::string(channel), std::move(payload_json)}};
            // Always queued, never run here: g_main_context_invoke would run it on the sending
            // thread whenever the main loop is not running (during start-up or after the window
            // closed, while runs are being stopped).
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::deliver_event, event,
                            [](gpointer data) { delete static_cast<QueuedEvent*>(data); });
        } catch (...) {
            // An event that cannot be queued is dropped: it must never stop its sender.
        }
    }

private:
    // Events still queued when the shell is gone find it expired and are dropped.
    struct QueuedEvent {
        std::weak_ptr<GtkShell> shell;
        PageEvent event;
    };

    // A command's answer on its way back to the main loop, with the events its body emitted.
    struct FinishedCall {
        std::weak_ptr<GtkShell> shell;
        std::uint64_t call = 0;
        std::string reply_json;
        std::vector<PageEvent> events;
    };

    // One call while its jobs run on the command thread (only there).
    struct CallRecord {
        CallRecord(std::weak_ptr<GtkShell> owner, std::uint64_t id) : shell(std::move(owner)), call(id) {}

        std::weak_ptr<GtkShell> shell;
        std::uint64_t call = 0;
        std::optional<std::string> reply_json;
        std::vector<PageEvent> events;
        // The answer went to the main loop; later jobs' events go to the page as they come.
        bool answered = false;
    };

    static gboolean on_first_turn(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (auto opened = self->open_window(); !opened) {
            self->fail("Failed to setup app: " + opened.error());
        } else if (self->setup_) {
            if (auto hook = self->setup_(); !hook) {
                self->fail("Failed to setup app: error encountered during setup hook: " + hook.error());
            }
        }
        if (!self->failure_) self->setup_done_ = true;
        return G_SOURCE_REMOVE;
    }

    void fail(std::string message) {
        failure_ = std::move(message);
        close();
        if (loop_ != nullptr) g_main_loop_quit(loop_);
    }

    std::expected<void, std::string> open_window() {
        const WindowSettings& settings = settings_.window;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (window_ == nullptr) return std::unexpected("the window could not be created");
        gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
        GdkGeometry geometry{};
        geometry.min_width = settings.min_width;
        geometry.min_height = settings.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (settings.icon_rgba.size() == static_cast<std::size_t>(settings.icon_width) * settings.icon_height * 4 &&
            !settings.icon_rgba.empty()) {
            GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(settings.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                settings.icon_width, settings.icon_height,
                                                                settings.icon_width * 4, nullptr, nullptr));
            gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
        }
        g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroyed), this);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content_manager_.get(),
                                             "is-controlled-by-automation", settings_.automation ? TRUE : FALSE,
                                             nullptr));
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
        drag_drop_ = std::make_unique<DragDropRelay>(GTK_WIDGET(view_), [this](const std::string& payload) {
            deliver(std::string(kDragDropChannel), payload);
        });
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        const std::string start = std::string(kAppOrigin) + "/" + settings.start_path;
        webkit_web_view_load_uri(view_, start.c_str());
        return {};
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->page_->close();
        self->window_ = nullptr;
        self->view_ = nullptr;
        self->drag_drop_.reset();
        if (self->loop_ != nullptr) g_main_loop_quit(self->loop_);
    }

    bool page_is_own() const { return view_ != nullptr && is_own_origin(webkit_web_view_get_uri(view_)); }

    // ---- schemes ----

    static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        g_autofree char* decoded = g_uri_unescape_string(path == nullptr ? "" : path, nullptr);
        const EmbeddedFile* file = resolve_app_file(self->settings_.files, decoded == nullptr ? "" : decoded);
        if (file == nullptr) {
            finish_with_error(request, 404, "not found");
            return;
        }
        auto bytes = decompress(*file);
        if (!bytes) {
            finish_with_error(request, 500, bytes.error());
            return;
        }
        finish_with_bytes(request, 200, content_type_for(file->path), std::move(*bytes), nullptr);
    }

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        // Every view of this context is the shell's one view, so a request of a view is one of
        // its page; one of no view is served whatever the page does.
        const PageTicket page =
            webkit_uri_scheme_request_get_web_view(request) == nullptr ? PageTicket{} : self->page_->ticket();
        serve_asset_request(request, self->asset_scope_, self->renderings_, page);
    }

    // ---- navigation ----

    // A page that starts loading replaces the one before: what that one asked for and is not
    // made yet is made for nobody.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(data)->page_->advance();
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // about:blank is what a WebDriver session starts from; it holds nothing and cannot
        // reach the bridge, whose messages are checked against the page's own origin.
        if (is_own_origin(uri) || std::string_view(uri == nullptr ? "" : uri) == "about:blank") {
            webkit_policy_decision_use(decision);
        } else {
            std::fprintf(stderr, "quistal: navigation to %s refused\n", uri == nullptr ? "(none)" : uri);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // ---- automation ----

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->settings_.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), self);
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<GtkShell*>(data)->view_;
    }

    // ---- bridge ----

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto answer_now = [&](const std::string& text) {
            GObjectPtr<JSCValue> result(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
            webkit_script_message_reply_return_value(reply, result.get());
        };
        if (!self->page_is_own()) {
            answer_now(error_reply("calls are accepted only from the application's own page"));
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            answer_now(error_reply("malformed bridge message"));
            return TRUE;
        }
        g_autofree char* text = jsc_value_to_string(value);
        auto document = json::Document::parse(text);
        if (!document || !document->root().is_object()) {
            answer_now(error_reply("malformed bridge message"));
            return TRUE;
        }
        const json::Value message = document->root();
        const std::string kind = text_member(message, "kind");
        if (kind == "invoke") {
            self->invoke(message, std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
        } else if (kind == "dialog.open" || kind == "dialog.confirm" || kind == "dialog.message") {
            auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
            auto answer = [pending](std::string answer_json) { pending->answer(ok_reply(answer_json)); };
            GtkWindow* parent = GTK_WINDOW(self->window_);
            if (kind == "dialog.open") {
                show_open_dialog(parent, open_spec_from(message), answer);
            } else if (kind == "dialog.confirm") {
                show_confirm_dialog(parent, message_spec_from(message), answer);
            } else {
                show_message_dialog(parent, message_spec_from(message), answer);
            }
        } else if (kind == "clipboard.writeText") {
            const std::string clip = text_member(message, "text");
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clip.c_str(),
                                   static_cast<gint>(clip.size()));
            answer_now(ok_reply("null"));
        } else {
            answer_now(error_reply("unknown bridge call " + kind));
        }
        return TRUE;
    }

    // Queues the call on the command thread; `reply` waits here, on the main thread, for its
    // answer. Every call takes the same lane, so answers come back in the order of the calls,
    // except for a call that goes on in a later job of its own.
    void invoke(const json::Value& message, std::unique_ptr<PendingReply> reply) {
        std::string command = text_member(message, "command");
        if (!setup_done_ || !invoke_) {
            reply->answer(error_reply("Command " + command + " not found"));
            return;
        }
        // The page sends its argument object as its own JSON text, handed on unchanged.
        std::string args = text_member(message, "args");
        if (args.empty()) args = "{}";
        const std::uint64_t call = ++last_call_;
        waiting_.emplace(call, std::move(reply));
        auto record = std::make_shared<CallRecord>(alive_, call);
        const bool queued = commands_.post([this, record, command = std::move(command), args = std::move(args)] {
            const CallReply reply{
                [record](CommandAnswer answer) {
                    if (record->reply_json) return;
                    record->reply_json = answer ? ok_reply(*answer) : error_reply(answer.error());
                },
                [record, post = commands_.poster()](std::function<void()> job) {
                    return post([record, job = std::move(job)] { run_call_job(*record, job); });
                },
            };
            run_call_job(*record, [&] { invoke_(command, args, reply); });
        });
        // After the commands were finished (the window has closed) nothing more runs; the
        // reply goes unanswered with the page.
        if (!queued) waiting_.erase(call);
    }

    // Runs one job of a call on the command thread, gathering the events it emits; once the call
    // has its answer, hands the answer and the events to the main loop.
    static void run_call_job(CallRecord& record, const std::function<void()>& job) {
        if (record.answered) {
            job();
            return;
        }
        t_command_events = &record.events;
        job();
        t_command_events = nullptr;
        if (!record.reply_json) return;
        record.answered = true;
        auto* finished =
            new FinishedCall{record.shell, record.call, std::move(*record.reply_json), std::move(record.events)};
        // Queued like an event, never run here: the reply belongs to the main thread.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::deliver_answer, finished,
                        [](gpointer data) { delete static_cast<FinishedCall*>(data); });
    }

    static gboolean deliver_answer(gpointer data) {
        auto* finished = static_cast<FinishedCall*>(data);
        const auto shell = finished->shell.lock();
        if (!shell) return G_SOURCE_REMOVE;
        if (const auto waiting = shell->waiting_.find(finished->call); waiting != shell->waiting_.end()) {
            waiting->second->answer(finished->reply_json);
            shell->waiting_.erase(waiting);
        }
        for (const PageEvent& event : finished->events) shell->deliver(event.channel, event.payload_json);
        return G_SOURCE_REMOVE;
    }

    // ---- events ----

    static gboolean deliver_event(gpointer data) {
        const auto* event = static_cast<QueuedEvent*>(data);
        if (const auto shell = event->shell.lock()) shell->deliver(event->event.channel, event->event.payload_json);
        return G_SOURCE_REMOVE;
    }

    void deliver(const std::string& channel, const std::string& payload_json) {
        if (!page_is_own()) return;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "channel", g_variant_new_string(channel.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
        const std::string body = "window." + std::string(kDeliverFunction) + "?.(channel, payload);";
        webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_builder_end(&arguments),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    ShellSettings settings_;
    // Shared with the asset scheme's workers, which may finish after the shell is gone.
    std::shared_ptr<const AssetScope> asset_scope_;
    // The generations of the view's page, which the asset scheme's renderings are asked for.
    std::shared_ptr<PageGeneration> page_ = PageGeneration::create();
    // Its end drops the renderings still queued and waits for those being made.
    RenderingQueue renderings_{rendering_threads(), kRenderingCacheBytes};
    // Not an owner: a handle whose expiry tells queued events that the shell is gone.
    std::shared_ptr<GtkShell> alive_{this, [](GtkShell*) {}};
    InvokeHandler invoke_;
    SetupHook setup_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_manager_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool setup_done_ = false;
    std::optional<std::string> failure_;
    std::unique_ptr<DragDropRelay> drag_drop_;
    // Replies waiting for their command's answer, by call; main thread only.
    std::map<std::uint64_t, std::unique_ptr<PendingReply>> waiting_;
    std::uint64_t last_call_ = 0;
    // Stopped first thing in the destructor, while everything its jobs use still exists.
    CommandLane commands_{"commands"};
};

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellSettings settings) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // Names the process for the desktop session; set once per process.
    if (g_get_application_name() == nullptr || g_get_prgname() == nullptr) {
        g_set_prgname(settings.application_id.c_str());
        g_set_application_name(settings.product_name.c_str());
    }
    auto shell = std::make_unique<GtkShell>(std::move(settings));
    if (auto prepared = shell->prepare(); !prepared) return std::unexpected(prepared.error());
    return shell;
}

}  // namespace quistal::webshell
