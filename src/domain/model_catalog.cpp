/*
 * Holds the built-in tables of model profiles, search scenarios and runtime providers as code, and
 * builds them anew on each call. The tables are tied together by id texts: a scenario route names
 * its primary and fallback profile by the id given in model_profiles. The defaults in the header
 * are tied in the same way, to one profile and one provider. The compiler checks none of these
 * links, so an id that is renamed has to be changed in every place that uses it.
 */
#include "domain/model_catalog.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace quistal::model_catalog {
namespace {

// Gives the table rows a compact positional form. Most parameters are plain strings, so two
// swapped arguments still compile; compare a new row with this parameter order. The texts are
// taken by value and moved into the record, which saves a second copy.
models::ModelProfile profile(std::string id, std::string provider_type, std::string model_name,
                             std::string model_version, std::string display_name, std::string role,
                             std::vector<std::string> modalities, bool enabled_by_default,
                             std::optional<std::uint32_t> embedding_dim, std::string license_summary,
                             std::string status) {
    // Designated initializers must follow the declaration order of ModelProfile, so reordering the
    // members there means reordering them here.
    return models::ModelProfile{
        .id = std::move(id),
        .providerType = std::move(provider_type),
        .modelName = std::move(model_name),
        .modelVersion = std::move(model_version),
        .displayName = std::move(display_name),
        .role = std::move(role),
        .modalities = std::move(modalities),
        .enabledByDefault = enabled_by_default,
        .embeddingDim = embedding_dim,
        .licenseSummary = std::move(license_summary),
        .status = std::move(status),
    };
}

}  // namespace

// Shared by six of the seven profiles; bge_vl_base spells out its own list because it adds
// "image_text".
std::vector<std::string> text_image_modalities() { return {"text", "image"}; }

std::vector<models::ModelProfile> model_profiles() {
    std::vector<models::ModelProfile> profiles;
    // Matches the number of rows below. A different count would still work, at the cost of a
    // reallocation or some spare room.
    profiles.reserve(7);
    // The one profile enabled by default. Its id has to stay equal to kDefaultProfileId, and
    // several scenario routes name it as their primary.
    profiles.push_back(profile("siglip2_base", "local_onnx", "google/siglip2-base-patch16-224",
                               "base-patch16-224", "Default Quality", "MVP default text and image search",
                               text_image_modalities(), true, 768, "Apache-2.0", "active"));
    profiles.push_back(profile("nomic_v15", "local_onnx",
                               "nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5", "v1.5",
                               "Fast Mode", "Lower resource indexing fallback", text_image_modalities(), false,
                               768, "Apache-2.0", "available"));
    // Its embedding has 512 dimensions, against 768 for siglip2_base, so vectors of the two
    // profiles differ in length and cannot be compared with each other.
    profiles.push_back(profile("chinese_clip_vit_b16", "local_onnx", "OFA-Sys/chinese-clip-vit-base-patch16",
                               "vit-base-patch16", "Chinese Enhancement", "Optional Chinese query enhancement",
                               text_image_modalities(), false, 512,
                               "MIT-style project license, re-check before distribution", "available"));
    // The one row without an embedding dimension, so readers of embeddingDim must handle an empty
    // optional.
    profiles.push_back(profile("bge_vl_base", "local_onnx_or_local_torch_spike", "BAAI/BGE-VL-base", "base",
                               "Advanced Composed Retrieval", "Image plus text composed search",
                               {"text", "image", "image_text"}, false, std::nullopt, "MIT", "research"));
    profiles.push_back(profile("marqo_ecommerce_b", "local_onnx", "Marqo/marqo-ecommerce-embeddings-B", "B",
                               "Product Research", "Disabled product-search research profile",
                               text_image_modalities(), false, 768, "Apache-2.0", "disabled"));
    profiles.push_back(profile("openclip_baseline", "local_onnx", "OpenCLIP ViT-B-32-quickgelu/openai",
                               "vit-b-32-quickgelu", "OpenCLIP Baseline", "Baseline and fallback research profile",
                               text_image_modalities(), false, 512, "Checkpoint-specific; verify before packaging",
                               "disabled"));
    profiles.push_back(profile("qa_clip_vit_b16", "local_onnx", "TencentARC/QA-CLIP-ViT-B-16", "vit-b-16",
                               "QA-CLIP Reference", "Chinese reference profile", text_image_modalities(), false,
                               512, "Apache-2.0", "disabled"));
    return profiles;
}

// Profiles marqo_ecommerce_b and qa_clip_vit_b16 appear in no route; even "product_search" runs on
// siglip2_base.
std::vector<models::ScenarioRoute> scenario_routes() {
    using models::ScenarioRoute;
    // The values are positional: scenario, label, primary profile, fallback profile, enabled.
    // Three routes start enabled, and all three use siglip2_base with nomic_v15 as fallback.
    // "composed_retrieval" has no fallback at all, which is different from naming one that is
    // disabled.
    return {
        ScenarioRoute{"default_text_search", "Default text search", "siglip2_base", "nomic_v15", true},
        ScenarioRoute{"default_image_search", "Default image search", "siglip2_base", "nomic_v15", true},
        ScenarioRoute{"fast_indexing", "Fast indexing", "nomic_v15", "openclip_baseline", false},
        ScenarioRoute{"product_search", "Product search", "siglip2_base", "nomic_v15", true},
        ScenarioRoute{"chinese_enhancement", "Chinese enhancement", "siglip2_base", "chinese_clip_vit_b16", false},
        ScenarioRoute{"composed_retrieval", "Composed retrieval", "bge_vl_base", std::nullopt, false},
        // Names no catalogue profiles: the catalogue's seeding skips it, and being disabled it
        // never chooses a search profile.
        ScenarioRoute{"cloud_rerank", "Cloud rerank", "off_by_default", "jina_cohere_voyage_vertex_after_opt_in",
                      false},
    };
}

std::vector<models::RuntimeProvider> runtime_providers() {
    using models::RuntimeProvider;
    // The id "cpu" has to stay equal to kDefaultRuntimeProviderId, so that the provider selected
    // on a first start is one marked available.
    return {
        RuntimeProvider{"cpu", "CPU", true},
        RuntimeProvider{"directml", "DirectML", false},
        RuntimeProvider{"cuda", "CUDA", false},
        RuntimeProvider{"coreml", "CoreML", false},
    };
}

}  // namespace quistal::model_catalog
