// BrokerSuite: one private mosquitto and two connected transports (the site client's and
// a fake hub core's) shared by every test of a suite, since connecting is the slow part.
// The transports use short waits so a missing answer costs milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/connected_transport.h"
#include "tests/support/mosquitto_broker.h"
#include "vesklib/mqtt_transport.h"

namespace vesk::primevesk {

class BrokerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = lumetra::testsupport::MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    client_transport_ = Connected("lumetra-test");
    core_transport_ = Connected("tessaro-test");
  }

  static void TearDownTestSuite() {
    client_transport_.reset();
    core_transport_.reset();
    broker_.reset();
  }

  static std::unique_ptr<MqttTransport> Connected(const std::string& id) {
    auto t = lumetra::testsupport::ConnectTransport(broker_->Uri(), id);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    return std::move(*t);
  }

  static inline std::unique_ptr<lumetra::testsupport::MosquittoBroker> broker_;
  static inline std::unique_ptr<MqttTransport> client_transport_;
  static inline std::unique_ptr<MqttTransport> core_transport_;
};

}  // namespace vesk::primevesk
