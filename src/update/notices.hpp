// Warnings of the update layer (an earlier update never finished, the history was set aside, an
// update will not be recorded): handed to whichever shell runs, which shows them its own way.
#pragma once

#include <functional>
#include <string>

namespace vtx {

using WarningHandler = std::function<void(const std::string&)>;

// Replaces the handler for the whole process and gives back the previous one. Without a handler
// warnings go to standard error.
WarningHandler SetWarningHandler(WarningHandler handler);

void Warn(const std::string& text);

} // namespace vtx
