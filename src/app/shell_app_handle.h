// The application handle over the web-view shell: events go to the page through the shell's
// queue to the main loop, threads are started detached. Any thread.
#pragma once

#include "domain/app_handle.h"
#include "platform/webshell/webshell.h"

namespace quistal::app {

class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(webshell::Shell& shell) : shell_(shell) {}

    void emit(const events::BackendEvent& event) noexcept override;

private:
    webshell::Shell& shell_;
};

}  // namespace quistal::app
