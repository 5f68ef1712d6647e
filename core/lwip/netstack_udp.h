// One UDP flow of the stack: datagrams from one local address and port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lwip/netstack_loop.h"

namespace netstack::detail {

constexpr size_t kUdpPending = 64;

uint64_t FlowKey(const Endpoint& e);

class UdpFlowImpl final : public UdpFlow, public std::enable_shared_from_this<UdpFlowImpl> {
 public:
  UdpFlowImpl(Endpoint local, std::shared_ptr<UdpHandler> h) : local_(local), handler_(std::move(h)) {}

  errs::Error WriteFrom(std::span<const uint8_t> data, const Endpoint& src) override;

  void Close() override;

  Endpoint LocalAddr() const override { return local_; }

  // Stack side: one datagram of this flow.
  void Deliver(std::span<const uint8_t> data, const Endpoint& target);

  void Start(Endpoint target);

 private:
  errs::Error writeFrom(std::span<const uint8_t> data, const Endpoint& src);

  const Endpoint local_;
  std::shared_ptr<UdpHandler> handler_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool connecting_ = true;
  std::vector<std::pair<std::vector<uint8_t>, Endpoint>> pending_;
};

}  // namespace netstack::detail
