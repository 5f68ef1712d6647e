// The session's start, its I/O loop and the calls the user side makes.
#include "pkg/h3conn/session.h"

namespace h3conn {

// Nanoseconds on the monotonic clock, so changes of the wall clock cannot disturb timers. Every
// time given to ngtcp2 here has to come from this clock, since it compares them with each other.
uint64_t Now() {
  timespec tp{};
  clock_gettime(CLOCK_MONOTONIC, &tp);
  return static_cast<uint64_t>(tp.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(tp.tv_nsec);
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

const errs::Error& TimeoutError() {
  // Built on first use and then shared; callers recognise it by its kTimeout mark, not by its
  // text.
  static const errs::Error e("i/o timeout", errs::kTimeout);
  return e;
}
const errs::Error& EofError() {
  static const errs::Error e("EOF", errs::kEOF);
  return e;
}

// ---------------------------------------------------------------- start

errs::Error Session::Start(const TlsConfig& tls, const sockaddr_storage& remote, socklen_t remote_len) {
  // The addresses are kept as members because the QUIC paths built here and in ReadDatagrams point
  // at them.
  remote_ = remote;
  remote_len_ = remote_len;
  fd_.reset(::socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_) return errs::Error(std::string("socket: ") + std::strerror(errno));
  // Connecting a UDP socket fixes its peer. It also lets the system report a refused port, which
  // ReadDatagrams checks for, and gives getsockname a real local address.
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&remote_), remote_len_) != 0)
    return errs::Error(std::string("connect: ") + std::strerror(errno));
  local_len_ = sizeof(local_);
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0)
    return errs::Error(std::string("getsockname: ") + std::strerror(errno));
  local_text = AddrText(reinterpret_cast<sockaddr*>(&local_));
  remote_text = AddrText(reinterpret_cast<sockaddr*>(&remote_));
  // Room for the bursts a window's worth of acknowledgements lets out
  // (the system may grant less).
  int big = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  udp_ = std::make_unique<DatagramSocket>(fd_.get());
  // One slot of full packet size for each segment a batch may hold; WritePackets relies on this
  // room.
  tx_batch_.resize(DatagramSocket::kMaxSegments * kMaxPacket);
  rx_buf_.resize(DatagramSocket::kMaxRead);
  // Non-blocking, so that a read in the loop cannot stall it.
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return errs::Error(std::string("eventfd: ") + std::strerror(errno));

  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return errs::Error("tls credentials fail");
  if (!tls.insecure_skip_verify) {
    int n = tls.ca_file.empty()
                ? gnutls_certificate_set_x509_system_trust(cred_)
                : gnutls_certificate_set_x509_trust_file(cred_, tls.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (n < 0) return errs::Error(std::string("tls trust: ") + gnutls_strerror(n));
  }
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return errs::Error("tls init fail");
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return errs::Error("tls quic setup fail");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return errs::Error("tls priority fail");
  // The crypto helper gets from the TLS session to the QUIC connection through this reference, so
  // ref_ has to live as long as tls_.
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0)
    return errs::Error("tls credentials fail");
  static const char kAlpn[] = "h3";
  // The length is 2, without the terminating zero. With the mandatory flag the handshake fails if
  // the server does not agree on "h3".
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (!tls.server_name.empty()) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    if (!tls.insecure_skip_verify) gnutls_session_set_verify_cert(tls_, tls.server_name.c_str(), 0);
  } else if (!tls.insecure_skip_verify) {
    gnutls_session_set_verify_cert(tls_, nullptr, 0);
  }

  // The cryptographic steps go to ngtcp2's own helpers; the stream, handshake and random callbacks
  // are the session's. The latter run on the loop thread, from inside the ngtcp2 calls made there.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_close = OnStreamClose;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid{}, scid{};
  // The client makes up the server's first connection id, which must be random and at least this
  // long.
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  scid.datalen = 8;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // Upper limits up to which ngtcp2 may grow the receive windows: 16 MiB for the connection and 8
  // MiB for one stream.
  settings.max_window = 16 << 20;
  settings.max_stream_window = 8 << 20;
  // A handshake still open after five seconds makes the expiry handling in Loop fail, which is
  // sooner than the 15 seconds or more that Connect waits for an answer.
  settings.handshake_timeout = 5 * NGTCP2_SECONDS;
  // Random loss on a long path is not congestion: BBR keeps its rate
  // where a loss-based controller would halve it.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;  // the server opens the tunnel stream
  params.initial_max_streams_uni = 16;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.max_idle_timeout = 24ull * 3600 * NGTCP2_SECONDS;

  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, this);
  if (rv != 0) return errs::Error(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // After ten quiet seconds a ping goes out, so an idle tunnel does not run into the peer's idle
  // time-out or lose its address mapping on the way.
  ngtcp2_conn_set_keep_alive_timeout(conn_, 10 * NGTCP2_SECONDS);
  ngtcp2_connection_close_error_default(&last_error_);

  // Comes last because from here on conn_, h3_ and tls_ belong to the loop thread, which uses them
  // without a lock. Other threads go through the fields under mu_ until Shutdown has joined it.
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void Session::SubmitRequest(const std::string& authority, const std::string& path, const Header& headers,
                            std::string body) {
  std::lock_guard lk(mu_);
  // HTTP/3 wants the pseudo-headers ahead of all other fields, so the caller's are appended after
  // them.
  req_fields_ = {{":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  for (const auto& [k, v] : headers) {
    // Field names must be lower case in HTTP/3. The host is already carried by ":authority", and a
    // name starting with a colon would clash with the pseudo-headers.
    std::string name = Lower(k);
    if (name == "host" || name.empty() || name[0] == ':') continue;
    req_fields_.emplace_back(name, v);
  }
  // The size has to be taken before the body is moved away.
  req_fields_.emplace_back("content-length", std::to_string(body.size()));
  req_body_ = std::move(body);
  req_pending_ = true;
  Wake();
}

// ---------------------------------------------------------------- loop

void Session::Fail(std::string why) {
  std::lock_guard lk(mu_);
  // The first reason stays; later calls, such as the one that ends Loop, only wake the waiters
  // again.
  if (!dead_) {
    dead_ = true;
    dead_err_ = errs::Error(std::move(why));
  }
  NotifyAll();
}

bool Session::SendPacket(const uint8_t* data, size_t len) {
  // A segment size equal to the length means one single datagram.
  if (auto e = udp_->Send(data, len, len); !e.empty()) {
    Fail(e);
    return false;
  }
  return true;
}

// Sends len bytes as datagrams of seg bytes: 3000 bytes with a seg of 1200 leave as 1200, 1200 and
// 600.
bool Session::SendBatch(size_t len, size_t seg) {
  if (auto e = udp_->Send(tx_batch_.data(), len, seg); !e.empty()) {
    Fail(e);
    return false;
  }
  return true;
}

void Session::SendClose() {
  // Once either side has closed, no further close packet is written.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  if (!handshake_done_) return;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // An error noted earlier tells the peer the real cause; code 0 counts as none and becomes a
  // normal HTTP/3 close.
  if (last_error_.error_code != 0)
    ccerr = last_error_;
  else
    ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr, Now());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
}

// Sends the POST once HTTP/3 is set up (after the QUIC handshake).
void Session::TrySubmit() {
  // Called both when the handshake completes and when a request is queued, as either may come
  // first. The id test prevents a second POST.
  if (!h3_ || req_id_ >= 0) return;
  std::vector<std::pair<std::string, std::string>> fields;
  {
    std::lock_guard lk(mu_);
    if (!req_pending_) return;
    fields = req_fields_;
  }
  int64_t id;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;  // retried when streams open up
  std::vector<nghttp3_nv> nva;
  // These entries point into the local copy; without the no-copy flags nghttp3 copies them during
  // the submit call.
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                   v.size(), NGHTTP3_NV_FLAG_NONE});
  nghttp3_data_reader dr{H3ReadBody};
  if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), &dr, nullptr) != 0) {
    Fail("h3 submit request fail");
    return;
  }
  req_id_ = id;
  std::lock_guard lk(mu_);
  // Cleared only after success, so TakeCommands tries again when no stream could be opened.
  req_pending_ = false;
}

