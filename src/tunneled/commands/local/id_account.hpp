// The ID account that tunnel clients send in their Hello, from the environment.
#pragma once

#include "tunneled/shared/messages.hpp"

namespace ftptunnel {

// FTPTUNNEL_ID_USER and FTPTUNNEL_ID_TOKEN; a member whose variable is unset is sent as null.
const IdCredentials& id_account();

}  // namespace ftptunnel
