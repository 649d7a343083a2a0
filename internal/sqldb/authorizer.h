// What a client's query may do on a restricted connection
// (ConnSettings::restricted), decided as the engine compiles it: no
// ATTACH/DETACH, no pragma that sets or acts, and nothing created. The file
// is opened read-only, but the temporary schema is not, and a table, view
// or trigger made there would stay on the connection for its next users.
// Only the functions ClientMayCall allows may be called.
#pragma once

namespace kelvrin::sqldb {

// The engine's authorizer callback for restricted connections. `refused`
// is a std::string that takes the name of a function refused.
int RestrictedAuthorizer(void* refused, int action, const char* arg1, const char* arg2,
                         const char* database, const char* trigger);

}  // namespace kelvrin::sqldb
