// Where things are below a kiv Home, and the names of its own programs.
#pragma once

namespace kiv_tools {

// The registry's directory, the forwarder copies' and the Home's own manager
// and forwarders.
inline constexpr const char *kRegistryDir = "data\\cli-tools";
inline constexpr const char *kForwarderDir = "data\\cli-tools\\forwarders";
inline constexpr const char *kBinDir = "data\\cli-tools\\bin";

// The Home's own programs. The manager also stands in the forwarder
// directory, so that the one directory on PATH reaches it by name; so its
// name is no command's.
inline constexpr const char *kConsoleForwarderFile = "kiv-forward.exe";
inline constexpr const char *kWindowedForwarderFile = "kiv-forward-gui.exe";
inline constexpr const char *kManagerFile = "kiv-tools.exe";
inline constexpr const char *kManagerName = "kiv-tools";

} // namespace kiv_tools
