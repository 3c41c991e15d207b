// The OS secret store, reached through a module of its own that the agent
// loads the first time a secret is wanted: QtKeychain and the D-Bus libraries
// behind it would otherwise be mapped at every start, though most
// installations keep no secret at all.
#pragma once

namespace vantorell::keychain {

enum Operation { Read = 0, Write = 1, Remove = 2 };
enum Status { Ok = 0, NotFound = 1, Failed = 2 };

// Receives the outcome: a Status, the store's own words on failure, and the
// secret for a read. Pointers are valid during the call only.
using Reply = void (*)(void *context, int status, const char *errorText, const char *data);

// Runs one request to its end in a local event loop on the application's
// thread, waiting at most waitMs for the store.
using RunFunction = void (*)(int operation, const char *service, const char *key, const char *value, int waitMs,
                             Reply reply, void *context);

inline constexpr const char *RunSymbol = "vantorell_keychain_run";
inline constexpr const char *ModuleFileName = "vantorell-keychain.so";
// Names the module's file explicitly (tests, whose programs live elsewhere).
inline constexpr const char *ModuleEnvironment = "VANTORELL_KEYCHAIN_MODULE";

}  // namespace vantorell::keychain
