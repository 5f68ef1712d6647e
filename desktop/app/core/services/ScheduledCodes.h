// Messages of result codes that the API client has scheduled (shown after the
// current work) and not shown yet. A caller that hands the same exception to
// StatusCodeCenter itself (the sign-in page does so for client-side codes)
// shows it at once, and the scheduled copy is then dropped: one message.
// Used by Api.cpp and StatusCodeCenter.cpp only.
#pragma once

#include "app/core/net/NetErrors.h"

namespace services::scheduled {

// A ticket for one scheduled message.
quint64 add(const net::ApiException& e);
// True when the ticket's message is still to be shown (and forgets it).
bool take(quint64 ticket);
// The exception is being shown now: a scheduled copy of it is dropped.
void shownNow(const net::ApiException& e);

}  // namespace services::scheduled
