/*
 * Wraps the ONNX Runtime calls for loading a session, building a tensor, running a model and
 * reading its result, with errors mostly handed back as text. `load_session` creates each session
 * in one shared environment and installs thread hooks that give its workers a priority and a name.
 * For an inference the caller lays a tensor over its own vector, picks the output by
 * `embedding_output_name`, then calls `run_single` and `extract_embedding`. The functions that
 * take a bare `Ort::Session` do no locking, so they belong inside `GuardedSession::with_lock`.
 */
#include "embedding/ort_runtime.h"

#include <pthread.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "platform/threads/thread_priority.h"

namespace quistal::model_runner::ort_runtime {
namespace {

// One environment for the whole process: the runtime keeps its logging and global state there,
// and every session is created in it. A failed creation is retried by the next caller. Never
// destroyed: an embedding run may still be using it while the process exits.
Ort::Env& process_environment() {
    // The language runs this initialisation once, even when several threads arrive first together;
    // the others wait for it.
    static Ort::Env* const environment = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quistal");
    return *environment;
}

// Serves only the error text of `extract_embedding`. A type without a case here, such as a complex
// one, ends up as "non-numeric".
const char* element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "non-numeric";
    }
}

// Never destroyed, like the environment.
const Ort::MemoryInfo& cpu_memory() {
    static const Ort::MemoryInfo* const memory =
        new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
    return *memory;
}

// The tensor points at `values` and copies nothing, so the vector must outlive it and must not be
// resized meanwhile. The runtime throws when the shape needs more elements than the vector has:
// {1, 3, 2, 2} takes 12.
template <typename T>
std::expected<Ort::Value, std::string> make_tensor(std::vector<T>& values, const std::vector<std::int64_t>& shape) {
    try {
        return Ort::Value::CreateTensor<T>(cpu_memory(), values.data(), values.size(), shape.data(), shape.size());
    } catch (const Ort::Exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// The runtime's hooks for starting and joining a session's worker threads. Every worker starts
// from the normal-priority launcher, so that a session loaded by a lowered thread still gets
// normal workers; a background session's workers lower themselves first. The runtime treats a
// null handle as a failure to start the thread.
PoolPriority normal_pool = PoolPriority::normal;
// The runtime carries the option as an untyped pointer, so each priority needs an object with a
// lasting address. Both are shared by all sessions and only ever read.
PoolPriority background_pool = PoolPriority::background;

OrtCustomThreadHandle start_pool_thread(void* priority_option, OrtThreadWorkerFn worker, void* worker_param) {
    const PoolPriority priority = *static_cast<const PoolPriority*>(priority_option);
    try {
        // The session is only handed out once each worker has taken its priority.
        auto settled = std::make_shared<std::promise<void>>();
        // The promise is shared because the waiting thread may wake up and leave this function
        // while the worker is still inside `set_value`; the worker's own copy of the pointer keeps
        // it alive until then.
        std::future<void> worker_settled = settled->get_future();
        // Everything is captured by value, since the worker goes on running long after this call
        // has returned.
        auto thread = std::make_unique<std::thread>(threads::start_normal_priority_thread([=] {
            // Named so that a profile (and a test) tells the two pools apart.
            if (priority == PoolPriority::background) {
                threads::lower_current_thread_priority();
                ::pthread_setname_np(::pthread_self(), kBackgroundPoolName);
            } else {
                ::pthread_setname_np(::pthread_self(), kNormalPoolName);
            }
            // Must come before `worker`, which is the pool's own loop and returns only when the
            // pool shuts down; the other way round, the wait below would block the loading of the
            // session.
            settled->set_value();
            worker(worker_param);
        }));
        worker_settled.wait();
        // Ownership of the `std::thread` object passes to the runtime as an opaque handle, and
        // `join_pool_thread` takes it back.
        return reinterpret_cast<OrtCustomThreadHandle>(thread.release());
    } catch (...) {
        // The runtime calls this function through a plain function pointer, so no exception may
        // leave it; a thread that cannot be started is reported by the null handle.
        return nullptr;
    }
}

void join_pool_thread(OrtCustomThreadHandle handle) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the runtime hands back our own pointer.
    std::unique_ptr<std::thread> thread(reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle)));
    // The join has to happen before `thread` goes out of scope, because destroying a `std::thread`
    // that is still joinable ends the process.
    if (thread->joinable()) thread->join();
}

}  // namespace

std::expected<std::unique_ptr<GuardedSession>, std::string> load_session(const std::string& path,
                                                                       PoolPriority priority, int workers) {
    // Declared outside the first `try` because the second one needs both. Two blocks keep a failed
    // setup and a model that cannot be loaded apart in the error text.
    Ort::Env* environment = nullptr;
    std::optional<Ort::SessionOptions> options;
    try {
        environment = &process_environment();
        options.emplace();
        // The hooks must be in the options before the session is constructed, as its constructor
        // starts the workers.
        options->SetCustomCreateThreadFn(start_pool_thread);
        options->SetCustomThreadCreationOptions(priority == PoolPriority::background ? &background_pool
                                                                                     : &normal_pool);
        options->SetCustomJoinThreadFn(join_pool_thread);
        // Zero or a negative count leaves the number of threads to the runtime's default.
        if (workers > 0) options->SetIntraOpNumThreads(workers);
    } catch (const Ort::Exception& error) {
        return std::unexpected(std::string("failed to create ONNX Runtime session builder: ") + error.what());
    }
    try {
        return std::make_unique<GuardedSession>(Ort::Session(*environment, path.c_str(), *options));
    } catch (const Ort::Exception& error) {
        return std::unexpected("failed to load ONNX model " + path + ": " + error.what());
    }
}

