// Routes result-code feedback to the window's feedback layer: snackbars as
// snackbars, the error overlay as the error toast (an error mark and the
// text for 2 s), debug lines to the debug console.
#pragma once

namespace services {

void installWindowFeedback();

}  // namespace services
