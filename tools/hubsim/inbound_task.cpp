/*
 * Runs one consumer thread over a message queue: Start launches the receive loop, and Stop, which
 * the destructor also calls, ends it so that the thread can't outlive the object it captured.
 */
#include "tools/hubsim/inbound_task.h"

#include <exception>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/uuid.h"

namespace lumetra::hubsim {

InboundTask::InboundTask(vesk::MqttTransport& transport, const std::string& channel_prefix, std::size_t capacity,
                         std::string failure_line)
    : transport_(transport),
      channel_name_(vesk::StrCat(channel_prefix, vesk::NewUUID())),
      failure_line_(std::move(failure_line)),
      queue_(vesk::NewMessageCh(capacity)) {}

InboundTask::~InboundTask() { Stop(); }

void InboundTask::Start(std::function<void(const vesk::Message&)> handle) {
  if (started_) return;
  started_ = true;
  task_ = std::thread([this, handle = std::move(handle)] {
    while (auto msg = queue_->Receive()) {
      try {
        handle(*msg);
      } catch (const std::exception& e) {
        vesk::log::Error(failure_line_, e.what());
      }
    }
  });
}

void InboundTask::Stop() {
  if (!started_) return;
  started_ = false;
  // Unregistering comes first so the transport has no closed queue to deliver to. Closing ends the
  // Receive loop, so it must precede the join.
  transport_.UnregisterChannel(channel_name_);
  queue_->Close();
  if (task_.joinable()) task_.join();
}

}  // namespace lumetra::hubsim