// Three answers are possible: a name, an empty optional for a model without inputs, or an error
// from the runtime or the lock.
std::expected<std::optional<std::string>, std::string> first_session_input_name(GuardedSession& session) {
    auto name = session.with_lock([](Ort::Session& locked) -> std::expected<std::optional<std::string>, std::string> {
        try {
            if (locked.GetInputCount() == 0) return std::optional<std::string>{};
            Ort::AllocatorWithDefaultOptions allocator;
            // The runtime allocates the name and the temporary frees it at the end of this
            // statement, so it is copied into a string here.
            return std::optional<std::string>(locked.GetInputNameAllocated(0, allocator).get());
        } catch (const Ort::Exception& error) {
            return std::unexpected(std::string(error.what()));
        }
    });
    if (!name) return std::unexpected(std::string("ONNX session lock was poisoned"));
    return std::move(*name);
}

// Looks for an output called exactly "embedding" and otherwise takes the first one: {"hidden",
// "embedding"} gives "embedding", {"logits", "pooled"} gives "logits". Exceptions of the runtime
// pass through to the caller.
std::optional<std::string> embedding_output_name(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t count = session.GetOutputCount();
    if (count == 0) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::string(session.GetOutputNameAllocated(i, allocator).get()) == "embedding") return "embedding";
    }
    return std::string(session.GetOutputNameAllocated(0, allocator).get());
}

std::expected<Ort::Value, std::string> run_single(Ort::Session& session, const std::string& input_name,
                                                  Ort::Value& input, const std::string& output_name) {
    const std::array<const char*, 1> input_names{input_name.c_str()};
    const std::array<const char*, 1> output_names{output_name.c_str()};
    try {
        // One output name is requested, so a successful run answers exactly one value and `front`
        // is valid.
        std::vector<Ort::Value> outputs =
            session.Run(Ort::RunOptions{nullptr}, input_names.data(), &input, 1, output_names.data(), 1);
        return std::move(outputs.front());
    } catch (const Ort::Exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// Takes the vector by non-const reference, so a temporary, which would be gone before the
// inference, does not compile. This overload carries image values, the next one token ids.
std::expected<Ort::Value, std::string> tensor_over(std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return make_tensor(values, shape);
}

std::expected<Ort::Value, std::string> tensor_over(std::vector<std::int64_t>& values,
                                                   const std::vector<std::int64_t>& shape) {
    return make_tensor(values, shape);
}

// Answers all elements in one flat vector and drops the shape. A {1, 512} tensor gives 512 values,
// but {1, 7, 512} gives 3584, which `OrtEmbeddingRunner::output` rejects when the profile states
// its dimension.
std::expected<std::vector<float>, std::string> extract_embedding(const Ort::Value& output) {
    try {
        if (!output.IsTensor()) return std::unexpected(std::string("the output is not a tensor"));
        const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
        const ONNXTensorElementDataType type = info.GetElementType();
        // `GetTensorData` does not convert elements, so reading another type as float would give
        // meaningless numbers instead of an error.
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            return std::unexpected(std::string("the tensor holds ") + element_type_name(type) +
                                   " elements, expected float");
        }
        const std::size_t count = info.GetElementCount();
        // An empty tensor is not an error at this level; `OrtEmbeddingRunner::output` refuses the
        // empty vector.
        if (count == 0) return std::vector<float>{};
        const float* data = output.GetTensorData<float>();
        // Copied because the memory belongs to the tensor and goes away with it.
        return std::vector<float>(data, data + count);
    } catch (const Ort::Exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// Truncation and padding share one length, so every encoding comes out equally long. With a
// `max_length` of 64, a text of 90 tokens is cut to 64 and one of 5 gets 59 pad tokens; both
// happen at the right end, which keeps the start of the query.
void configure_tokenizer(tokenizer::Tokenizer& tokenizer, std::uint64_t max_length) {
    const auto length = static_cast<std::size_t>(max_length);
    tokenizer::Truncation truncation;
    truncation.max_length = length;
    truncation.strategy = tokenizer::TruncationStrategy::longest_first;
    truncation.direction = tokenizer::Side::right;
    truncation.stride = 0;
    // Only a stride can be refused, and it is 0. Were the truncation refused anyway, the text
    // encoder still takes no more than `max_length` ids from the encoding.
    (void)tokenizer.set_truncation(truncation);

    tokenizer::Padding padding;
    padding.fixed_length = length;
    padding.direction = tokenizer::Side::right;
    padding.pad_to_multiple_of = std::nullopt;
    // The id comes from the tokenizer's own vocabulary. Without a "<pad>" token it falls back to
    // 0, the same value `encode_text` fills its tensor with.
    padding.pad_id = tokenizer.token_to_id("<pad>").value_or(0);
    padding.pad_type_id = 0;
    padding.pad_token = "<pad>";
    tokenizer.set_padding(padding);
}

}  // namespace quistal::model_runner::ort_runtime
