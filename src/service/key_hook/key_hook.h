#pragma once
// The global key hook: every key press and release of this session, observed (never taken) on a
// thread of its own, published as HookKey with the hook's key names, and the pointer's position as
// HookPointerMove on the pointer ring of the in-process channel. Keys this process injected for
// the peer are not published, and neither is anything typed while this computer drives the peer
// (those keys belong to the peer; the capture side runs the chords then).
#include <atomic>
#include <optional>

#include "platform/key_hook.h"
#include "types/inside_event.h"

namespace service::key_hook {

// The event to publish for one hook event; none when it is withheld. own_injection: the key is one
// this process injected; controlling: this computer drives the peer.
std::optional<types::GlobalInsideEvent> hook_event_to_publish(const platform::HookEvent& ev, bool own_injection,
                                                              bool controlling);

// The hook loop over a source until `stop` is set.
void run_key_hook_loop(platform::KeyHookSource& src, const std::atomic<bool>& stop);

// Starts the hook thread once with the installed source; false when the hook cannot run.
bool start_global_key_hook();

}  // namespace service::key_hook
