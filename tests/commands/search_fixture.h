// The search commands run here over a real data folder: a catalogue made by `db::initialize`,
// model folders laid out from the tiny generated encoders, and shard files written by the
// vector store itself. Helpers embed queries with a runner of their own, so that tests know the
// query vector a command will use, and store vectors whose ranking against it is known.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "../embedding/model_test_support.h"
#include "catalog/ids.h"
#include "domain/app_state.h"
#include "domain/model_catalog.h"
#include "domain/records.h"
#include "embedding/model_runner.h"
#include "embedding/vector_store.h"

namespace quistal::commands::testing {

namespace fs = std::filesystem;
using db::testing::expect_ok;

inline const fs::path kDim768Models = embedding_testing::kRunnerModels / "dim768";
inline const fs::path kDim512Models = embedding_testing::kRunnerModels / "dim512";

inline constexpr const char* kLibraryId = "library-photos";
inline constexpr const char* kLibraryRoot = "/photos";

inline std::vector<std::string> ids_of(const std::vector<models::Asset>& assets) {
    std::vector<std::string> ids;
    for (const models::Asset& asset : assets) ids.push_back(asset.id);
    return ids;
}

// A scan time `seconds` after a fixed start; later times sort after earlier ones as text.
inline std::string seen_at(int seconds) {
    std::ostringstream text;
    text << "2024-01-01 " << std::setfill('0') << std::setw(2) << seconds / 3600 << ':' << std::setw(2)
         << seconds / 60 % 60 << ':' << std::setw(2) << seconds % 60;
    return text.str();
}

inline models::ModelProfile catalogue_profile(const std::string& id) {
    for (const models::ModelProfile& profile : model_catalog::model_profiles()) {
        if (profile.id == id) return profile;
    }
    throw std::runtime_error("no catalogue profile " + id);
}

// Vectors stored so that their ranking against a query is known in advance.
struct RankedVectors {
    std::vector<std::string> ids_by_rank;  // best first
    std::vector<double> scores_by_rank;
};

class SearchCommandTest : public db::testing::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        add_library(kLibraryId, "Photos", kLibraryRoot);
    }

    // The encoders of `profile_id`, both of 768 dimensions unless another text encoder is given.
    void install_models(const std::string& profile_id, const fs::path& text_encoder = kDim768Models / "text_encoder.onnx") {
        embedding_testing::ModelFolder files;
        files.image_encoder = kDim768Models / "image_encoder.onnx";
        files.text_encoder = text_encoder;
        embedding_testing::lay_out_model_folder(status_.models_dir, profile_id, files);
    }

    void remove_models(const std::string& profile_id) { fs::remove_all(fs::path(status_.models_dir) / profile_id); }

    std::unique_ptr<model_runner::EmbeddingModelRunner> runner(const std::string& profile_id) {
        auto built = model_runner::build_runner(model_catalog::model_profiles(), profile_id, "cpu", status_.models_dir);
        EXPECT_TRUE(built.status.available) << built.status.reason;
        return std::move(built.runner);
    }
    std::vector<float> embed_text(const std::string& query, const std::string& profile_id = "siglip2_base") {
        return expect_ok(runner(profile_id)->encode_text(query)).vector;
    }
    std::vector<float> embed_image(const fs::path& path, const std::string& profile_id = "siglip2_base") {
        return expect_ok(runner(profile_id)->encode_image(path.string())).vector;
    }

    // A listed asset at <root>/<file name>, first catalogued `catalogued_second` after a fixed
    // start. A rescan the next day met the files in the opposite order, so a test of the listing's
    // order fails if the listing follows last sightings instead.
    void add_listed(const std::string& id, const std::string& file_name, int catalogued_second,
                    const std::string& folder = kLibraryRoot) {
        const std::string extension = fs::path(file_name).extension().string();
        add_asset(id, file_name, extension.empty() ? std::nullopt : std::optional(extension.substr(1)),
                  seen_at(catalogued_second));
        exec("UPDATE assets SET last_seen_at = datetime('2024-01-03', '-' || ?2 || ' seconds') WHERE id = ?1",
             {id, catalogued_second});
        add_location(id, kLibraryId, folder + "/" + file_name);
    }

    vector_store::LocalVectorStore store() const { return vector_store::LocalVectorStore(status_.vector_store_dir); }

    void store_vectors(const std::string& profile_id, const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
        const models::ModelProfile profile = catalogue_profile(profile_id);
        std::vector<vector_store::VectorRecord> records;
        for (const auto& [asset_id, vector] : vectors) {
            records.push_back(vector_store::VectorRecord{
                .vectorStoreId = db::vector_store_id(asset_id, profile.id, profile.modelVersion, "image"),
                .assetId = asset_id,
                .modelProfileId = profile.id,
                .modelVersion = profile.modelVersion,
                .modality = "image",
                .embeddingDim = vector.size(),
                .vector = vector,
            });
        }
        expect_ok(store().upsert_records(records));
    }

    fs::path shard_of(const std::string& profile_id) const {
        const models::ModelProfile profile = catalogue_profile(profile_id);
        return store().shard_path({profile.id, profile.modelVersion, "image", 768});
    }

    // `count` listed assets with stored vectors of falling similarity to `query`: the one of rank
    // r is query + r/100 * w for a unit vector w orthogonal to the query, so its cosine is
    // 1 / sqrt(1 + (r/100)^2). Ids are "<prefix>-NNN" in an order unrelated to rank, vectors are
    // stored worst first, and the better an asset ranks the longer ago it was catalogued, so neither the
    // store's order, the id order nor the listing order equals the ranking.
    RankedVectors store_ranked(const std::string& profile_id, const std::vector<float>& query, int count,
                               const std::string& prefix = "asset") {
        std::vector<float> w(query.size(), 0.0F);
        w[0] = 1.0F;
        double norm = 0.0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            w[i] -= query[0] * query[i];
            norm += double{w[i]} * w[i];
        }
        for (float& value : w) value = static_cast<float>(value / std::sqrt(norm));

        RankedVectors ranked;
        std::vector<std::pair<std::string, std::vector<float>>> vectors;
        exec("BEGIN");
        for (int rank = 0; rank < count; ++rank) {
            std::ostringstream id;
            id << prefix << '-' << std::setfill('0') << std::setw(3) << (rank * 389 + 17) % 1000;
            const double t = rank / 100.0;
            std::vector<float> vector(query.size());
            for (std::size_t i = 0; i < vector.size(); ++i) vector[i] = query[i] + static_cast<float>(t) * w[i];
            ranked.ids_by_rank.push_back(id.str());
            ranked.scores_by_rank.push_back(1.0 / std::sqrt(1.0 + t * t));
            vectors.insert(vectors.begin(), {id.str(), std::move(vector)});
            add_listed(id.str(), prefix + "-photo-" + std::to_string(rank) + ".jpg", rank);
        }
        exec("COMMIT");
        store_vectors(profile_id, vectors);
        return ranked;
    }

    state::AppState state_;
};

}  // namespace quistal::commands::testing
