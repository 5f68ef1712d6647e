// One QUIC connection of the server: the HTTP handshake, the tunnel stream
// and its frames, the ngtcp2 and nghttp3 callbacks, accept and UDP input.
#include "server.h"

namespace h3server {

int udp_fd = -1;
sockaddr_storage local_addr{};
socklen_t local_len = 0;
gnutls_certificate_credentials_t cred = nullptr;
gnutls_anti_replay_t anti_replay = nullptr;

// Routes a datagram to its connection by destination connection ID. One Handler sits under several
// keys, and the pointers do not own it: the handlers list does, so the destructor has to take
// every key out or a late datagram would reach freed memory.
std::map<std::string, Handler*> by_cid;

// ---- Handler

Handler::~Handler() {
  for (auto& c : cids) by_cid.erase(c);
  // The HTTP layer and the QUIC connection go before the TLS session, because the connection was
  // given that session as its native handle.
  if (h3) nghttp3_conn_del(h3);
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Only stores the bytes; Write sends them later. tx_queued counts everything ever accepted for the
// stream, so it is a stream offset and does not shrink when acknowledged chunks leave tx. Without
// an open tunnel, or once the end of the stream is asked for, data is dropped.
void Handler::Queue(std::string data) {
  if (tun < 0 || data.empty() || tx_fin) return;
  tx_queued += data.size();
  tx.push_back(std::move(data));
}

void Handler::SendPacket(uint16_t cmd, const std::string& payload) {
  Queue(Frame(cmd, payload));
  ++stats.frames_out;
}

void Handler::OnFrame(uint16_t cmd, std::string enc) {
  ++stats.frames_in;
  if (cmd < 8) ++stats.cmd_in[cmd];
  // The frame has been counted by now, so in this mode the statistics still show what arrived
  // although nothing is answered.
  if (cfg.mode == "silence") return;
  if (cmd == 3 && tun_fd >= 0) {
    // Decrypted on the device's writer thread: that work would otherwise
    // hold this loop, and with it every acknowledgement.
    TunWrite(std::move(enc));
    return;
  }
  auto payload = DecodePayload(enc);
  if (!payload) {
    ++stats.decode_fail;
    return;
  }
  switch (cmd) {
    case 1: SendPacket(1, "{\"ip\":\"" + cfg.alloc_ip + "\",\"route\":[]}"); break;
    case 4: SendPacket(4, ""); break;
    case 3: SendPacket(2, *payload); break;  // echo as data down
    default: break;
  }
}

// Cuts rx into frames. The first two bytes give the frame's length, big-endian and including the
// 16-byte header, and the next two the command. Example: 00 14 00 03 is a frame of 20 bytes with
// command 3; its 4 payload bytes start at offset 16 and the next frame at offset 20. An incomplete
// frame stays in rx until a later call finds the rest, and the finished ones are erased in one go
// at the end.
void Handler::ParseFrames() {
  size_t pos = 0;
  while (rx.size() - pos >= 2) {
    size_t len = (static_cast<uint8_t>(rx[pos]) << 8) | static_cast<uint8_t>(rx[pos + 1]);
    if (len < 16) {
      // Framing broken: give up on the stream.
      ngtcp2_conn_shutdown_stream(conn, tun, 0x10c);
      rx.clear();
      return;
    }
    if (rx.size() - pos < len) break;
    uint16_t cmd =
        static_cast<uint16_t>((static_cast<uint8_t>(rx[pos + 2]) << 8) | static_cast<uint8_t>(rx[pos + 3]));
    stats.bytes_in += len;
    OnFrame(cmd, rx.substr(pos + 16, len - 16));
    pos += len;
  }
  rx.erase(0, pos);
}

std::string Handler::Header(const Request& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

bool Handler::HasHeader(const Request& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return true;
  return false;
}

// Picks the HTTP status for a tunnel request. A configured status overrides all checks. Otherwise
// the fixed headers are checked first, then the clock, and last the credentials, so a request with
// a wrong clock gets 428 whatever its signature says. *date is filled only for 428, to give the
// client the server's time.
int Handler::Decide(const Request& r, std::string* date) {
  time_t server_now = time(nullptr) + cfg.clock_skew;
  if (cfg.status) {
    if (cfg.status == 428) *date = HttpDate(server_now);
    return cfg.status;
  }
  if (Header(r, ":method") != "POST") return 405;
  std::string ts = Header(r, "timestamp"), dev = Header(r, "x-device-id"), ver = Header(r, "versionnum");
  bool user = HasHeader(r, "user"), token = HasHeader(r, "token");
  // user == token refuses a request that carries both headers as well as one that carries neither:
  // exactly one way of signing in must be present.
  if (ts.empty() || Header(r, "x-device-type") != "Windows" || Header(r, "x-compress") != "2" ||
      Header(r, "x-clock-sync") != "1" || user == token || HasHeader(r, "host"))
    return 403;
  long t = std::strtol(ts.c_str(), nullptr, 10);
  // The limit is inclusive: a timestamp 30 seconds off in either direction passes, one 31 seconds
  // off gets 428. clock_skew shifts server_now, so a test can provoke this answer without touching
  // the system clock.
  if (std::labs(t - static_cast<long>(server_now)) > 30) {
    *date = HttpDate(server_now);
    return 428;
  }
  // The client must join the same parts in the same order: timestamp, device, version, then either
  // user and password or the token. The result is hashed twice with the session key appended each
  // time, the second time over the first hash's text, and the Base64 form is compared with the
  // header.
  std::string s = ts + dev + ver + (user ? Header(r, "user") + cfg.password : Header(r, "token"));
  if (token && Header(r, "token") != cfg.token) return 403;
  std::string k = cfg.has_key ? cfg.session_key : "";
  std::string a = Md5Hex(s + k);
  std::string b = Md5Hex(a + k);
  if (Header(r, "authorization") != "Bearer 1" + B64(b)) return 403;
  return 200;
}

// Runs when a request stream has ended, so headers and body are complete. It records the request
// as JSON, submits a response without a body and, after a 200, opens the tunnel as a new
// bidirectional stream from the server's side. The answered flag keeps a request from being
// answered or counted twice.
void Handler::Answer(int64_t id, Request& r) {
  if (r.answered) return;
  r.answered = true;
  ++stats.handshakes;
  {
    std::ostringstream js;
    js << "{";
    bool first = true;
    for (auto& [k, v] : r.headers) {
      js << (first ? "" : ",") << "\"" << JsonEscape(k) << "\":\"" << JsonEscape(v) << "\"";
      first = false;
    }
    js << ",\"_body\":\"" << JsonEscape(r.body) << "\"}";
    last_request_json = js.str();
  }
  std::string date;
  int status = Decide(r, &date);
  std::string st = std::to_string(status);
  std::vector<std::pair<std::string, std::string>> f = {{":status", st}, {"server", "h3-tunnel-server"}};
  if (!date.empty()) f.emplace_back("date", date);
  // These entries only point into the strings of f, which must stay unchanged until the submit
  // call returns; without the no-copy flags nghttp3 takes its own copy there.
  std::vector<nghttp3_nv> nva;
  for (auto& [k, v] : f)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                   v.size(), NGHTTP3_NV_FLAG_NONE});
  nghttp3_conn_submit_response(h3, id, nva.data(), nva.size(), nullptr);
  if (status != 200 || cfg.no_stream) return;
  ++stats.accepted;
  int64_t sid;
  if (ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr) != 0) return;
  // tun has to be set before the Queue call below, which drops data while no tunnel is open.
  tun = sid;
  std::string type;
  // QUIC variable-length integer of the stream's leading type.
  uint64_t v = cfg.frame_type;
  // The two top bits of the first byte tell the length: 00 for one byte, 01 for two, 10 for four.
  // So 63 is sent as 3f, 65 as 40 41 and 16384 as 80 00 40 00. The type is queued first and
  // therefore precedes every frame on the stream.
  if (v < 64) {
    type.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    type.push_back(static_cast<char>(0x40 | (v >> 8)));
    type.push_back(static_cast<char>(v & 0xff));
  } else {
    for (int i = 3; i >= 0; --i) type.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    type[0] = static_cast<char>(type[0] | 0x80);
  }
  Queue(type);
}

