/*
 * Runs `build_app_context` on a thread with an explicit stack size and hands the result back
 * through a job on the caller's stack. The join comes before the job is read, which keeps it alive
 * for the thread and makes a lock needless.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <cstring>
#include <optional>
#include <string>

#include "app/fatal.h"

namespace quistal::app {

namespace {

// The inputs are set before the thread starts; the thread then fills either `context` or
// `failure`.
struct ContextJob {
    webshell::EmbeddedFileTable files;
    std::span<const std::uint8_t> icon_rgba;
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // Linux limits a thread name to 15 characters.
    pthread_setname_np(pthread_self(), "app-context");
    auto context = build_app_context(job->files, job->icon_rgba);
    if (context) {
        job->context = std::move(*context);
    } else {
        job->failure = context.error();
    }
    return nullptr;
}

}  // namespace

AppContext build_context_on_thread(webshell::EmbeddedFileTable files, std::span<const std::uint8_t> icon_rgba) {
    ContextJob job{files, icon_rgba, std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
    pthread_t thread{};
    // The pthread calls return their error code instead of setting errno, so a refused stack size
    // skips creation and reaches the same message.
    if (error == 0) error = pthread_create(&thread, &attributes, &build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fatal_stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        fatal_stop("the generated application context panicked during creation: " + job.failure);
    }
    return std::move(*job.context);
}

}  // namespace quistal::app
