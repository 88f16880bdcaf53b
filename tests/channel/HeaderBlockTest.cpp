// A channel's stream header is rewritten by its reader thread (a relay's
// upstream sends a new one on each reconnect) while senders copy it out for
// new listeners: every copy is one whole header, never a mix of two.

#include "channel/HeaderBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(HeaderBlock, ACopyMadeWhileTheReaderThreadRewritesItIsOneWholeHeader)
{
    auto block = std::make_unique<HeaderBlock>();
    const std::vector<uint8_t> first(4000, 0xA1), second(6000, 0xB2);
    block->set(first.data(), uint32_t(first.size()));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::vector<uint8_t>& next = i % 2 ? first : second;
            block->set(next.data(), uint32_t(next.size()));
        }
        done = true;
    });
    int copies = 0, torn = 0;
    std::vector<uint8_t> copy(HeaderBlock::capacity);
    while (!done.load() || copies == 0) {
        uint32_t length = block->read([&](const uint8_t* data, uint32_t len, uint32_t) {
            std::copy(data, data + len, copy.begin());
            return len;
        });
        const uint8_t mark = length == first.size() ? 0xA1 : 0xB2;
        bool whole = length == first.size() || length == second.size();
        for (uint32_t i = 0; whole && i < length; ++i) whole = copy[i] == mark;
        torn += !whole;
        ++copies;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << copies << " copies";
}

}  // namespace
