// A process that exits while a thread still takes and hands back pixel buffers, as the
// application may exit while a thumbnail pass is decoding. The buffer store must outlive the
// exit's destructors: the exit lingers after them (an exit handler registered before the store
// was first used runs after its destruction) while the thread goes on.
//
// Exits with 0 when the exit went cleanly; a store destroyed under the thread shows as a crash,
// an abort of the allocator, or a sanitizer's report.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/image/pixel_buffers.h"

int main() {
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    std::atomic<long> rounds{0};
    std::thread decoder([&rounds] {
        const quistal::image::PixelBufferKeeping keeping;
        for (std::size_t bytes = 1 << 16;; bytes = bytes % (1 << 22) + (1 << 16)) {
            quistal::image::keep_pixel_buffer(quistal::image::take_pixel_buffer(bytes));
            ++rounds;
        }
    });
    decoder.detach();
    while (rounds < 1000) std::this_thread::yield();
    return 0;
}
