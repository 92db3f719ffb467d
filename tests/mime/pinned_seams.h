#pragma once

// A fixed clock, a counting boundary source and a fixed Message-ID, so that composed messages
// compare byte for byte.

#include <cstdint>
#include <memory>
#include <string>

#include "mime/header.h"
#include "mime/part.h"

namespace lembrix::testing {

// Tue, 16 Dec 2025 09:05:07 -0300.
class PinnedClock final : public mime::MessageClock {
  public:
    mime::MessageDate now() const override {
        return mime::MessageDate{textutil::LocalDateTime{2025, 12, 16, 9, 5, 7, 0}, -180};
    }
};

// Ticks from 0x00ABCDEF upwards and a fixed random value, without waiting.
class CountingBoundarySource final : public mime::BoundarySource {
  public:
    std::uint32_t nextTick() override { return tick_++; }
    std::uint32_t nextRandom() override { return 0x12345678; }

  private:
    std::uint32_t tick_ = 0x00ABCDEF;
};

class PinnedMessageIdSource final : public mime::MessageIdSource {
  public:
    std::string uniquePart() const override { return "20251216120507.0123456789abcdef01234567"; }
};

template <typename MessageOwner>
void pinSeams(MessageOwner& message) {
    message.header().setClock(std::make_shared<PinnedClock>());
    message.header().setMessageIdSource(std::make_shared<PinnedMessageIdSource>());
    message.setBoundarySource(std::make_shared<CountingBoundarySource>());
}

}  // namespace lembrix::testing