void Session::TakeCommands() {
  // Swapped with the writers' list, so both keep their storage.
  std::vector<std::string>& incoming = tx_taken_;
  uint64_t consumed = 0;
  bool close = false, req = false;
  {
    std::lock_guard lk(mu_);
    incoming.swap(tx_incoming_);
    // Read and zeroed under one lock, so no byte's credit is lost or given twice.
    consumed = rx_consumed_;
    rx_consumed_ = 0;
    close = want_close_;
    req = req_pending_;
  }
  if (req) TrySubmit();
  for (auto& c : incoming) {
    if (c.empty()) continue;
    // tx_queued_ and tx_written_ count from the start of the stream; their difference is what
    // still has to be written.
    tx_queued_ += c.size();
    // From here the bytes must not move or change: ngtcp2 keeps pointers to them for
    // retransmission until OnAckedStreamData releases the chunk.
    tx_chunks_.push_back(std::move(c));
  }
  incoming.clear();
  if (consumed && tun_id_ >= 0) {
    // Credit follows what the reader has taken, so a slow reader in the end holds the server back
    // instead of filling memory.
    ngtcp2_conn_extend_max_stream_offset(conn_, tun_id_, consumed);
    ngtcp2_conn_extend_max_offset(conn_, consumed);
  }
  // Set after the chunks are taken over, so data written before the close is still queued for the
  // last WritePackets.
  if (close) stop_ = true;
}

