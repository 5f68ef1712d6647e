// The tray's Quit asks the home controller for the connection status and
// sends "stop" through it. Installed when the program starts; tests call
// install() themselves.
#pragma once

namespace HomeTrayQuit {
void install();
}
