/*
 * Builds a runner from a profile's files and carries an image or a query through to a normalised
 * vector. `create` fills an `OrtRunnerParts` step by step and stops at the first failure, but an
 * encoder or tokenizer without a path is left empty and reported only when an operation needs it.
 * Images pass through `prepare_image` and `encode_prepared_image`, queries through the tokenizer
 * in `encode_text`. Both paths meet in `run_encoder`, which holds the session's lock during the
 * inference and while `output` checks and scales the result.
 */
#include "embedding/ort_embedding_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "catalog/ids.h"
#include "embedding/image_input.h"
#include "embedding/os_error.h"
#include "platform/image/image_file.h"
#include "platform/image/pixel_buffers.h"
#include "platform/image/resize.h"
#include "platform/json/json_reader.h"

namespace quistal::model_runner {
namespace {

// A `std::unexpected` converts to any `std::expected` with a string error, so one helper serves
// functions with different value types.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The whole file as UTF-8 text; the operating system's text, or the note that the bytes are
// not UTF-8, on failure.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
    // A signal can interrupt `open` before it yields a descriptor, so that case is tried again
    // instead of being reported. `O_CLOEXEC` keeps the descriptor out of programs the process may
    // start meanwhile.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return fail(model_assets::os_error_text(errno));
    std::string text;
    char buffer[1 << 14];
    while (true) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            // Saved first, because `close` may overwrite `errno` and the text would then describe
            // the wrong error.
            const int error = errno;
            ::close(descriptor);
            return fail(model_assets::os_error_text(error));
        }
        // A read may deliver fewer bytes than the buffer holds, so a short count does not mean the
        // end; only 0 does.
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    // Checked on the whole text and not per read: a character of several bytes may be split
    // between two reads of 16384 bytes.
    if (!db::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

// A session and its first input's name; the session is kept even when the name cannot be read.
struct LoadedEncoder {
    std::unique_ptr<ort_runtime::GuardedSession> session;
    std::optional<std::string> input_name;
};

// No path is not a failure: the answer is then an empty `LoadedEncoder`, whose null session makes
// the matching encode operation fail later with its own text.
std::expected<LoadedEncoder, std::string> load_encoder(const std::optional<std::string>& path,
                                                      ort_runtime::PoolPriority priority) {
    if (!path) return LoadedEncoder{};
    auto session = ort_runtime::load_session(*path, priority);
    if (!session) return fail(std::move(session.error()));
    LoadedEncoder encoder{std::move(*session), std::nullopt};
    // Two layers are told apart here. An error while reading the name is dropped and leaves
    // `input_name` empty; a successful read may itself hold no name, when the model has no input,
    // with the same result.
    if (auto name = ort_runtime::first_session_input_name(*encoder.session); name) encoder.input_name = *name;
    return encoder;
}

}  // namespace

std::expected<std::unique_ptr<OrtEmbeddingRunner>, std::string> OrtEmbeddingRunner::create(
    const model_assets::ResolvedModelAssets& assets, const models::ModelProfile& profile,
    const std::string& provider_id) {
    OrtRunnerParts parts;
    parts.model_profile_id = profile.id;
    parts.model_version = profile.modelVersion;
    parts.runtime_provider = provider_id;
    parts.expected_dim = profile.embeddingDim;

    auto manifest_text = read_utf8_file(assets.model_manifest_path);
    if (!manifest_text) return fail("failed to read model manifest: " + manifest_text.error());
    auto manifest = parse_model_manifest(*manifest_text);
    if (!manifest) return fail("failed to parse model manifest: " + manifest.error());
    // Has to be known before the tokenizer is configured below, and `encode_text` sizes its tensor
    // by the same number.
    parts.max_length = text_max_length(*manifest);

    // The config is optional, unlike the manifest: without one the default `PreprocessingSettings`
    // stay in force. A config that is there but cannot be read or parsed still fails the whole
    // creation.
    if (assets.preprocessor_config_path) {
        auto config_text = read_utf8_file(*assets.preprocessor_config_path);
        if (!config_text) return fail("failed to read preprocessor config: " + config_text.error());
        auto config = json::Document::parse(*config_text);
        if (!config) return fail("failed to parse preprocessor config: " + config.error());
        parts.preprocessing = preprocessing_settings(config->root());
    }

    // The image encoder works mostly for embedding runs, which yield the cores to the window; the
    // text encoder only for searches, which the window waits for.
    auto image_encoder = load_encoder(assets.image_encoder_path, ort_runtime::PoolPriority::background);
    if (!image_encoder) return fail(std::move(image_encoder.error()));
    parts.image_session = std::move(image_encoder->session);
    parts.image_input_name = std::move(image_encoder->input_name);

    auto text_encoder = load_encoder(assets.text_encoder_path, ort_runtime::PoolPriority::normal);
    if (!text_encoder) return fail(std::move(text_encoder.error()));
    parts.text_session = std::move(text_encoder->session);
    parts.text_input_name = std::move(text_encoder->input_name);

    if (assets.tokenizer_path) {
        auto tokenizer = tokenizer::Tokenizer::from_file(*assets.tokenizer_path);
        if (!tokenizer) return fail("failed to load tokenizer: " + tokenizer.error());
        // Done while the tokenizer is still a local object, since the finished runner only uses it
        // through const methods.
        ort_runtime::configure_tokenizer(*tokenizer, parts.max_length);
        parts.tokenizer.emplace(std::move(*tokenizer));
    }
    return std::make_unique<OrtEmbeddingRunner>(std::move(parts));
}

namespace {

// Runs one encoder on its input under the session's lock and finishes with the output step
// while still holding it. `encoder` names it in the texts ("image", "text").
std::expected<EmbeddingOutput, std::string> run_encoder(const OrtEmbeddingRunner& runner,
                                                        ort_runtime::GuardedSession& session,
                                                        const std::string& input_name, Ort::Value& input,
                                                        const std::string& encoder) {
    // `with_lock` puts its own `std::expected` around the callback's answer. The outer layer says
    // whether the lock could be used, the inner one how the encoder fared, and they are unwrapped
    // in that order below.
    auto result = session.with_lock([&](Ort::Session& locked) -> std::expected<EmbeddingOutput, std::string> {
        std::optional<std::string> output_name;
        // `embedding_output_name` lets the runtime's exceptions through, while `run_single` and
        // `extract_embedding` turn them into text themselves, so only this call needs a `try`.
        try {
            output_name = ort_runtime::embedding_output_name(locked);
        } catch (const Ort::Exception& error) {
            return fail(encoder + " encoder inference failed: " + error.what());
        }
        if (!output_name) return fail(encoder + " encoder inference failed: the model declares no output");
        auto output = ort_runtime::run_single(locked, input_name, input, *output_name);
        if (!output) return fail(encoder + " encoder inference failed: " + output.error());
        auto values = ort_runtime::extract_embedding(*output);
        if (!values) return fail("failed to read embedding tensor: " + values.error());
        // The values are a copy taken out of the tensor, so the embedding does not depend on
        // `output` once the callback returns.
        return runner.output(std::move(*values));
    });
    if (!result) return fail(encoder + " encoder lock was poisoned");
    return std::move(*result);
}

}  // namespace

std::expected<EmbeddingOutput, std::string> OrtEmbeddingRunner::encode_image(const std::string& path) const {
    return encode_prepared_image(prepare_image(path));
}

namespace {

std::expected<std::vector<float>, std::string> image_input_values(const OrtRunnerParts& parts,
                                                                  const std::string& path) {
    // Both checks come before the file is opened, so a profile without an image encoder costs no
    // decoding. `encode_prepared_image` relies on them too: it dereferences the session and the
    // name without testing them again.
    if (!parts.image_session) return fail("image encoder is not available for this profile");
    if (!parts.image_input_name) return fail("image encoder has no input");

    auto file = image::ImageFile::open(path);
    if (!file) return fail(std::move(file.error()));
    auto format = file->detect_format();
    if (!format) return fail(std::move(format.error()));
    auto decoded = file->decode(*format);
    if (!decoded) return fail(std::move(decoded.error()));

    const PreprocessingSettings& settings = parts.preprocessing;
    // A configured size whose input cannot be built would otherwise end the process while
    // resizing or filling the tensor.
    if (auto fits = check_image_input_size(decoded->size(), settings); !fits) {
        return fail("failed to create image tensor: " + fits.error());
    }
    // Reads `decoded`, so it must come before the pixels are given away below; after that only
    // `resized` may be used.
    const image::RgbImage resized =
        image::resize_triangle(*decoded, image::PixelSize{settings.image_width, settings.image_height});
    // The next photo of a run decodes into the same memory.
    image::keep_pixel_buffer(std::move(decoded->pixels));
    return image_tensor_values(resized, settings);
}

}  // namespace

// Never fails as such: an error is stored in `input` and comes out when the second half is called,
// which lets the preparation run on another thread.
PreparedImage OrtEmbeddingRunner::prepare_image(const std::string& path) const {
    return PreparedImage{path, image_input_values(parts_, path)};
}

std::expected<EmbeddingOutput, std::string> OrtEmbeddingRunner::encode_prepared_image(
    PreparedImage prepared) const {
    // Only a `PreparedImage` that was not made by this class has no input. `encode_image` then
    // prepares the path itself, which always sets `input`, so the two methods call each other back
    // at most once.
    if (!prepared.input) return encode_image(prepared.path);
    if (!*prepared.input) return fail(prepared.input->error());
    const PreprocessingSettings& settings = parts_.preprocessing;
    // A reference and not a copy: the tensor below uses this memory directly, and `prepared`
    // belongs to this call, so it lives until the inference is over.
    std::vector<float>& values = **prepared.input;
    // One image, three channels, then height before width, the reverse of the `PixelSize` order
    // used for resizing. At 224 by 224 this describes 1 * 3 * 224 * 224 = 150528 floats.
    const std::vector<std::int64_t> shape{1, 3, settings.image_height, settings.image_width};
    auto tensor = ort_runtime::tensor_over(values, shape);
    if (!tensor) return fail("failed to create image tensor: " + tensor.error());
    // The session and name are known to exist because `image_input_values` answers values only
    // after checking both. The prepared image must therefore come from this same runner.
    return run_encoder(*this, *parts_.image_session, *parts_.image_input_name, *tensor, "image");
}

std::expected<EmbeddingOutput, std::string> OrtEmbeddingRunner::encode_text(const std::string& query) const {
    if (!parts_.text_session) return fail("text encoder is not available for this profile");
    if (!parts_.text_input_name) return fail("text encoder has no input");
    if (!parts_.tokenizer) return fail("tokenizer is not available for this profile");

    auto ids = parts_.tokenizer->encode(query);
    if (!ids) return fail("failed to tokenize query: " + ids.error());
    const std::size_t length = static_cast<std::size_t>(parts_.max_length);
    // The tensor needs exactly `length` ids whatever the tokenizer answers. With a length of 64,
    // an encoding of 70 ids is cut to its first 64, and one of 10 ids leaves 54 zeros at the end.
    std::vector<std::int64_t> values(length, 0);
    for (std::size_t i = 0; i < length && i < ids->size(); ++i) values[i] = static_cast<std::int64_t>((*ids)[i]);

    const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(length)};
    auto tensor = ort_runtime::tensor_over(values, shape);
    if (!tensor) return fail("failed to create text tensor: " + tensor.error());
    return run_encoder(*this, *parts_.text_session, *parts_.text_input_name, *tensor, "text");
}