void Session::Loop() {
  pthread_setname_np(pthread_self(), "h3-quic");
  // The first packet starts the handshake; without it there would be nothing to wait for.
  bool ok = WritePackets();
  while (ok && !stop_) {
    // Pacing asks for waits well under a millisecond: keep them exact.
    uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
    uint64_t now = Now();
    // An expiry already past gives no wait at all, and a far one is cut to a second.
    uint64_t wait_ns = expiry > now ? std::min<uint64_t>(expiry - now, NGTCP2_SECONDS) : 0;
    if (wait_ns > 0) {
      // Readers and writers wake the loop only while it waits here: a busy
      // loop takes their work on its next turn, without the eventfd's write
      // and read for every batch.
      std::lock_guard lk(mu_);
      // The queue is checked and waiting_ is set under the same lock. A writer either came earlier
      // and is seen here, or comes later, finds the flag and wakes the loop, so no wake-up is
      // lost.
      if (!tx_incoming_.empty() || rx_consumed_ >= kCreditBatch)
        wait_ns = 0;
      else
        waiting_ = true;
    }
    // A wait of 2,500,000 ns splits into 0 seconds and 2,500,000 ns.
    timespec ts{static_cast<time_t>(wait_ns / NGTCP2_SECONDS), static_cast<long>(wait_ns % NGTCP2_SECONDS)};
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::ppoll(fds, 2, &ts, nullptr);
    if (wait_ns > 0) {
      std::lock_guard lk(mu_);
      waiting_ = false;
    }
    // An interrupted wait leaves revents at zero, so the turn goes on as if nothing had arrived.
    if (n < 0 && errno != EINTR) {
      Fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;  // one read takes every wake-up so far
      ssize_t r = ::read(wake_.get(), &v, sizeof(v));
      (void)r;
    }
    TakeCommands();
    if (stop_) break;
    // A pending socket error has to be collected by a receive too, or the poll would keep
    // returning at once.
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (!ReadPackets()) break;
    }
    // Checked after reading, because acknowledgements that have just arrived can move the expiry.
    if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, Now());
      if (rv != 0) {
        Fail(rv == NGTCP2_ERR_IDLE_CLOSE ? "quic idle timeout" : std::string("quic: ") + ngtcp2_strerror(rv));
        break;
      }
    }
    // Runs on every full turn, as both received packets and a handled expiry can leave something
    // to send.
    ok = WritePackets();
  }
  {
    std::unique_lock lk(mu_);
    bool dead = dead_;
    lk.unlock();
    // After a failure there is no connection left to take leave of, unless a close was asked for
    // as well.
    if (!dead || stop_) {
      // Flush what the stream still has (FIN on close), then say goodbye.
      if (tun_id_ >= 0 && !tx_fin_sent_) {
        // Shutdown sets want_fin_ together with want_close_, so this pass writes the remaining
        // data and then FIN, as far as the windows allow.
        WritePackets();
      }
      SendClose();
    }
  }
  // Marks the session dead after an ordinary close too, which releases blocked readers and
  // writers; an earlier reason stays.
  Fail("use of closed network connection");
}

