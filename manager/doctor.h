// What `doctor` asks of the machine besides the Home: whether Windows takes
// paths of 260 characters and more, which tests replace (wine has no such
// setting).
#pragma once

namespace kiv_tools {

// LongPathsEnabled under HKLM\SYSTEM\CurrentControlSet\Control\FileSystem:
// 1 on, 0 off or absent.
using LongPathsCall = bool (*)();
LongPathsCall set_long_paths_call(LongPathsCall call);
bool long_paths_enabled();

} // namespace kiv_tools
