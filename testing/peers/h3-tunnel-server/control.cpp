// The control port's commands.
#include "server.h"

namespace h3server {

// Parses one control line, changes the shared cfg or acts on the connections in handlers, and
// returns one reply line without its newline. The main loop calls it between network work and then
// runs Write on the live handlers, so data queued here leaves in that same pass. An unrecognised
// first word falls through to the final ERR.
std::string Command(const std::string& line) {
  std::istringstream is(line);
  std::string cmd;
  is >> cmd;
  // Borrowed pointers, good for this call only: the main loop erases dead handlers later in its
  // pass.
  auto live = [] {
    std::vector<Handler*> v;
    for (auto& h : handlers)
      if (!h->dead) v.push_back(h.get());
    return v;
  };
  if (cmd == "mode") {
    std::string m;
    is >> m;
    if (m != "normal" && m != "silence" && m != "stall") return "ERR mode";
    bool was_stall = cfg.mode == "stall";
    cfg.mode = m;
    if (was_stall && m != "stall") {
      // Leaving stall gives the withheld credit back to both the stream and the connection window,
      // since received bytes count against each. ParseFrames then handles what had piled up.
      for (auto* h : live()) {
        if (h->tun >= 0 && h->held_credit) {
          ngtcp2_conn_extend_max_stream_offset(h->conn, h->tun, h->held_credit);
          ngtcp2_conn_extend_max_offset(h->conn, h->held_credit);
        }
        h->held_credit = 0;
        h->ParseFrames();
      }
    }
    return "OK";
  }
  if (cmd == "status") {
    is >> cfg.status;
    return "OK";
  }
  if (cmd == "nostream") {
    // A missing or non-numeric value leaves 0, which turns the stream back on.
    int v = 0;
    is >> v;
    cfg.no_stream = v != 0;
    return "OK";
  }
  if (cmd == "skew") {
    is >> cfg.clock_skew;
    return "OK";
  }
  if (cmd == "close-stream") {
    int n = 0;
    for (auto* h : live())
      if (h->tun >= 0) {
        h->tx_fin = true;  // FIN after what is queued
        ngtcp2_conn_shutdown_stream_read(h->conn, h->tun, 0x100);
        ++n;
      }
    return "OK " + std::to_string(n);
  }
  if (cmd == "stop-reading") {
    // STOP_SENDING only: the client's writes fail, its reads go on.
    int n = 0;
    for (auto* h : live())
      if (h->tun >= 0) {
        ngtcp2_conn_shutdown_stream_read(h->conn, h->tun, 0x100);
        ++n;
      }
    return "OK " + std::to_string(n);
  }
  if (cmd == "close-conn") {
    int n = 0;
    for (auto* h : live()) {
      h->CloseConnection(0x100);
      ++n;
    }
    return "OK " + std::to_string(n);
  }
  if (cmd == "bad-frame") {
    // Frame counts its own 16-byte header in the length, so the default 10 claims less than a
    // header. It is stored high byte first, as 0 and 10.
    int len = 10;
    is >> len;
    std::string f(16, '\0');
    f[0] = static_cast<char>(len >> 8);
    f[1] = static_cast<char>(len);
    f[3] = 2;
    for (auto* h : live()) h->Queue(f);
    return "OK";
  }
  if (cmd == "send") {
    int c = 0;
    std::string hex;
    is >> c >> hex;
    std::string payload;
    // Two digits make one byte, so "0aff" gives 0x0a and 0xff; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      payload.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    for (auto* h : live()) h->SendPacket(static_cast<uint16_t>(c), payload);
    return "OK";
  }
  if (cmd == "flood") {
    // N data-down packets; payload = 4-byte index + bytes (index + i) & 0xff.
    long n = 0, size = 0;
    is >> n >> size;
    n = std::clamp(n, 0L, 1000000L);
    // At least 4 leaves room for the index; at most 60000 keeps the framed length within its
    // 16-bit field. For i = 258 the packet starts 0, 0, 1, 2, and byte 4 is 262 & 0xff = 6.
    size = std::clamp(size, 4L, 60000L);
    for (auto* h : live())
      for (long i = 0; i < n; ++i) {
        std::string p(static_cast<size_t>(size), '\0');
        p[0] = static_cast<char>(i >> 24);
        p[1] = static_cast<char>(i >> 16);
        p[2] = static_cast<char>(i >> 8);
        p[3] = static_cast<char>(i);
        for (long j = 4; j < size; ++j) p[static_cast<size_t>(j)] = static_cast<char>((i + j) & 0xff);
        h->SendPacket(2, p);
      }
    return "OK";
  }
  if (cmd == "stats") {
    std::ostringstream o;
    o << "OK handshakes=" << stats.handshakes << " accepted=" << stats.accepted << " conns=" << live().size()
      << " frames_in=" << stats.frames_in << " bytes_in=" << stats.bytes_in
      << " decode_fail=" << stats.decode_fail + TunWriteFailures() << " frames_out=" << stats.frames_out;
    uint64_t held = 0;
    for (auto* h : live()) held += h->held_credit;
    o << " held=" << held << " stream_window=" << kStreamWindow;
    for (int i = 1; i < 6; ++i) o << " cmd" << i << "=" << stats.cmd_in[i];
    return o.str();
  }
  if (cmd == "lastreq") return "OK " + last_request_json;
  // Exits before any reply is written, so the client sees its connection close.
  if (cmd == "quit") exit(0);
  return "ERR unknown command";
}

}  // namespace h3server
