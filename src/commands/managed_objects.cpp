/*
 * Fills each slot at most once and hands out what it holds, all under one mutex. The state is
 * answered as a pointer to the single owned instance, the other kinds as copies made while the
 * lock is held, so callers work with them after it is released.
 */
#include "commands/managed_objects.h"

namespace quistal::commands {

namespace {

template <typename Slot, typename Value>
bool put_once(std::mutex& mutex, Slot& slot, Value&& value) {
    std::lock_guard lock(mutex);
    // Test and assignment share one lock, so of two threads putting the same kind at once exactly
    // one gets true.
    if (slot) return false;
    slot = std::forward<Value>(value);
    return true;
}

}  // namespace

bool ManagedObjects::manage_app_state() {
    std::lock_guard lock(mutex_);
    if (app_state_) return false;
    app_state_ = std::make_unique<state::AppState>();
    return true;
}

bool ManagedObjects::manage(const models::DatabaseStatus& database_status) {
    return put_once(mutex_, database_status_, database_status);
}

bool ManagedObjects::manage(const indexing::IndexingControl& control) {
    return put_once(mutex_, indexing_control_, control);
}

bool ManagedObjects::manage(const indexing::EmbeddingControl& control) {
    return put_once(mutex_, embedding_control_, control);
}

state::AppState* ManagedObjects::app_state() const {
    std::lock_guard lock(mutex_);
    // Null until the state has been put.
    return app_state_.get();
}

std::optional<models::DatabaseStatus> ManagedObjects::database_status() const {
    std::lock_guard lock(mutex_);
    return database_status_;
}

std::optional<indexing::IndexingControl> ManagedObjects::indexing_control() const {
    std::lock_guard lock(mutex_);
    return indexing_control_;
}

std::optional<indexing::EmbeddingControl> ManagedObjects::embedding_control() const {
    std::lock_guard lock(mutex_);
    return embedding_control_;
}

}  // namespace quistal::commands
