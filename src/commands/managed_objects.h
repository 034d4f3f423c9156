// The shared objects the commands work on, one instance of each kind, held for the life of the
// process: the application state, the catalogue's paths, and the two run gates.
//
// Assembly puts the state and the two gates under management before any command can arrive;
// start-up adds the catalogue's paths once the catalogue is ready. A kind is put once: a second
// attempt keeps the first object and answers false. Nothing is ever taken out, so a reference or
// copy obtained here stays valid while this object lives; background threads borrow the state
// and hold copies of the rest.
//
// Threads: any thread may put and look up; a short internal lock guards the slots (never held
// while a caller works with an object).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "domain/app_records.h"
#include "domain/app_state.h"
#include "domain/run_controls.h"

namespace quistal::commands {

class ManagedObjects {
public:
    ManagedObjects() = default;
    ManagedObjects(const ManagedObjects&) = delete;
    ManagedObjects& operator=(const ManagedObjects&) = delete;

    // Puts a default `AppState` (no libraries, default summary, built-in catalogue).
    bool manage_app_state();
    bool manage(const models::DatabaseStatus& database_status);
    bool manage(const indexing::IndexingControl& control);
    bool manage(const indexing::EmbeddingControl& control);

    // Absent until put. The state is owned here; the gates answer handles to the same block.
    [[nodiscard]] state::AppState* app_state() const;
    [[nodiscard]] std::optional<models::DatabaseStatus> database_status() const;
    [[nodiscard]] std::optional<indexing::IndexingControl> indexing_control() const;
    [[nodiscard]] std::optional<indexing::EmbeddingControl> embedding_control() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<state::AppState> app_state_;
    std::optional<models::DatabaseStatus> database_status_;
    std::optional<indexing::IndexingControl> indexing_control_;
    std::optional<indexing::EmbeddingControl> embedding_control_;
};

}  // namespace quistal::commands
