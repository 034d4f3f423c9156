// A process that exits while a thread still holds a pixel buffer, as the application may exit
// while a thumbnail pass is decoding. The buffer store must outlive the exit's destructors: an
// exit handler registered before the store was first used runs after the store's destructor
// would have, and lets the thread hand its buffer back then, while the exit waits for it.
//
// Exits with 0 when the exit went cleanly; a store destroyed under the thread shows as a
// sanitizer's report of a use after free (or, without one, a crash or an abort of the allocator).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/image/pixel_buffers.h"

namespace {

std::atomic<bool> holding{false};
std::atomic<bool> exiting{false};
std::atomic<bool> handed_back{false};

}  // namespace

int main() {
    std::atexit([] {
        exiting = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!handed_back && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread decoder([] {
        const quistal::image::PixelBufferKeeping keeping;
        quistal::image::keep_pixel_buffer(quistal::image::take_pixel_buffer(1 << 20));
        auto pixels = quistal::image::take_pixel_buffer(1 << 20);
        holding = true;
        while (!exiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The decode ends during the exit and hands its buffer back to the store.
        quistal::image::keep_pixel_buffer(std::move(pixels));
        quistal::image::keep_pixel_buffer(quistal::image::take_pixel_buffer(1 << 16));
        handed_back = true;
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    decoder.detach();
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