bool Handler::Send(const uint8_t* data, size_t len) {
  ssize_t n = sendto(udp_fd, data, len, 0, reinterpret_cast<sockaddr*>(&remote), remote_len);
  // A full socket buffer counts as success: the packet is lost like any other on the way, and
  // QUIC's loss recovery deals with it.
  return n >= 0 || errno == EAGAIN;
}

// Sends one CONNECTION_CLOSE with the application code and marks the handler dead. A connection
// that is already closing or draining gets no further packet, only the mark.
void Handler::CloseConnection(uint64_t app_code) {
  if (dead || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
    dead = true;
    return;
  }
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, app_code, nullptr, 0);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof(buf), &ce, Now());
  if (n > 0) Send(buf, static_cast<size_t>(n));
  dead = true;
}

// Packets of one Write go out together, with UDP segmentation offload:
// one send for up to a send quantum of packets of one size (the last may
// be shorter); the pacer then says when the next may go.
namespace {
// Shared by all connections, since they send through the same socket: after one refusal no batch
// tries segmentation again.
bool gso_refused = false;

// Collects the packets of one connection back to back in buf. All have the size seg except
// possibly the last, because the kernel cuts the buffer at fixed steps of seg. The caller asks
// Next for space, builds a packet there and reports its size with Add.
struct GsoBatch {
  Handler* h;
  uint64_t ts = 0;
  size_t burst = 64;
  uint8_t buf[64 * 1500];
  size_t len = 0, seg = 0, count = 0;
  void SendEach() {
    for (size_t off = 0; off < len; off += seg) h->Send(buf + off, std::min(seg, len - off));
  }
  void Flush() {
    if (count == 0) return;
    if (count == 1 || gso_refused) {
      SendEach();
    } else {
      iovec iov{buf, len};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr mh{};
      mh.msg_name = &h->remote;
      mh.msg_namelen = h->remote_len;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t sz = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &sz, sizeof sz);
      // A full buffer drops the batch, as it would drop a packet; a socket
      // that cannot segment gets the packets one by one from now on.
      if (sendmsg(udp_fd, &mh, 0) < 0 && (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP)) {
        gso_refused = true;
        SendEach();
      }
    }
    len = seg = count = 0;
    // Tells ngtcp2 that the burst has left, from which its pacer works out when the next one may
    // go. It runs once per burst and not per packet.
    ngtcp2_conn_update_pkt_tx_time(h->conn, ts);
  }
  // Room for one more packet of at most 1500 bytes at the end.
  uint8_t* Next() {
    if (count >= burst) Flush();
    return buf + len;
  }
  void Add(size_t n) {
    // Example with seg 1200: a packet of 700 joins the batch and ends it, as nothing may follow a
    // shorter one. A packet of 1350 cannot join, so the batch is sent without it and it becomes
    // the first of a new one. The detour through tmp is needed because its old place, from offset
    // 1200, overlaps its new place at the front.
    if (count > 0 && n > seg) {  // only the last segment may differ, and be shorter
      uint8_t tmp[1500];
      std::memcpy(tmp, buf + len, n);
      Flush();
      std::memcpy(buf, tmp, n);
    }
    if (count == 0) seg = n;
    len += n;
    count++;
    if (n < seg || count >= burst) Flush();
  }
};
}  // namespace

