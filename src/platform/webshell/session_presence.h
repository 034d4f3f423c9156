// Finding the running window from a second start, through the application id on the session
// bus, as GTK applications do (GApplication's uniqueness, by its command-line call).
//
// The process that owns a data folder registers the id and says which folder it serves; a
// later start that finds that folder held asks whoever holds the id to bring its window to the
// front, and learns whether it did. The folder is part of the question because the id is one
// per session while a data folder is one per process: an instance on another folder answers
// no. Everything here is best-effort: without a session bus (or with one that does not answer
// within a few seconds), or with the id already held by an instance of another folder, a process
// simply cannot be found, and the caller's own refusal (the data folder's lock) still stands.
//
// Threads: the main thread; `present` runs on the main loop of the thread that registered.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quistal::webshell {

// The registration of this process under its application id; dropping it gives the id up.
class SessionPresence {
public:
    virtual ~SessionPresence() = default;

protected:
    SessionPresence() = default;
};

// Registers this process under `application_id` as the one serving `folder_key`; null when it
// cannot be found on the session bus (see above). `present` runs when a later start on the same
// folder asks.
[[nodiscard]] std::unique_ptr<SessionPresence> register_presence(const std::string& application_id,
                                                                 const std::string& folder_key,
                                                                 std::function<void()> present);

// Asks the process registered under `application_id` to bring its window to the front when it
// serves `folder_key`; answers whether it did. Blocks until that process answers (its main loop
// serves the call).
[[nodiscard]] bool ask_running_instance_to_present(const std::string& application_id, const std::string& folder_key);

}  // namespace quistal::webshell
