// The one owner of the client's process-wide services: the session store,
// the device keys and the handshake service that the API facade and the
// event poll point at. Its start is the boot's database step: it opens the
// database (a failure is the SQLite boot error), then points the API facade,
// the poll and the result-code feedback at these services.
#pragma once

#include <memory>

#include "app/core/handshake/Handshake.h"
#include "app/core/storage/SessionStore.h"

class AppServices {
 public:
  static AppServices& instance();

  // Throws when the database cannot be opened; the rest runs only after it opened.
  void start();
  bool started() const { return started_; }

  storage::SessionStore& store() { return store_; }
  storage::DeviceKeys& keys() { return keys_; }
  handshake::HandshakeService& handshake() { return handshake_; }

 private:
  AppServices();
  storage::SessionStore store_;
  storage::DeviceKeys keys_;
  handshake::HandshakeService handshake_;
  bool started_ = false;
};
