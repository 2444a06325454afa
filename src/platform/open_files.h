// Files the desktop asks this application to open. On Linux they arrive as
// command-line arguments of a second start (the desktop entry runs
// "pageloom %F"), which hands them to the primary; there is no event to
// install, so OnOpenFile only keeps the callback for deliverOpenFile.
#pragma once

#include <functional>
#include <string>

namespace pageloom::platform {

// Stores the callback, replacing an earlier one.
void OnOpenFile(std::function<void(const std::string&)> callback);
// Passes one path to the stored callback; dropped when none is set.
void deliverOpenFile(const std::string& path);

}  // namespace pageloom::platform
