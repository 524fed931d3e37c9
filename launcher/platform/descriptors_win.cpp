#include "launcher/platform/descriptors.h"

namespace palvorn::platform {

// Sockets are handles, which no per-process table of descriptors bounds.
void raise_descriptor_limit() {}

std::optional<std::size_t> descriptor_limit() { return std::nullopt; }

}  // namespace palvorn::platform
