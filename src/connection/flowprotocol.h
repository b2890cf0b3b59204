// The parts of RFB that let updates flow at the link's pace and that
// libvncclient 0.9.14 does not know: continuous updates and fences.
#pragma once

#include <cstdint>

namespace flowprotocol {

// Pseudo-encodings the viewer announces to say it takes them.
constexpr uint32_t EncodingFence = uint32_t(-312);
constexpr uint32_t EncodingContinuousUpdates = uint32_t(-313);

// Server to viewer: continuous updates have ended (also the server's way of
// saying that it offers them). The type byte is the whole message.
constexpr uint8_t EndOfContinuousUpdates = 150;
// Viewer to server: 1 enable flag, then x, y, width and height (16 bits each).
constexpr uint8_t EnableContinuousUpdates = 150;
// Either way: 3 bytes of padding, 32-bit flags, 8-bit length, the payload.
constexpr uint8_t Fence = 248;
constexpr int FenceHeaderBytes = 8; // after the type byte
constexpr int MaxFencePayload = 64;

// Fence flags.
constexpr uint32_t FenceBlockBefore = 1u << 0;
constexpr uint32_t FenceBlockAfter = 1u << 1;
constexpr uint32_t FenceSyncNext = 1u << 2;
constexpr uint32_t FenceRequest = 1u << 31;

} // namespace flowprotocol
