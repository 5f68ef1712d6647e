// The end of the program's flows, shared by the client's exit and the tests
// that end the way it does.
#pragma once

namespace net {

// A few turns of the event loop for what deferred deletes and posted events
// are left.
void settleEvents();

// Flows still waiting end while Qt still runs: sleeps end as cancelled,
// requests under way are aborted (the HTTP clients go with their transfer
// threads), and what their unwinding leaves to the event loop runs before the
// exit. Left to the exit, those threads ran on while Qt's and OpenSSL's
// globals were being destroyed.
void endWaitingFlows();

}  // namespace net
