#pragma once

// The turns of a worker's event loop. A turn is the handlers the loop runs
// for one look at its sockets and timers; requests handled in one turn are
// concurrent, so they may share work that a single request would otherwise
// do alone (one open of an archive). What a turn shares is let go when the
// turn ends, so nothing of it is kept while the worker waits.
//
// A worker installs, on its own thread, how to queue a call behind the
// handlers its loop has ready now; code that shares something for the turn
// asks to be told when the turn ends. On a thread without a loop (start-up,
// tests) nothing is shared.

namespace lumbra::event_turn {

// `post(loop)` queues a call of end() on this thread behind every handler
// the loop has ready now, so that it runs before anything the loop finds at
// its next look; false when it could not (no memory). Null uninstalls.
using Post = bool (*)(void* loop);
void install(Post post, void* loop) noexcept;

// For work shared by the rest of the current turn: false on a thread
// without turns (do the work alone); otherwise `release` runs once when the
// turn ends, however often it is joined within the turn.
using Release = void (*)();
bool join(Release release) noexcept;

// Ends the current turn: runs the releases joined in it.
void end() noexcept;

} // namespace lumbra::event_turn