bool Session::ReadPackets() {
  bool ok = ReadDatagrams();
  // Done after a failure as well: Read serves buffered bytes before it reports a dead session.
  PublishRx();
  return ok;
}

bool Session::ReadDatagrams() {
  // A bound per turn, so that acknowledgements and writes are not held back.
  size_t datagrams = 0;
  // Tested between receives only, so a run is taken whole: one of 10 datagrams starting at 250
  // ends at 260.
  while (datagrams < 256) {
    size_t seg = 0;
    ssize_t n = udp_->Receive(rx_buf_.data(), &seg);
    if (n == 0) return true;
    if (n < 0) {
      // During the handshake nobody is listening there. Later the report just ends this turn's
      // reading, and the QUIC timers decide whether the peer is gone.
      if (-n == ECONNREFUSED) {
        if (!handshake_done_) {
          Fail("connection refused");
          return false;
        }
        return true;
      }
      Fail(std::string("recvmsg: ") + std::strerror(static_cast<int>(-n)));
      return false;
    }
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    // A coalesced run is datagrams of seg bytes each, the last maybe shorter.
    for (size_t off = 0; off < static_cast<size_t>(n); off += seg, ++datagrams) {
      ngtcp2_pkt_info pi{};
      // For 2500 bytes with a seg of 1200, the datagrams start at 0, 1200 and 2400, and the last
      // has 100 bytes.
      size_t len = std::min(seg, static_cast<size_t>(n) - off);
      // This call runs the session's callbacks, many of which lock mu_, so the lock must not be
      // held here.
      int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, rx_buf_.data() + off, len, Now());
      if (rv == 0) continue;
      // The peer has closed the connection, so no close packet is sent in reply.
      if (rv == NGTCP2_ERR_DRAINING) {
        Fail("connection closed by peer");
      } else {
        if (rv == NGTCP2_ERR_CRYPTO)
          ngtcp2_connection_close_error_set_transport_error_tls_alert(
              &last_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
          ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rv, nullptr, 0);
        SendClose();
        Fail(std::string("quic: ") + ngtcp2_strerror(rv));
      }
      return false;
    }
  }
  return true;
}