// Fills packets until ngtcp2 has no more to send. Each round offers one piece of stream data,
// HTTP/3 first and the tunnel only when HTTP/3 has none; with neither, the call still lets ngtcp2
// send acknowledgements and other control frames. Call it after anything that queues data, gives
// credit or reads packets, since those steps send nothing themselves.
void Handler::Write() {
  if (dead) return;
  // One buffer for every Write (one loop thread), not cleared each time.
  static auto* const batch = new GsoBatch;
  batch->h = this;
  uint64_t ts = Now();
  batch->ts = ts;
  // The send quantum is what the congestion controller allows in one burst. With 12000 bytes and
  // packets of 1200 the burst is 10; the upper bound 64 is the number of packets buf has room for.
  batch->burst = std::clamp<size_t>(
      ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_max_tx_udp_payload_size(conn), 1, 64);
  // Sends the last, partly filled batch on every way out of the function, so the shared batch is
  // empty when another connection uses it.
  struct Flusher {
    GsoBatch* b;
    ~Flusher() { b->Flush(); }
  } flusher{batch};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // A packet left half built by NGTCP2_ERR_WRITE_MORE must be finished before
  // ngtcp2 is called for anything else (its expiry asserts on it): past the
  // bound, one more call without data or MORE closes it.
  bool building = false;
  for (int guard = 0; guard < 4096 || building; ++guard) {
    bool finishing = guard >= 4096;
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = 0;
    bool tunnel = false;
    ngtcp2_vec tv{};
    building = false;
    if (!finishing && h3 && ngtcp2_conn_get_max_data_left(conn)) {
      cnt = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (cnt < 0) {
        CloseConnection(nghttp3_err_infer_quic_app_error_code(static_cast<int>(cnt)));
        return;
      }
    }
    const ngtcp2_vec* dv = reinterpret_cast<const ngtcp2_vec*>(vec);
    size_t dc = static_cast<size_t>(cnt);
    if (!finishing && sid < 0 && tun >= 0 && !tx_blocked && !tx_fin_sent &&
        (tx_written < tx_queued || tx_fin)) {
      tunnel = true;
      sid = tun;
      if (tx_written < tx_queued) {
        // Finds the chunk that holds offset tx_written, counting from tx_base, the offset of the
        // first chunk kept. Example: tx_base 100, chunks of 50 and 80 bytes, tx_written 170. The
        // first chunk ends at 150, so the second one is used from its byte 20, which leaves 60
        // bytes to offer.
        uint64_t off = tx_base;
        for (auto& c : tx) {
          if (tx_written < off + c.size()) {
            size_t in = static_cast<size_t>(tx_written - off);
            tv.base = reinterpret_cast<uint8_t*>(c.data()) + in;
            tv.len = c.size() - in;
            break;
          }
          off += c.size();
        }
        dv = &tv;
        dc = 1;
        fin = 0;
      } else {
        // All data is written and only the end of the stream is left, which goes out as an empty
        // piece with the FIN flag.
        dv = nullptr;
        dc = 0;
        fin = 1;
      }
    }
    // With MORE set, ngtcp2 keeps a packet open while it has room and returns
    // NGTCP2_ERR_WRITE_MORE, so several small frames can share one packet.
    uint32_t flags = finishing ? 0 : NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize nd = -1;
    ngtcp2_pkt_info pi{};
    uint8_t* buf = batch->Next();
    auto nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, 1500, &nd, flags, sid, dv, dc, ts);
    if (nw < 0) {
      // The peer's window for this stream is used up. The stream must be marked, or the next round
      // would pick it again; ExtendStreamCb lifts the mark when credit arrives.
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (tunnel)
          tx_blocked = true;
        else
          nghttp3_conn_block_stream(h3, sid);
        continue;
      }
      // The stream no longer takes data. Marking the FIN as sent keeps the tunnel from being
      // chosen again.
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (tunnel)
          tx_fin_sent = true;
        else
          nghttp3_conn_shutdown_stream_write(h3, sid);
        continue;
      }
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        building = true;
        if (tunnel) {
          tx_written += static_cast<uint64_t>(nd);
          if (fin) tx_fin_sent = true;
        } else {
          nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(nd));
        }
        continue;
      }
      dead = true;
      return;
    }
    // nd stays -1 when the finished packet holds none of the offered stream data. The offsets must
    // not move then, and the same piece is offered again in the next round.
    if (nd >= 0) {
      if (tunnel) {
        tx_written += static_cast<uint64_t>(nd);
        if (fin) tx_fin_sent = true;
      } else if (sid >= 0) {
        nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(nd));
      }
    }
    // Zero means that nothing can go out now, for lack of data or because congestion control or
    // pacing holds it back.
    if (nw == 0) return;
    batch->Add(static_cast<size_t>(nw));
  }
}
namespace {

// ---- ngtcp2 callbacks

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Handler*>(ref->user_data)->conn; }

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Supplies a further connection ID, with its reset token, that the peer may switch to. It must be
// entered in by_cid at once, or packets sent to it would not find this connection.
int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* h = static_cast<Handler*>(ud);
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string k(reinterpret_cast<char*>(cid->data), cidlen);
  h->cids.push_back(k);
  by_cid[k] = h;
  return 0;
}

