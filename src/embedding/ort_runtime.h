// Everything of the embedding runner that touches ONNX Runtime: the process's one runtime
// environment, sessions loaded with the runtime's default options and kept behind a lock,
// their input and output names, running one named input, reading the output as floats, and the
// tokenizer's set-up for the text encoder.
//
// ONNX Runtime reports failures as exceptions; they are caught here and answered as the
// runtime's own text, so no exception of the runtime leaves this module.
//
// Threads: a `GuardedSession` may be shared between threads; its lock lets one caller use the
// session at a time. The environment is created on first use, once per process. Sessions run
// on the runtime's own worker threads, as many as the default settings give, which each session
// creates when it is loaded; their priority is the session's `PoolPriority`, whichever thread
// loads it (a run's thread is lowered, and the threads it started directly would be too).
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/tokenizer/tokenizer.h"

namespace quistal::model_runner::ort_runtime {

// An ONNX Runtime session behind its own lock. The lock is poisoned when a caller's step ends
// by an exception while holding it, since the session may then be in any state; every later
// use is refused.
class GuardedSession {
public:
    explicit GuardedSession(Ort::Session session) : session_(std::move(session)) {}

    // Runs `step(session)` under the lock and answers its result, or none when the lock is
    // poisoned. An exception from `step` poisons the lock and goes on to the caller.
    template <typename Step>
    [[nodiscard]] std::optional<std::invoke_result_t<Step, Ort::Session&>> with_lock(Step&& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_) return std::nullopt;
        try {
            return std::forward<Step>(step)(session_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    Ort::Session session_;
};

// The CPU priority of a session's worker threads: `background` for a session whose work is
// mostly the runs' (the image encoder: every image of an embedding run), `normal` for one that
// serves the window (the text encoder: only searches use it).
enum class PoolPriority { normal, background };

// The names of the worker threads of each kind of session.
inline constexpr const char* kNormalPoolName = "ort-pool";
inline constexpr const char* kBackgroundPoolName = "ort-pool-bg";

// Loads a model file into a session with the runtime's default options (no thread counts, no
// optimisation level, no provider besides the default CPU one), its worker threads at
// `priority`. `workers` above 0 sets how many threads a run computes on instead of the runtime's
// choice (which the application keeps; the runtime may then start no worker at all and compute
// on the calling thread). Fails with "failed to create ONNX Runtime session builder: ..." or
// "failed to load ONNX model <path>: ...".
[[nodiscard]] std::expected<std::unique_ptr<GuardedSession>, std::string> load_session(const std::string& path,
                                                                                      PoolPriority priority,
                                                                                      int workers = 0);

// The name of the session's first input; none when the model declares no input. Fails with
// "ONNX session lock was poisoned", or the runtime's text when the name cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> first_session_input_name(
    GuardedSession& session);

// The session output to read: the one named "embedding", else the first. None when the model
// declares no output. Call under the session's lock; the runtime's exceptions pass through.
[[nodiscard]] std::optional<std::string> embedding_output_name(Ort::Session& session);

// Runs the session with exactly one named input and reads back one named output. Call under the
// session's lock. Fails with the runtime's text.
[[nodiscard]] std::expected<Ort::Value, std::string> run_single(Ort::Session& session, const std::string& input_name,
                                                                Ort::Value& input, const std::string& output_name);

// A tensor over a caller-owned buffer, which must outlive it. Fails with the runtime's text.
[[nodiscard]] std::expected<Ort::Value, std::string> tensor_over(std::vector<float>& values,
                                                                 const std::vector<std::int64_t>& shape);
[[nodiscard]] std::expected<Ort::Value, std::string> tensor_over(std::vector<std::int64_t>& values,
                                                                 const std::vector<std::int64_t>& shape);

// All values of a 32-bit float tensor in storage order, whatever its shape. Fails (with a text
// naming what the output holds instead) for other element types and for non-tensor outputs.
[[nodiscard]] std::expected<std::vector<float>, std::string> extract_embedding(const Ort::Value& output);

// Sets truncation to `max_length` tokens (longest first, right side, stride 0) and fixed
// padding to `max_length` on the right with the token "<pad>", its id looked up in the
// vocabulary (0 when absent), pad type id 0. Replaces whatever the tokenizer file declared.
void configure_tokenizer(tokenizer::Tokenizer& tokenizer, std::uint64_t max_length);

}  // namespace quistal::model_runner::ort_runtime