// Packets leave in batches of one size (the last may be shorter), one
// send each, and at most a send quantum at once: the pacer then sets when
// the next may go, which the loop's expiry wait honours.
bool Session::WritePackets() {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  uint64_t ts = Now();
  bool fin_wanted;
  {
    std::lock_guard lk(mu_);
    fin_wanted = want_fin_;
  }
  // Limited to one slot's size, so that a full batch still fits in tx_batch_.
  const size_t pkt_max = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
  // A quantum of 14000 with packets of 1400 allows 10 in a batch. The lower bound of 1 lets a
  // packet out even when the quantum is smaller than one.
  const size_t burst =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / pkt_max, 1, DatagramSocket::kMaxSegments);
  size_t len = 0, seg = 0, count = 0;
  auto flush = [&] {
    if (count == 0) return true;
    bool sent = SendBatch(len, seg);
    len = seg = count = 0;
    // Tells the pacer that a burst has left at ts, from which it works out when the next may go.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return sent;
  };
  // A packet left half built by NGTCP2_ERR_WRITE_MORE must be finished before
  // ngtcp2 is called for anything else (its expiry handling asserts on it):
  // past the bound, one more call without data or MORE closes it.
  bool building = false;
  for (int guard = 0; guard < 4096 || building; ++guard) {
    bool finishing = guard >= 4096;
    building = false;
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    bool tunnel = false;
    ngtcp2_vec tvec[16];
    // With the connection's window used up no stream data can go, but the call below still writes
    // acknowledgements with stream id -1.
    if (!finishing && h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)), nullptr, 0);
        SendClose();
        Fail(std::string("h3: ") + nghttp3_strerror(static_cast<int>(veccnt)));
        return false;
      }
    }
    const ngtcp2_vec* datav = reinterpret_cast<const ngtcp2_vec*>(vec);
    size_t datavcnt = static_cast<size_t>(veccnt);
    // The tunnel gets its turn only when HTTP/3 has nothing to write. It is skipped while its
    // window is full or after its FIN, and a wanted FIN counts as work even without data.
    if (!finishing && stream_id < 0 && tun_id_ >= 0 && !tx_blocked_ && !tx_fin_sent_ &&
        (tx_written_ < tx_queued_ || fin_wanted)) {
      tunnel = true;
      stream_id = tun_id_;
      if (tx_written_ < tx_queued_) {
        // The unwritten rest, from the chunk holding tx_written_ on.
        uint64_t off = tx_chunks_base_;
        size_t cnt = 0;
        for (auto& c : tx_chunks_) {
          if (cnt == 16) break;
          if (tx_written_ < off + c.size()) {
            // With a base of 100, chunks of 50 and 70 bytes and 170 written, the first chunk ends
            // at 150 and is skipped. The second starts at 150, so 20 bytes are passed over and 50
            // remain.
            size_t in = tx_written_ > off ? static_cast<size_t>(tx_written_ - off) : 0;
            tvec[cnt].base = reinterpret_cast<uint8_t*>(c.data()) + in;
            tvec[cnt].len = c.size() - in;
            ++cnt;
          }
          off += c.size();
        }
        datav = tvec;
        datavcnt = cnt;
        fin = 0;
      } else {
        // FIN goes alone, after the last queued byte has been written, so it cannot cut off data.
        datav = nullptr;
        datavcnt = 0;
        fin = 1;
      }
    }
    // Asks ngtcp2 to keep a packet open while it has room, so that frames of several streams can
    // share it.
    uint32_t flags = finishing ? 0 : NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_batch_.data() + len, pkt_max,
                                                    &ndatalen, flags, stream_id, datav, datavcnt, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // The stream's own window is full. It is set aside until OnExtendMaxStreamData, and the
          // next round can still serve other streams or acknowledgements.
          if (tunnel)
            tx_blocked_ = true;
          else
            nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          if (tunnel) {
            // No FIN can follow on this stream; the mark stops further attempts, and tx_error_
            // makes waiting writers return.
            tx_fin_sent_ = true;
            std::lock_guard lk(mu_);
            tx_error_ = true;
            NotifyAll();
          } else {
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          }
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (tunnel) {
            tx_fin_sent_ = true;
            std::lock_guard lk(mu_);
            tx_error_ = true;
            NotifyAll();
          }
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          building = true;
          // The data is already in the open packet, so it must be counted now or the next round
          // would write it again.
          if (ndatalen >= 0) {
            if (tunnel) {
              tx_written_ += static_cast<uint64_t>(ndatalen);
              if (fin) tx_fin_sent_ = true;
            } else if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
              Fail("h3 write offset");
              return false;
            }
          }
          continue;
        default:
          ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, static_cast<int>(nwrite),
                                                                   nullptr, 0);
          Fail(std::string("quic: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
          return false;
      }
    }
    // A value of -1 means that the packet carries no stream data, while 0 is valid for a lone FIN.
    if (ndatalen >= 0) {
      if (tunnel) {
        tx_written_ += static_cast<uint64_t>(ndatalen);
        if (fin) tx_fin_sent_ = true;
      } else if (stream_id >= 0 &&
                 nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(ndatalen)) != 0) {
        Fail("h3 write offset");
        return false;
      }
    }
    // Nothing is left to send, or congestion control or pacing forbids more for now; what has been
    // gathered still goes out.
    if (nwrite == 0) return flush();
    auto n = static_cast<size_t>(nwrite);
    if (count > 0 && n > seg) {
      // Longer than the batch's datagrams: the batch goes first.
      size_t at = len;
      if (!flush()) return false;
      // The flush has reset len, so the old offset is used to bring the packet to the front. After
      // two packets of 1200 one of 1400 cannot join them; it starts a new batch with a seg of
      // 1400.
      std::memmove(tx_batch_.data(), tx_batch_.data() + at, n);
    }
    if (count == 0) seg = n;
    len += n;
    ++count;
    // Only the last datagram of a batch may be shorter, so a short packet closes it.
    if ((n < seg || count == burst) && !flush()) return false;
  }
  return flush();
}