// Tunnel bytes go to rx and the frame parser, all other streams to nghttp3. Flow control is
// manual: the peer may send more only after both the stream's and the connection's offsets are
// extended, so each consumed byte must be credited to both exactly once.
int RecvStreamCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                 void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    if (cfg.mode == "stall") {
      h->held_credit += len;  // not read: the client's window fills up
      h->rx.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    h->rx.append(reinterpret_cast<const char*>(data), len);
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    h->ParseFrames();
    return 0;
  }
  if (!h->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(h->h3, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // nghttp3 leaves body bytes out of n. H3Data credits those, and H3Deferred those it held back,
  // so nothing is counted twice.
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

// ngtcp2 does not copy stream data and may need it again for a retransmission, so a chunk stays in
// tx until it is acknowledged to its end. Example: tx_base 0, chunks of 50 and 80 bytes, 60
// acknowledged. The first is dropped and tx_base becomes 50; the second ends at 130 and stays.
int AckedCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    h->tx_acked += len;
    while (!h->tx.empty() && h->tx_base + h->tx.front().size() <= h->tx_acked) {
      h->tx_base += h->tx.front().size();
      h->tx.pop_front();
    }
    return 0;
  }
  if (h->h3) nghttp3_conn_add_ack_offset(h->h3, id, len);
  return 0;
}