std::expected<EmbeddingOutput, std::string> OrtEmbeddingRunner::output(std::vector<float> values) const {
    // Comes before the empty check, so with an expected dimension of 512 an empty vector is
    // reported as "expected 512, got 0"; the text about an empty vector appears only when no
    // dimension is set.
    if (parts_.expected_dim && *parts_.expected_dim != values.size()) {
        return fail("embedding dimension mismatch: expected " + std::to_string(*parts_.expected_dim) + ", got " +
                    std::to_string(values.size()));
    }
    if (values.empty()) return fail("embedding vector is empty");
    for (const float value : values) {
        // One NaN or infinity would spread to all components through the norm, so it is caught
        // here under its own text.
        if (!std::isfinite(value)) return fail("embedding vector contains non-finite values");
    }
    // For {3, 4} the sum is 25 and the norm 5, which gives {0.6, 0.8}.
    float sum = 0.0F;
    for (const float value : values) sum += value * value;
    const float norm = std::sqrt(sum);
    // Finite values can still fail here, because the sum is a float: a component of 1e20 squares
    // to 1e40 and overflows to infinity, and a vector with components around 1e-30 sums to 0,
    // which would mean a division by zero.
    if (sum == 0.0F || !std::isfinite(norm)) return fail("embedding vector has invalid norm");
    for (float& value : values) value /= norm;

    EmbeddingOutput output;
    // Read before the move on the next line, which leaves `values` without its contents.
    output.embedding_dim = values.size();
    output.vector = std::move(values);
    output.model_profile_id = parts_.model_profile_id;
    output.runtime_provider = parts_.runtime_provider;
    return output;
}

}  // namespace quistal::model_runner
