#pragma once
// Identifiers: random (version 4) GUIDs.

#include <cstddef>
#include <cstdint>

namespace qv::platform {

// Same field layout as the Windows GUID so that its registry text form can be
// printed part by part.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// A new random GUID (16 bytes from the kernel's random source, version-4 and
// variant bits set). Never fails: falls back to a seeded generator if the
// kernel source is unavailable.
Guid NewGuid();

// A new random GUID (version-4 and variant bits set) from a generator of the
// calling thread, seeded once from the kernel's source (and again in a forked
// child): no system call per id. For ids that must differ, not stay secret
// (trace ids).
Guid NewGuidFast();

// Fills `size` bytes with random data from the kernel. Returns false when the
// kernel source cannot deliver them.
bool FillRandom(void* data, size_t size);

}  // namespace qv::platform
