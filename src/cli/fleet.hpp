// Updates of several bridges at once.
#pragma once

#include "cli/session.hpp"
#include "update/engine.hpp"

namespace vtx::cli {

// update DEVICE... IMAGE and update --all IMAGE; base is the request of every bridge but its
// device.
int RunFleetUpdate(Session& session, const UpdateRequest& base);

} // namespace vtx::cli
