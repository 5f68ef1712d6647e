// What ngtcp2 and nghttp3 call back into the session (on its own thread).
#include "pkg/h3conn/session.h"

namespace h3conn {

// ---------------------------------------------------------------- ngtcp2 callbacks

int Session::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* s = static_cast<Session*>(ud);
  // The HTTP/3 streams must exist before TrySubmit can send anything; it gives up while h3_ is
  // null.
  if (s->SetupHttp() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  {
    // The lock ends with this block because TrySubmit takes mu_ itself.
    std::lock_guard lk(s->mu_);
    s->handshake_done_ = true;
  }
  s->TrySubmit();
  return 0;
}

// Takes bytes of a stream the server opened. The first such stream becomes the tunnel; its leading
// stream type is stripped and the rest is staged in rx_stage_, which PublishRx hands to the
// reader. Other streams go through reject.
int Session::RecvTunnelData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  // Refused bytes still count against the connection's window, so their credit is given back;
  // otherwise they would eat into the tunnel's share. The stream itself is shut down just once, at
  // its first refusal.
  auto reject = [&](size_t credit) {
    if (std::find(rejected_.begin(), rejected_.end(), id) == rejected_.end()) {
      rejected_.push_back(id);
      ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_STREAM_CREATION_ERROR);
    }
    ngtcp2_conn_extend_max_offset(conn_, credit);
    return 0;
  };
  // This test comes before the takeover: a stream dropped for its type leaves tun_id_ at -1, and
  // its later bytes would otherwise be taken for a new tunnel.
  if (std::find(rejected_.begin(), rejected_.end(), id) != rejected_.end()) return reject(len);
  if (tun_id_ < 0) {
    bool taken;
    {
      std::lock_guard lk(mu_);
      taken = stream_ready_;
    }
    if (taken) return reject(len);  // only one stream is taken over
    tun_id_ = id;
  }
  if (id != tun_id_) return reject(len);
  size_t used = 0;
  if (!type_done_) {
    // The type may be split over several calls, so it is gathered byte by byte in type_buf_.
    while (used < len && !type_done_) {
      type_buf_.push_back(static_cast<char>(data[used++]));
      // The top two bits of a QUIC variable-length integer give its size: 1, 2, 4 or 8 bytes. A
      // first byte of 0x40 shifts down to 1, so two bytes are needed.
      size_t need = size_t{1} << (static_cast<uint8_t>(type_buf_[0]) >> 6);
      if (type_buf_.size() == need) type_done_ = true;
    }
    // The type bytes never reach the reader, so their credit is returned here. Payload credit
    // waits until Read has taken the bytes.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, used);
    ngtcp2_conn_extend_max_offset(conn_, used);
    if (type_done_) {
      // The length bits are masked off and the other bytes follow, high byte first: 0x40 0x41
      // gives 0, then 0x41, which is 65.
      uint64_t v = static_cast<uint8_t>(type_buf_[0]) & 0x3f;
      for (size_t i = 1; i < type_buf_.size(); ++i) v = (v << 8) | static_cast<uint8_t>(type_buf_[i]);
      if (v <= kUndefinedFrameTypeMax) {
        // An HTTP/3 frame on a server bidi stream is a protocol error there.
        tun_id_ = -1;
        // The parser starts afresh, so that the next stream the server opens can still become the
        // tunnel.
        type_done_ = false;
        type_buf_.clear();
        // The used bytes were credited above, so only the remainder is returned.
        return reject(len - used);
      }
    } else if (!fin) {
      return 0;
    }
  }
  rx_started_ = true;  // ready also when the type could not be read (fin first)
  if (used < len) rx_stage_.append(reinterpret_cast<const char*>(data) + used, len - used);
  if (fin) rx_stage_fin_ = true;
  return 0;
}