int Session::SetupHttp() {
  if (h3_) return 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3AckedData;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.recv_header = H3RecvHeader;
  cb.end_headers = H3EndHeaders;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // This lets the server compress against a table, so a header block may have to wait for updates
  // to it; H3DeferredConsume returns the credit for bytes held up that way.
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return -1;
  int64_t ctrl, enc, dec;
  // HTTP/3 needs a control stream and QPACK needs one for each direction; nghttp3 must have all
  // three bound before a request is submitted.
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_control_stream(h3_, ctrl) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_qpack_streams(h3_, enc, dec) != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------- user side

bool Session::WaitResponse(std::chrono::steady_clock::time_point deadline, Response* out, errs::Error* err) {
  std::unique_lock lk(mu_);
  bool got = cv_.wait_until(lk, deadline, [&] { return resp_headers_ || dead_; });
  // Tested before the dead state, so an answer that came in just before the connection died still
  // counts.
  if (resp_headers_) {
    // Give a short body (an error page) the chance to arrive with the headers.
    cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                   [&] { return resp_complete_ || dead_; });
    *out = resp_;
    return true;
  }
  *err = got ? dead_err_ : errs::Error("timeout: no recent network activity");
  return false;
}

int Session::WaitStream(std::chrono::steady_clock::time_point deadline, errs::Error* err) {
  // Returns 0 when the stream is there, 1 on time-out and 2 when the session died first. A stream
  // already announced wins over a dead session.
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return stream_ready_ || dead_; });
  if (stream_ready_) return 0;
  if (dead_) {
    *err = dead_err_;
    return 2;
  }
  return 1;
}

