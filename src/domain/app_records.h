// The catalogue's paths and the whole initial state the page starts from.
//
// `DatabaseStatus` is made once by the catalogue's initialisation and then shared read-only;
// `InitialAppState` is a snapshot copy of the application state. Both are plain values that
// own their texts and lists.
#pragma once

#include <string>
#include <vector>

#include "domain/library_records.h"
#include "domain/model_records.h"

namespace quistal::models {

// Where the catalogue, thumbnails, models and vectors live, and the migrations recorded.
// Paths are UTF-8 texts. JSON keys: appDataDir, sqlitePath, thumbnailsDir, modelsDir,
// vectorStoreDir, appliedMigrations.
struct DatabaseStatus {
    std::string app_data_dir{};
    std::string sqlite_path{};
    std::string thumbnails_dir{};
    std::string models_dir{};
    std::string vector_store_dir{};
    std::vector<std::string> applied_migrations{};

    friend bool operator==(const DatabaseStatus&, const DatabaseStatus&) = default;
};

// The answer of the initial-state command.
struct InitialAppState {
    std::vector<SourceFolder> sourceFolders{};
    IndexingSummary indexingSummary{};
    std::vector<ModelProfile> modelProfiles{};
    std::vector<ScenarioRoute> scenarioRoutes{};
    std::vector<RuntimeProvider> runtimeProviders{};
    std::string selectedDefaultProfileId{};
    std::string selectedRuntimeProviderId{};
    DatabaseStatus databaseStatus{};

    friend bool operator==(const InitialAppState&, const InitialAppState&) = default;
};

}  // namespace quistal::models
