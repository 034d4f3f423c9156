/*
 * Pins the contents and order of the built-in model catalogue: profiles, scenario routes and
 * runtime providers. The expected rows are written out here and compared with what the catalogue
 * functions return, and the default ids are checked against the first entries of their lists.
 * Order therefore counts as part of the result, and a change to a catalogue row needs the same
 * change here.
 */
#include "domain/model_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quistal::model_catalog {
namespace {

using models::ModelProfile;
using models::RuntimeProvider;
using models::ScenarioRoute;

TEST(ModelCatalog, ProfilesInCatalogueOrderWithOnlyTheDefaultEnabled) {
    const std::vector<ModelProfile> profiles = model_profiles();
    std::vector<std::string> ids;
    for (const ModelProfile& profile : profiles) ids.push_back(profile.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"siglip2_base", "nomic_v15", "chinese_clip_vit_b16", "bge_vl_base",
                                             "marqo_ecommerce_b", "openclip_baseline", "qa_clip_vit_b16"}));
    // The member pointer serves as the predicate, so this counts the profiles whose flag is true.
    // Together with the next two checks it ties three things to one profile: the flag, the first
    // position and kDefaultProfileId.
    EXPECT_EQ(std::ranges::count_if(profiles, &ModelProfile::enabledByDefault), 1);
    EXPECT_TRUE(profiles.front().enabledByDefault);
    EXPECT_EQ(profiles.front().id, kDefaultProfileId);
    // Here the member pointer is a projection: each profile is reduced to its status before it is
    // compared with "active".
    EXPECT_EQ(std::ranges::count(profiles, std::string("active"), &ModelProfile::status), 1);
}

TEST(ModelCatalog, ProfileRowsHoldTheNamesVersionsAndDimensionsOthersRelyOn) {
    struct Row {
        const char* id;
        const char* model_name;
        const char* model_version;
        // Empty for a profile without a fixed dimension. An empty optional equals only another
        // empty one, so a dimension of 0 would not pass for it.
        std::optional<std::uint32_t> dim;
        const char* status;
    };
    const Row rows[] = {
        {"siglip2_base", "google/siglip2-base-patch16-224", "base-patch16-224", 768, "active"},
        {"nomic_v15", "nomic-ai/nomic-embed-vision-v1.5 + nomic-ai/nomic-embed-text-v1.5", "v1.5", 768, "available"},
        {"chinese_clip_vit_b16", "OFA-Sys/chinese-clip-vit-base-patch16", "vit-base-patch16", 512, "available"},
        {"bge_vl_base", "BAAI/BGE-VL-base", "base", std::nullopt, "research"},
        {"marqo_ecommerce_b", "Marqo/marqo-ecommerce-embeddings-B", "B", 768, "disabled"},
        {"openclip_baseline", "OpenCLIP ViT-B-32-quickgelu/openai", "vit-b-32-quickgelu", 512, "disabled"},
        {"qa_clip_vit_b16", "TencentARC/QA-CLIP-ViT-B-16", "vit-b-16", 512, "disabled"},
    };
    const std::vector<ModelProfile> profiles = model_profiles();
    // The loop reads both tables by the same index, so a missing or extra profile must end the
    // test here.
    ASSERT_EQ(profiles.size(), std::size(rows));
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        // Checked first in each round: if the order has shifted, this failure shows that the
        // mismatches after it come from comparing different profiles.
        EXPECT_EQ(profiles[i].id, rows[i].id);
        EXPECT_EQ(profiles[i].modelName, rows[i].model_name) << rows[i].id;
        EXPECT_EQ(profiles[i].modelVersion, rows[i].model_version) << rows[i].id;
        EXPECT_EQ(profiles[i].embeddingDim, rows[i].dim) << rows[i].id;
        EXPECT_EQ(profiles[i].status, rows[i].status) << rows[i].id;
    }
}

TEST(ModelCatalog, OnlyTheComposedProfileLacksADimensionAndHasThreeModalities) {
    for (const ModelProfile& profile : model_profiles()) {
        // The single exception. The other profiles must share the two-entry modality list, the
        // local_onnx provider type and some dimension, whose value the row test checks.
        if (profile.id == "bge_vl_base") {
            EXPECT_FALSE(profile.embeddingDim.has_value());
            EXPECT_EQ(profile.modalities, (std::vector<std::string>{"text", "image", "image_text"}));
            EXPECT_EQ(profile.providerType, "local_onnx_or_local_torch_spike");
        } else {
            EXPECT_TRUE(profile.embeddingDim.has_value()) << profile.id;
            EXPECT_EQ(profile.modalities, text_image_modalities()) << profile.id;
            EXPECT_EQ(profile.providerType, "local_onnx") << profile.id;
        }
    }
    EXPECT_EQ(text_image_modalities(), (std::vector<std::string>{"text", "image"}));
}

// Changes one returned list, including a nested vector and a string, then asks for a new one. If
// the catalogue handed out shared storage, the edits would show up in the second list.
TEST(ModelCatalog, EveryCallBuildsFreshListsOwnedByTheCaller) {
    std::vector<ModelProfile> first = model_profiles();
    first.front().modalities.push_back("changed");
    first.front().displayName = "changed";
    const std::vector<ModelProfile> second = model_profiles();
    EXPECT_EQ(second.front().displayName, "Default Quality");
    EXPECT_EQ(second.front().modalities, text_image_modalities());
}

TEST(ModelCatalog, ScenarioRoutes) {
    // Fields are given by position: scenario, label, primary profile, fallback profile, enabled.
    // The profile columns are plain text and need not name a catalogue entry: off_by_default in
    // the last row is not among the profile ids, so a lookup by these values must cope with
    // finding nothing. The composed_retrieval row has no fallback.
    const std::vector<ScenarioRoute> expected = {
        {"default_text_search", "Default text search", "siglip2_base", "nomic_v15", true},
        {"default_image_search", "Default image search", "siglip2_base", "nomic_v15", true},
        {"fast_indexing", "Fast indexing", "nomic_v15", "openclip_baseline", false},
        {"product_search", "Product search", "siglip2_base", "nomic_v15", true},
        {"chinese_enhancement", "Chinese enhancement", "siglip2_base", "chinese_clip_vit_b16", false},
        {"composed_retrieval", "Composed retrieval", "bge_vl_base", std::nullopt, false},
        {"cloud_rerank", "Cloud rerank", "off_by_default", "jina_cohere_voyage_vertex_after_opt_in", false},
    };
    EXPECT_EQ(scenario_routes(), expected);
}

TEST(ModelCatalog, OnlyTheCpuProviderIsAvailable) {
    const std::vector<RuntimeProvider> expected = {
        {"cpu", "CPU", true}, {"directml", "DirectML", false}, {"cuda", "CUDA", false}, {"coreml", "CoreML", false}};
    EXPECT_EQ(runtime_providers(), expected);
    // With the list above, this shows that the default provider is also the one marked available.
    EXPECT_EQ(runtime_providers().front().id, kDefaultRuntimeProviderId);
}

}  // namespace
}  // namespace quistal::model_catalog
