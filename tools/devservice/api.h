// The service's HTTP API as far as the stand-in answers it: everything under /_api/.
#pragma once

#include <string>

#include "message.h"
#include "store.h"

namespace tovisk::devservice {

// Answers one /_api/ request. Honours the status override set through /__control/status.
Response handle_api(const Request& request, Store& store);

// A claim token that /_api/auth/desktop/claim redeems once (32 lowercase hexadecimal digits).
std::string issue_claim_token();

}  // namespace tovisk::devservice