int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun) {
    h->tun = -1;
    return 0;
  }
  // Without this flag the code argument holds no application error, so the HTTP layer is told of a
  // normal close.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (h->h3) nghttp3_conn_close_stream(h->h3, id, code);
  h->reqs.erase(id);
  return 0;
}

int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id != h->tun && h->h3) nghttp3_conn_shutdown_stream_read(h->h3, id);
  return 0;
}

int ExtendStreamCb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  if (id == h->tun)
    h->tx_blocked = false;
  else if (h->h3)
    nghttp3_conn_unblock_stream(h->h3, id);
  return 0;
}

int ExtendRemoteBidiCb(ngtcp2_conn*, uint64_t max, void* ud) {
  auto* h = static_cast<Handler*>(ud);
  if (h->h3) nghttp3_conn_set_max_client_streams_bidi(h->h3, max);
  return 0;
}

// Called for each encryption level. HTTP/3 starts with the application key, the first moment at
// which the server can send on its own streams.
int RecvTxKeyCb(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return static_cast<Handler*>(ud)->SetupHttp() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// ---- nghttp3 callbacks

int H3Header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
             void*) {
  auto* h = static_cast<Handler*>(ud);
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  // The buffers belong to nghttp3, so the text is copied. The first header of a stream also
  // creates its request entry, and repeated names are kept in order of arrival.
  h->reqs[id].headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                   std::string(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int H3Data(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  ngtcp2_conn_extend_max_stream_offset(h->conn, id, len);
  ngtcp2_conn_extend_max_offset(h->conn, len);
  auto& r = h->reqs[id];
  // The body is kept only for the request record. The size is tested before appending, so the
  // piece that crosses 4096 is still stored whole; later ones are dropped but still credited
  // above.
  if (r.body.size() < 4096) r.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H3Deferred(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  ngtcp2_conn_extend_max_stream_offset(h->conn, id, n);
  ngtcp2_conn_extend_max_offset(h->conn, n);
  return 0;
}

int H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* h = static_cast<Handler*>(ud);
  h->Answer(id, h->reqs[id]);
  return 0;
}

int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_read(static_cast<Handler*>(ud)->conn, id, code);
  return 0;
}

int H3Reset(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ngtcp2_conn_shutdown_stream_write(static_cast<Handler*>(ud)->conn, id, code);
  return 0;
}

}  // namespace