// One lock and one wake-up per batch of datagrams, not per packet.
void Session::PublishRx() {
  if (!rx_started_) return;
  // A stream that has sent its type but no payload is announced as well, so WaitStream can return
  // before the first byte.
  if (rx_stage_.empty() && !rx_stage_fin_) {
    std::lock_guard lk(mu_);
    if (stream_ready_) return;
    stream_ready_ = true;
    cv_.notify_all();
    return;
  }
  std::lock_guard lk(mu_);
  stream_ready_ = true;
  // Unread bytes must stay ahead of the new ones, so the buffers are swapped only when nothing is
  // left to read.
  if (rx_pos_ == rx_.size()) {
    rx_.swap(rx_stage_);  // the common case: the reader has caught up
    rx_pos_ = 0;
  } else {
    rx_.append(rx_stage_);
  }
  // After an append the staged bytes are in rx_ too; kept here, they would be delivered twice.
  rx_stage_.clear();
  if (rx_stage_fin_) rx_eof_ = true;
  rx_stage_fin_ = false;
  cv_.notify_all();
}

int Session::OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                              size_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  // The low two bits of a stream id tell its opener and direction; 01 is bidirectional and opened
  // by the server, as in 1, 5 and 9.
  if ((id & 0x3) == 0x1) return s->RecvTunnelData(flags, id, data, len);
  if (!s->h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(s->h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &s->last_error_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The count leaves out body bytes, whose credit H3RecvData returns, so nothing is credited
  // twice.
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

int Session::OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->tx_acked_ += len;
    // Chunks are freed whole. With a base of 0, a front chunk of 1000 bytes and 600 acknowledged,
    // nothing can go, and the lock is not even taken.
    if (s->tx_chunks_.empty() || s->tx_chunks_base_ + s->tx_chunks_.front().size() > s->tx_acked_) return 0;
    size_t freed = 0;
    // The chunk list belongs to the loop thread, but the spare list and tx_unacked_ are shared
    // with Write.
    std::lock_guard lk(s->mu_);
    while (!s->tx_chunks_.empty() && s->tx_chunks_base_ + s->tx_chunks_.front().size() <= s->tx_acked_) {
      std::string& c = s->tx_chunks_.front();
      s->tx_chunks_base_ += c.size();
      freed += c.size();
      // Emptied chunks keep their storage for Write to use again; the limits on number and size
      // bound the memory held this way.
      if (s->tx_spare_.size() < kSpareChunks && c.capacity() <= kSpareChunkMax) {
        c.clear();
        s->tx_spare_.push_back(std::move(c));
      }
      s->tx_chunks_.pop_front();
    }
    // The minimum keeps the unsigned counter from wrapping below zero.
    s->tx_unacked_ -= std::min(freed, s->tx_unacked_);
    s->tx_cv_.notify_all();  // writers only: a reader waits for data
    return 0;
  }
  if (s->h3_ && nghttp3_conn_add_ack_offset(s->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    // Bytes staged earlier in this batch must reach the reader ahead of the end mark. PublishRx
    // also locks mu_ itself, so it has to run before the lock below.
    s->PublishRx();
    std::lock_guard lk(s->mu_);
    s->stream_ready_ = true;
    // An end already recorded, by FIN or by a reset, keeps its own outcome.
    if (!s->rx_eof_) s->rx_err_ = errs::Error("stream closed");
    s->rx_eof_ = true;
    s->tx_error_ = true;
    s->NotifyAll();
    return 0;
  }
  if ((id & 0x3) == 0x1) return 0;
  // Without this flag the code was not set by the application, so it is replaced by "no error".
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (s->h3_) {
    int rv = nghttp3_conn_close_stream(s->h3_, id, code);
    // A stream that nghttp3 does not know has nothing to close, so that answer is accepted.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    s->resp_complete_ = true;
    s->NotifyAll();
  }
  return 0;
}

int Session::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    s->PublishRx();
    std::lock_guard lk(s->mu_);
    // A reset ends the receiving direction only; tx_error_ is left alone and writes may go on.
    s->rx_err_ = errs::Error("stream reset by peer, code=" + std::to_string(code));
    s->rx_eof_ = true;
    s->NotifyAll();
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_shutdown_stream_read(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    std::lock_guard lk(s->mu_);
    // The peer wants no more data from us, which fails writers but leaves reading open.
    s->tx_error_ = true;
    s->NotifyAll();
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_shutdown_stream_read(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->tun_id_) {
    // Undoes the mark WritePackets sets when the stream's window is full; the tunnel would
    // otherwise stay silent for good.
    s->tx_blocked_ = false;
    return 0;
  }
  if (s->h3_ && (id & 0x3) != 0x1 && nghttp3_conn_unblock_stream(s->h3_, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void Session::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Session::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // ngtcp2 asks for an id of exactly cidlen bytes, and the length has to be stored along with
  // them.
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ---------------------------------------------------------------- nghttp3 callbacks

int Session::H3AckedData(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int Session::H3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    // Several callbacks can report the end of the answer; setting the flag again changes nothing.
    s->resp_complete_ = true;
    s->NotifyAll();
  }
  return 0;
}

int Session::H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  // The body is consumed on the spot, so the credit goes back at once, even for bytes the limit
  // below drops.
  ngtcp2_conn_extend_max_stream_offset(s->conn_, id, len);
  ngtcp2_conn_extend_max_offset(s->conn_, len);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    // The size is tested before the append, so the body can pass 1 MiB by the length of one piece.
    if (s->resp_.body.size() < (1 << 20)) s->resp_.body.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int Session::H3DeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  // These bytes were held back by nghttp3 while a header block waited for QPACK state, so their
  // credit is due only now.
  ngtcp2_conn_extend_max_stream_offset(s->conn_, id, n);
  ngtcp2_conn_extend_max_offset(s->conn_, n);
  return 0;
}

int Session::H3RecvHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                          uint8_t, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id != s->req_id_) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  // The buffers belong to nghttp3 and no reference is taken, so the text is copied.
  std::string vs(reinterpret_cast<const char*>(v.base), v.len);
  std::lock_guard lk(s->mu_);
  // The status arrives as a pseudo-header. Text that is no number becomes 0, which H3EndHeaders
  // does not count as a final answer.
  if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
    s->resp_.status = std::atoi(vs.c_str());
  } else {
    s->resp_.headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len), vs);
  }
  return 0;
}

