// Where things are below a kiv Home.
#pragma once

namespace kiv_tools {

// The registry's directory, the forwarder copies' and the Home's own manager
// and forwarder.
inline constexpr const char *kRegistryDir = "data\\cli-tools";
inline constexpr const char *kForwarderDir = "data\\cli-tools\\forwarders";
inline constexpr const char *kBinDir = "data\\cli-tools\\bin";

} // namespace kiv_tools