// Creates the HTTP/3 side and its three outgoing unidirectional streams: control, QPACK encoder
// and QPACK decoder. They must be bound before nghttp3 can write anything. A client that allows
// fewer than three such streams makes this fail, and with it the handshake. A second call does
// nothing.
int Handler::SetupHttp() {
  if (h3) return 0;
  nghttp3_callbacks cb{};
  cb.recv_data = H3Data;
  cb.deferred_consume = H3Deferred;
  cb.recv_header = H3Header;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3Reset;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  if (nghttp3_conn_server_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return -1;
  nghttp3_conn_set_max_client_streams_bidi(
      h3, ngtcp2_conn_get_local_transport_params(conn)->initial_max_streams_bidi);
  int64_t c, e, d;
  if (ngtcp2_conn_open_uni_stream(conn, &c, nullptr) || nghttp3_conn_bind_control_stream(h3, c)) return -1;
  if (ngtcp2_conn_open_uni_stream(conn, &e, nullptr) || ngtcp2_conn_open_uni_stream(conn, &d, nullptr) ||
      nghttp3_conn_bind_qpack_streams(h3, e, d))
    return -1;
  return 0;
}

// Runs after the ClientHello is processed; a nonzero result ends the handshake. Only a client that
// agreed on exactly "h3" gets through.
int ClientHelloHook(gnutls_session_t session, unsigned int, unsigned, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t alpn;
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return -1;
  if (alpn.size != 2 || std::memcmp(alpn.data, "h3", 2) != 0) return -1;
  return 0;
}

std::vector<std::unique_ptr<Handler>> handlers;

// Makes a connection from a client's first packet; for one that cannot start a connection it
// returns nullptr. Until the end the Handler belongs to the local pointer, so an early return
// frees what was built. The packet itself is not processed here: OnDatagram feeds it to the new
// connection afterwards.
Handler* Accept(const uint8_t* pkt, size_t len, const sockaddr_storage& from, socklen_t flen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt, len) != 0) return nullptr;
  auto h = std::make_unique<Handler>();
  h->remote = from;
  h->remote_len = flen;
  if (gnutls_init(&h->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return nullptr;
  gnutls_priority_set_direct(
      h->tls,
      "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
      "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1",
      nullptr);
  gnutls_handshake_set_hook_function(h->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     ClientHelloHook);
  if (ngtcp2_crypto_gnutls_configure_server_session(h->tls) != 0) return nullptr;
  gnutls_anti_replay_enable(h->tls, anti_replay);
  // ngtcp2's TLS callbacks find the connection through this reference, stored as the session
  // pointer. It points into the Handler, whose address stays the same when the owning pointer
  // moves into handlers.
  h->ref.get_conn = GetConn;
  h->ref.user_data = h.get();
  gnutls_session_set_ptr(h->tls, &h->ref);
  gnutls_credentials_set(h->tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(h->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = RecvStreamCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_close = StreamCloseCb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = StreamResetCb;
  cb.extend_max_remote_streams_bidi = ExtendRemoteBidiCb;
  cb.extend_max_stream_data = ExtendStreamCb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_tx_key = RecvTxKeyCb;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  // These are the ceilings up to which ngtcp2 may widen the receive windows by itself; the initial
  // values below are the starting point.
  s.max_window = 16 << 20;
  s.max_stream_window = 8 << 20;
  // As a tunnel server would: random loss on a long path is not taken
  // for congestion.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 256 * 1024;
  p.initial_max_data = 1 << 20;
  p.initial_max_streams_bidi = 16;
  p.initial_max_streams_uni = 16;
  p.max_idle_timeout = 60 * NGTCP2_SECONDS;
  p.stateless_reset_token_present = 1;
  p.active_connection_id_limit = 7;
  // The client compares this with the ID it first sent to and gives up the handshake if they
  // differ.
  p.original_dcid = hd.dcid;
  gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof(p.stateless_reset_token));
  ngtcp2_cid scid;
  // Must equal the length passed to ngtcp2_pkt_decode_version_cid in OnDatagram: packets with a
  // short header do not state the length of their connection ID.
  scid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr), local_len},
                   {reinterpret_cast<sockaddr*>(&h->remote), h->remote_len},
                   nullptr};
  if (ngtcp2_conn_server_new(&h->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, h.get()) !=
      0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(h->conn, h->tls);
  std::string k1(reinterpret_cast<char*>(scid.data), scid.datalen);
  std::string k2(reinterpret_cast<char*>(hd.dcid.data), hd.dcid.datalen);
  // The client keeps using the ID it invented until it has seen the server's, so both lead here.
  // Otherwise a second early packet would open another connection.
  h->cids = {k1, k2};
  by_cid[k1] = h.get();
  by_cid[k2] = h.get();
  handlers.push_back(std::move(h));
  return handlers.back().get();
}