int Session::H3EndHeaders(nghttp3_conn*, int64_t id, int fin, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id != s->req_id_) return 0;
  std::lock_guard lk(s->mu_);
  // 1xx answers are interim; wait for the final one.
  if (s->resp_.status >= 200) s->resp_headers_ = true;
  // An answer without a body ends together with its headers.
  if (fin) s->resp_complete_ = true;
  s->NotifyAll();
  return 0;
}

int Session::H3EndStream(nghttp3_conn*, int64_t id, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (id == s->req_id_) {
    std::lock_guard lk(s->mu_);
    s->resp_complete_ = true;
    s->NotifyAll();
  }
  return 0;
}

int Session::H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  // nghttp3 only decides on the reset; the QUIC layer has to carry it out.
  if (ngtcp2_conn_shutdown_stream_write(s->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  if (ngtcp2_conn_shutdown_stream_read(s->conn_, id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

nghttp3_ssize Session::H3ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                  void* ud, void*) {
  auto* s = static_cast<Session*>(ud);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  // The whole body goes out in one piece, so a second call adds nothing and just repeats the end
  // flag.
  if (s->req_body_sent_ || s->req_body_.empty() || veccnt == 0) return 0;
  s->req_body_sent_ = true;
  // nghttp3 keeps this pointer instead of copying, so req_body_ must stay unchanged until the
  // bytes are acknowledged.
  vec[0].base = reinterpret_cast<uint8_t*>(s->req_body_.data());
  vec[0].len = s->req_body_.size();
  // The result counts filled vectors, not bytes.
  return 1;
}

}  // namespace h3conn