errs::Result<size_t> Session::Read(uint8_t* buf, size_t n) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Buffered data comes first, ahead of end of stream, failure and deadline, so received bytes
    // are not lost to any of them.
    if (rx_pos_ < rx_.size()) {
      size_t k = std::min(n, rx_.size() - rx_pos_);
      std::memcpy(buf, rx_.data() + rx_pos_, k);
      rx_pos_ += k;
      if (rx_pos_ == rx_.size()) {
        rx_.clear();
        rx_pos_ = 0;
      } else if (rx_pos_ > (1 << 16)) {
        // Erasing moves the unread rest to the front; waiting until more than 64 KiB have been
        // read keeps such copies rare.
        rx_.erase(0, rx_pos_);
        rx_pos_ = 0;
      }
      // The window is far larger than the batch, so the credit can wait
      // for the loop's next turn unless a batch has built up.
      rx_consumed_ += k;
      bool wake = waiting_ && rx_consumed_ >= kCreditBatch;
      if (wake) waiting_ = false;  // one wake-up is enough
      lk.unlock();
      if (wake) Wake();
      return k;
    }
    // After a FIN rx_err_ is empty and the reader gets EOF; a reset or an early close has stored
    // its own error.
    if (rx_eof_) return rx_err_ ? rx_err_ : EofError();
    if (dead_) return dead_err_;
    // Evaluated again after every wake-up, as SetReadDeadline may have changed the deadline
    // meanwhile.
    if (std::chrono::steady_clock::now() >= read_deadline_) return TimeoutError();
    if (read_deadline_ == std::chrono::steady_clock::time_point::max())
      cv_.wait(lk);
    else
      cv_.wait_until(lk, read_deadline_);
  }
}

errs::Error Session::Write(std::span<const std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (n == 0) return {};
  std::unique_lock lk(mu_);
  // The limit is tested before the new bytes are added. A write may therefore pass it by its own
  // size, but one larger than the limit cannot wait for ever.
  tx_cv_.wait(lk, [&] { return dead_ || tx_error_ || want_fin_ || tx_unacked_ < kMaxUnacked; });
  if (dead_) return dead_err_;
  if (tx_error_) return errs::Error("stream write side closed");
  if (want_fin_) return errs::Error("write on closed stream");
  // A loop that waits is woken once; a busy one takes the queue on its next turn.
  bool wake = waiting_;
  waiting_ = false;
  // Small writes share a chunk while they fit. A write larger than kChunk gets a chunk reserved to
  // its size, so one call's parts stay together.
  if (tx_incoming_.empty() || tx_incoming_.back().size() + n > kChunk) {
    if (tx_spare_.empty()) {
      tx_incoming_.emplace_back();
    } else {
      tx_incoming_.push_back(std::move(tx_spare_.back()));
      tx_spare_.pop_back();
    }
    tx_incoming_.back().reserve(std::max(n, kChunk));
  }
  std::string& c = tx_incoming_.back();
  for (auto p : parts) c.append(reinterpret_cast<const char*>(p.data()), p.size());
  // Counted from here until the acknowledgement, so the limit covers queued bytes as well as those
  // in flight.
  tx_unacked_ += n;
  lk.unlock();
  // Done after unlocking, so the loop does not wake only to wait for the lock.
  if (wake) Wake();
  return {};
}

void Session::SetReadDeadline(std::chrono::steady_clock::time_point t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  // A reader blocked under the old deadline has to wake and look at the new one.
  cv_.notify_all();
}

bool Session::Dead() {
  std::lock_guard lk(mu_);
  return dead_;
}

void Session::Shutdown() {
  // The first caller does the work and later ones return at once, so an explicit Close followed by
  // Conn's destructor frees nothing twice.
  if (joined_.exchange(true)) return;
  {
    std::lock_guard lk(mu_);
    want_fin_ = true;
    want_close_ = true;
    NotifyAll();
  }
  if (thread_.joinable()) {
    // The loop may be sitting in its poll; the wake-up spares the join that wait.
    Wake();
    // The loop uses the handles below without a lock, so it has to be finished before they are
    // freed. For the same reason this must not run on the loop thread, which cannot join itself.
    thread_.join();
  }
  if (h3_) nghttp3_conn_del(h3_);
  // The connection holds the TLS session's handle, and the session refers to the credentials, so
  // they are released in that order.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  h3_ = nullptr;
  conn_ = nullptr;
  tls_ = nullptr;
  cred_ = nullptr;
  // Closed after the join, so the descriptors cannot be reused while the loop still polls them.
  fd_.reset();
  wake_.reset();
}

}  // namespace h3conn