namespace {

// One datagram: the connection it touched, if any.
Handler* OnDatagram(uint8_t* buf, size_t n, sockaddr_storage& from, socklen_t flen) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, buf, n, 18) != 0) return nullptr;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  Handler* h = nullptr;
  auto it = by_cid.find(key);
  if (it != by_cid.end()) h = it->second;
  if (!h) h = Accept(buf, n, from, flen);
  if (!h || h->dead) return nullptr;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr), local_len},
                   {reinterpret_cast<sockaddr*>(&from), flen},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(h->conn, &path, &pi, buf, n, Now());
  if (rv != 0) {
    // A draining connection was closed by the peer and must not send any more; other errors are
    // reported to the peer with a close packet.
    if (rv != NGTCP2_ERR_DRAINING) h->CloseConnection(0x0101);
    h->dead = true;
    return nullptr;
  }
  return h;
}

}  // namespace

// Reads what has arrived, then writes once per connection: one
// acknowledgement answers the whole batch, instead of one write (and
// often one acknowledgement) per datagram. With receive offload on, one
// read may bring a run of datagrams of one size from one sender (the last
// may be shorter).
void OnUdp() {
  static uint8_t buf[65536];
  std::vector<Handler*> touched;
  // i counts datagrams, not reads, so that a busy socket cannot hold the loop for long. One read
  // may carry it past 256.
  for (int i = 0; i < 256;) {
    sockaddr_storage from{};
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    ssize_t got = recvmsg(udp_fd, &mh, MSG_DONTWAIT);
    if (got <= 0) break;
    auto len = static_cast<size_t>(got);
    // Without a UDP_GRO message the read is a single datagram. With one, 3000 bytes and a segment
    // size of 1200 are taken as datagrams of 1200, 1200 and 600.
    size_t seg = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
      int g = 0;
      std::memcpy(&g, CMSG_DATA(c), sizeof(g));
      if (g > 0) seg = static_cast<size_t>(g);
    }
    for (size_t off = 0; off < len; off += seg, ++i) {
      Handler* h = OnDatagram(buf + off, std::min(seg, len - off), from, mh.msg_namelen);
      if (h && std::find(touched.begin(), touched.end(), h) == touched.end()) touched.push_back(h);
    }
  }
  // A connection can be touched by one datagram and die from a later one of the same batch, so the
  // mark is checked again.
  for (auto* h : touched)
    if (!h->dead) h->Write();
}

}  // namespace h3server
